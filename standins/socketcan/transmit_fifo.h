// The board's transmit FIFO on SocketCAN, for both channels: a send succeeds while its
// channel's FIFO has room, and frames leave in the order they were sent, as the interface
// takes them. A frame goes to the kernel at once when nothing waits before it; one the kernel
// refuses for want of room (ENOBUFS, EAGAIN), and every one after it, waits here, and a thread
// of this library hands them over as the interface takes them, also while the application
// does not call. A frame is never dropped and never reordered, but by reset_xmt_fifo or
// reset_chip, or when the channel closes and the interface has not taken it within a second.
//
// The channel's cyclic objects are sent by the same thread, on their schedule: a due frame goes
// ahead of the frames that wait, and one the kernel refuses for want of room is tried again
// until it takes it, as a controller gives its own timer's frame the bus. So a full queue
// delays a cyclic frame by at most the frames already in the kernel, never drops it, and does
// not move the schedule; a counted object sends exactly its count.
#pragma once

#include <linux/can.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talvero_frame.h"
#include "tx_fifo.h"

namespace talvero::socketcan {

class TransmitFifo {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kDepth = TxFifo<can_frame>::kDepth;  // frames a channel's FIFO holds
  struct Ack {
    Frame frame;
    uint64_t time_us;
  };
  enum class Sent { kNow, kQueued, kFull, kDown, kRefused };

  // now_us: the clock acknowledgements made at the hand-over are stamped with.
  explicit TransmitFifo(uint64_t (*now_us)());
  ~TransmitFifo();
  TransmitFifo(const TransmitFifo &) = delete;
  TransmitFifo &operator=(const TransmitFifo &) = delete;

  // The channel's socket, and whether the interface echoes sent frames; -1 when it closes,
  // which drops what waits and stops its cyclic objects: how many frames it dropped. Where the
  // interface is named, each frame that waited is handed over only while its link runs.
  size_t attach(int channel, int fd, bool echo, std::string interface = {});
  // Acknowledgements wanted (made at the hand-over where nothing echoes); echoes counted: the
  // socket receives its own frames back, so that frames in the kernel can be counted.
  void configure(int channel, bool tx_ack, bool echoes_counted);
  Sent send(int channel, const can_frame &cf);
  // Frames not yet on the bus: waiting here, and handed over without their echo yet.
  size_t level(int channel);
  // Drops the frames not yet handed to the kernel; how many.
  size_t drop(int channel);
  // Waits up to `most` for the channel's waiting frames to be handed over; how many are left.
  size_t flush(int channel, std::chrono::milliseconds most);
  // The socket received the echo of a frame it sent. The interface sends in the order the
  // frames were handed over, so the frames before it that are still counted in flight are on
  // the bus: their echoes were dropped by the socket (dropped() said so), lost, or come late.
  void echoed(int channel, const can_frame &cf);
  // Whether frames handed over wait for their echo.
  bool awaits_echoes(int channel);
  // The socket dropped `n` receptions for want of room: some may have been echoes.
  void dropped(int channel, size_t n);
  // The socket was read to its end: the frames next in line stand for the drops no echo has
  // accounted for, as many as there were, and are on the bus. (An echo still to come for one of them is
  // then one of nobody's, and passed over.)
  void drained(int channel);
  // Cyclic objects: a new schedule whose first frame goes after `wait` (0: at once), then one
  // every period_us, `count` in all (0: for ever); new data for the frames still to come; the
  // end of one.
  void start_cyclic(int channel, int object, const can_frame &cf, Clock::duration wait, uint64_t period_us,
                    uint32_t count);
  void update_cyclic(int channel, int object, const can_frame &cf);
  void stop_cyclic(int channel, int object);
  // The interface went down (nothing is handed over) or came up again.
  void set_down(int channel, bool down);
  // The frames handed over without their echo yet, lost with the interface's queue when it
  // went down: how many, counted from now on as gone.
  size_t lose_in_flight(int channel);
  // The channel's socket was opened again (its interface came back): what waits goes there.
  void replace_fd(int channel, int fd);
  // Whether a hand-over found the interface down since the last ask.
  bool found_down(int channel);
  // The acknowledgements made at the hand-over, oldest first, stamped no later than until_us.
  std::vector<Ack> take_acks(int channel, uint64_t until_us);
  size_t acks(int channel);
  // Readable while acknowledgements have been made since the last take.
  int ack_fd() const { return ack_fd_; }

 private:
  struct Cyclic {
    int object;
    can_frame frame;
    Clock::duration period;
    Clock::time_point due;
    uint32_t left;  // frames still to send; 0 for ever
  };
  // A frame handed over whose echo is counted and has not come yet.
  struct Flight {
    can_frame frame;
    bool cyclic;  // not the FIFO's: not in its level
  };
  enum class Step { kIdle, kMoved, kFull };
  struct Queue {
    TxFifo<can_frame> ring;
    std::deque<Flight> flight;
    size_t in_flight = 0;     // the FIFO's frames in `flight`
    size_t unmatched = 0;     // receptions dropped, not yet taken for echoes
    std::vector<Cyclic> cyclic;
    int fd = -1;
    std::string interface;
    bool echo = true, tx_ack = false, counted = false, down = false, found_down = false;
    std::vector<Ack> acks;
  };
  // Hands one frame to the kernel, under the lock: 0, or the errno that refused it.
  int hand_over(Queue &q, const can_frame &cf, bool cyclic = false);
  // Takes the oldest `n` frames in flight as on the bus.
  static void landed(Queue &q, size_t n);
  static bool cyclic_due(const Queue &q);
  // One hand-over for a channel: its oldest due cyclic frame, else the head of its FIFO. `next`
  // becomes no later than when its next cyclic frame falls due.
  Step step(Queue &q, Clock::time_point now, Clock::time_point &next);
  void run();
  bool sendable() const;
  void wake();

  uint64_t (*now_us_)();
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;
  bool changed_ = false;  // a cyclic schedule changed: the thread looks again
  Queue q_[2];
  int ack_fd_ = -1;
  bool ack_signalled_ = false;  // ack_fd_ is readable: cleared when the last is taken
};

}  // namespace talvero::socketcan
