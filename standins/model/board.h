// The board: two channels of the channel model on one transport, with the frame sources and
// sinks attached (replay, recording) and the board's clock. One lock guards it all; every
// operation runs under it, after what is due (arrivals, replayed frames, cyclic sending) is
// delivered.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "bus.h"
#include "channel.h"
#include "clock.h"
#include "recorder.h"
#include "replay.h"
#include "settings.h"
#include "talvero_standins.h"

namespace talvero {

class Board final : public Channel::Port, private Bus::Sink {
 public:
  Board() = default;
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  INT32 open(CANL2_HANDLE *handle, const char *name);
  INT32 close(CANL2_HANDLE handle);

  // Runs op(board, channel) on the open channel named by `handle`. An op that reads the
  // channel's next event says so (`events`): the transport is then asked less often (fetch),
  // and with TALVERO_WAIT_US the read may wait for an event first (wait_for_event). An op that
  // only sends says so (`sends`): what has arrived does not change it, and the transport is
  // not asked. Any other op wakes a waiting reader, which then looks again.
  enum class Kind { kState, kEvents, kSends };
  template <typename Op>
  INT32 with(CANL2_HANDLE handle, Op op, Kind kind = Kind::kState) {
    const bool events = kind == Kind::kEvents;
    std::unique_lock<std::mutex> lock(m_);
    ++calls_;
    Channel *c = find(handle);
    if (!c) return TALVERO_E_HANDLE;
    if (events && wait_us_) {
      if (!(c = wait_for_event(lock, handle, *c))) return TALVERO_E_HANDLE;
    } else {
      pump(*c, events, /*ask=*/kind != Kind::kSends);
    }
    const INT32 r = op(*this, *c);
    if (events) handed_[c->number() - 1] = r != 0;
    const INT32 synced = sync(*c);
    if (waiters_ && !events) wake();
    return r != 0 ? r : synced;
  }

  // Blocks until an event can be read from either channel, or timeout_us pass: 1 when one
  // is there, 0 when none came, TALVERO_E_HANDLE when no channel is open. From the first
  // call on, reads no longer wait (TALVERO_WAIT_US): the caller blocks here instead, and
  // reads until nothing is left. Any other operation wakes it, as it wakes a waiting read.
  INT32 wait_event(uint32_t timeout_us);
  // How many objects each channel can define (talvero_set_object_limit).
  INT32 set_object_limit(uint32_t objects);
  // A cyclic object's next frame at a time of the board's counter (talvero_align_cyclic).
  INT32 align_cyclic(int channel, INT32 object, uint32_t first_us);

  // Under the lock, for the operations.
  uint64_t now_us() { return clock_->now(); }
  // When a read or a reset of the receive FIFO happens: the transport's clock, the one its
  // stamps are in (a fast replay's frames, stamped ahead of it, are judged as they come), as
  // the operation's pump read it when it ran the bus up to now: one clock read a call.
  uint64_t read_time_us() const { return clock_->transport_read(); }
  INT32 send(Channel &from, const Frame &f) override;
  INT32 send_at(Channel &from, const Frame &f, uint64_t time_us) override;
  INT32 start(Channel &c);
  INT32 reset(Channel &c);
  INT32 tx_level(Channel &c) { return bus_->tx_level(c.number()); }
  void reset_tx(Channel &c) { bus_->reset_tx(c.number()); }
  INT32 initialize(Channel &c, INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam);

 private:
  Channel *find(CANL2_HANDLE handle);
  INT32 load();
  // Delivers what is due (arrivals, replayed frames, cyclic sending); `ask`: asks the
  // transport for arrivals first.
  void pump(Channel &c, bool events, bool ask = true);
  // Waits, unlocked, until an event is there for either channel or TALVERO_WAIT_US pass; the
  // channel again afterwards (null if it was closed meanwhile).
  Channel *wait_for_event(std::unique_lock<std::mutex> &lock, CANL2_HANDLE handle, Channel &c);
  // Waits, unlocked, until an event is there for either channel (or the reader above holds
  // one of channel `other`, when not 0), or `deadline` (steady clock) passes; false when the
  // board was closed meanwhile.
  bool await_event(std::unique_lock<std::mutex> &lock, uint64_t deadline, int other);
  Channel *first_open();
  // Asks the transport for the channels marked ready: the others are taken as empty now.
  void look(const bool ready[2]);
  // Asks the transport for channel k+1's arrivals now: whether it brought any.
  bool ask(int k, uint64_t now);
  bool any_event() const;
  void wake();
  // The board's keeper, a thread of its own on a bus with time: whenever the application has
  // made no call for kKeepUs while a channel is open (it sleeps, computes, or blocks elsewhere),
  // it does what a call would: brings in what the transport holds and runs the bus up to now,
  // so that the receive FIFO, its overrun count and the recording go on in time, as a real
  // board's do.
  // It waits on a lock of its own and takes the board's only when it is free: a call that holds
  // it does what the keeper would, and a close that waits with it held (for its frames to go out)
  // must find no thread of the board's waiting for it, or a bus in virtual time, which waits for
  // every thread of the program, would wait for ever.
  struct Keeper {
    Board *board;
    pthread_t thread{};
    pid_t pid = 0;      // the process that started it (a child forked since has none)
    uint64_t seen = 0;  // the calls counted when it last looked
    std::mutex m;       // guards stop
    std::condition_variable cv;
    bool stop = false;
  };
  static void *keep(void *keeper);
  void start_keeper();
  // Takes the keeper away under the lock, to be ended unlocked: stop_keeper(take_keeper()).
  std::unique_ptr<Keeper> take_keeper();
  void stop_keeper(std::unique_ptr<Keeper> k);
  void fetch(Channel &c, bool events);
  // Hands the transport what changed in the channel's reception and cyclic sending: 0, or
  // the transport's failure to receive so.
  INT32 sync(Channel &c);
  void stop_cyclic(int channel);
  void arrived(int channel, const Frame &f, uint64_t time_us) override;
  // A frame at a channel that hears; `now`: judged by its FIFO as it stands (a fast replay's).
  void arrive(int channel, const Frame &f, uint64_t time_us, bool now);
  void sent(int channel, const Frame &f, uint64_t time_us) override;
  void lost(int channel, uint32_t frames) override;
  size_t room(int channel) override;
  void bus_state(int channel, INT32 state, INT32 errors, uint64_t time_us) override;

  // A cyclic object the transport runs, as it was handed over.
  struct Task {
    INT32 object;
    uint32_t schedule;
    Frame frame;
  };
  // What the transport was last given, per channel.
  struct Applied {
    Reception reception;
    uint32_t cyclic_changes = 0;
    std::vector<Task> tasks;
  };

  std::mutex m_;
  bool loaded_ = false;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Clock> clock_;
  Channel channels_[2];
  Applied applied_[2];
  // Polling a transport: the count of polls, and per channel the poll that last asked it and
  // the last that brought it anything, and since when it has been found empty (microseconds of
  // the steady clock, or 0).
  uint64_t polls_ = 0, polled_[2] = {}, filled_[2] = {}, empty_since_[2] = {};
  // Per channel: found empty by the wait that just ended, and not asked since (nor the other).
  bool settled_[2] = {false, false};
  uint32_t generation_ = 0;
  // Waiting for events: how long, the eventfd that wakes a waiting reader, how many wait, and
  // per channel whether its last read handed out an event (the reader above holds it then).
  uint32_t wait_us_ = 0;
  int wake_fd_ = -1;
  int waiters_ = 0;
  bool handed_[2] = {false, false};
  int waited_last_ = 0;  // the channel whose read last waited in vain, or 0
  size_t object_limit_ = TALVERO_OBJECTS;
  Replay replay_;
  Recorder recorder_;
  // The keeper, while a channel is open, and the calls counted, so that it stays out of an
  // application that calls.
  uint64_t calls_ = 0;
  std::unique_ptr<Keeper> keeper_;
};

Board &board();

}  // namespace talvero
