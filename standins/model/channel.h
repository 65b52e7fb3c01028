// The channel model: one CAN controller of the board, whatever carries its frames. It owns its
// state and every change of it: the controller's life (reset, initialised, started), the
// acceptance filter, the receive FIFO and its loss counting, the objects and their cyclic
// sending. Frames leave through a Port (the board), stamped by the board's clock.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "bus.h"
#include "canL2.h"
#include "talvero_frame.h"
#include "talvero_standins.h"

namespace talvero {

struct Event {
  INT32 kind;
  PARAM_STRUCT record;
};

// The receive FIFO: a fixed ring, so that receiving never allocates. It also keeps when its
// last kSize events were taken out, so that an event brought in after reads later than its
// stamp is judged against the FIFO as it stood at that stamp: what the application read since
// did not make room for it then.
class EventFifo {
 public:
  static constexpr size_t kSize = TALVERO_RX_FIFO_SIZE;
  size_t size() const { return count_; }
  // Full at `time_us`: the events in it now (each came no later), and those taken out after it.
  bool full_at(uint64_t time_us) const {
    if (count_ == kSize) return true;
    size_t later = 0;
    while (later < taken_count_ && later + count_ < kSize && taken_[(taken_next_ + kSize - 1 - later) % kSize] > time_us)
      ++later;
    return count_ + later >= kSize;
  }
  // Empties it, its history too (a controller reset).
  void clear() { head_ = count_ = taken_next_ = taken_count_ = 0; }
  // Takes every event out at `now_us` (a reset of the FIFO alone).
  void take_all(uint64_t now_us) {
    while (count_) pop(now_us);
  }
  void push(const Event &e) { ring_[(head_ + count_++) % kSize] = e; }
  Event pop(uint64_t now_us) {
    const Event e = ring_[head_];
    head_ = (head_ + 1) % kSize;
    --count_;
    taken_[taken_next_] = now_us;
    taken_next_ = (taken_next_ + 1) % kSize;
    taken_count_ = std::min(taken_count_ + 1, kSize);
    return e;
  }

 private:
  std::array<Event, kSize> ring_;
  size_t head_ = 0, count_ = 0;
  std::array<uint64_t, kSize> taken_{};  // board times of the last takes, a ring
  size_t taken_next_ = 0, taken_count_ = 0;
};

struct Object {
  Frame frame{};            // identifier, and the data sent or last received
  bool transmit = false;    // else a receive object
  bool auto_remote = false; // a transmit object answers remote frames of its identifier
  bool fresh = false;       // received since last read
  USIGN32 time = 0;         // of the last reception
  uint64_t period_us = 0, next_us = 0;
  USIGN32 cycles_left = 0;  // of a cyclic transmission; 0 with a period runs for ever
  uint32_t schedule = 0;    // a new number for each new schedule (define_cyclic, start)
  bool in_transport = false;  // the transport runs its cyclic transmission
  bool aligned = false;       // its schedule's first frame was put at a time (align_cyclic)
};

class Channel {
 public:
  enum class State { Reset, Initialised, Started };

  // Where the channel's frames go out: 0 or a failure code.
  class Port {
   public:
    virtual INT32 send(Channel &from, const Frame &f) = 0;
    virtual INT32 send_at(Channel &from, const Frame &f, uint64_t time_us) = 0;

   protected:
    ~Port() = default;
  };

  // Opening and closing.
  void open(int number, CANL2_HANDLE handle);
  void close();
  bool is_open() const { return open_; }
  int number() const { return number_; }
  CANL2_HANDLE handle() const { return handle_; }

  // The controller.
  INT32 initialize(INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam);
  // The bit timing last set.
  const BitTiming &timing() const { return timing_; }
  // Starts the controller in the bus state the transport says (error active, or bus off while
  // it recovers).
  INT32 start(uint64_t now_us, INT32 bus_state = TALVERO_BUS_ACTIVE);
  void reset();         // controller reset: FIFO, counters and cyclic sending stopped; the timing stays
  void reinitialize();  // back to the state after opening
  State state() const { return state_; }
  bool started() const { return state_ == State::Started; }
  bool hears() const { return open_ && started(); }  // receives frames off the bus
  INT32 bus_state() const { return started() ? bus_ : TALVERO_BUS_OFF; }
  // The transport saw the bus change (error frames, the interface going down or up).
  void bus_changed(INT32 state, INT32 errors, uint64_t time_us);

  // Settings.
  void set_acceptance(USIGN32 code_std, USIGN32 mask_std, USIGN32 code_xtd, USIGN32 mask_xtd);
  void set_interface(bool fifo, bool tx_ack);
  void enable_fifo() { fifo_ = true; }
  void enable_dyn_obj_buf() { dyn_obj_ = true; }
  void set_object_limit(size_t objects) { object_limit_ = objects; }
  void enable_error_frames() { error_frames_ = true; }
  void enable_tx_ack() { tx_ack_ = true; }

  Reception reception() const {
    return {code_std_, mask_std_, code_xtd_, mask_xtd_, error_frames_, tx_ack_};
  }

  // Frames. may_send: 0 when f may leave now, else why not.
  INT32 may_send(const Frame &f) const;
  bool accepts(const Frame &f) const;
  // A frame off the bus, at a channel that hears: objects, dynamic buffering, the FIFO.
  // `now`: it arrives as the FIFO stands now whatever its stamp (a fast replay's frame, handed
  // on only when there is room, its stamp keeping the recording's spacing and not the reads').
  void received(const Frame &f, uint64_t time_us, Port &port, bool now = false);
  // A frame this channel sent has left.
  void sent(const Frame &f, uint64_t time_us);
  // Sends the cyclic objects whose time has come, stamped on their schedule.
  bool has_cyclic() const { return cyclic_ > 0; }
  // When the model sends its next cyclic frame, or UINT64_MAX when it sends none.
  uint64_t next_cyclic_us() const;
  void send_cyclic(uint64_t now_us, Port &port);
  // Counts every change of what is sent cyclically (schedules, data), so that the board hands
  // the transport what changed.
  uint32_t cyclic_changes() const { return cyclic_changes_; }
  // The object `number` if it is sending cyclically now (started, with a period), else null.
  const Object *running_cyclic(INT32 number) const;
  // Offers each object sending cyclically that the transport does not run yet:
  // take(number, object) says whether the transport takes it.
  template <typename Take>
  void offer_cyclic(Take take);

  // Objects, numbered from 1.
  INT32 define_object(USIGN32 ident, PINT32 number, INT32 type, INT32 auto_remote);
  INT32 define_cyclic(INT32 number, USIGN32 rate_ms, USIGN32 cycles, uint64_t now_us);
  // The running cyclic object's next frame at first_us, on a new schedule from there.
  INT32 align_cyclic(INT32 number, uint64_t first_us);
  INT32 set_object_data(INT32 number, INT32 length, const USIGN8 *data);
  INT32 send_object(INT32 number, INT32 length, bool remote, Port &port);
  INT32 read_rcv_data(INT32 number, PUSIGN8 data, PUSIGN32 time);
  INT32 read_xmt_data(INT32 number, PINT32 length, PUSIGN8 data);

  // The receive FIFO. Reads and resets say when they happen (board time).
  INT32 read_event(PARAM_STRUCT *param, uint64_t now_us);
  INT32 fifo_level() const { return static_cast<INT32>(rx_.size()); }
  // Frames the channel can take off the bus before one is lost: the FIFO's free places, or
  // any number when it hears nothing or keeps no FIFO.
  size_t room() const { return hears() && fifo_ ? EventFifo::kSize - rx_.size() : std::numeric_limits<size_t>::max(); }
  void reset_fifo(uint64_t now_us) { rx_.take_all(now_us); }
  // Whether events reach the FIFO at their stamps (a bus that runs in the board's time or
  // tells what happened on it when it happened), so that one brought in late is judged against
  // the FIFO as it stood then; else they waited in a buffer of the transport's own that is part
  // of the way in (a socket's), and the FIFO takes them as it stands.
  void judge_at_stamp(bool at_stamp) { at_stamp_ = at_stamp; }
  void reset_lost() { lost_ = 0, overrun_ = false; }
  // Frames the transport dropped before they reached the FIFO.
  void lost(uint32_t frames) { count_lost(frames), overrun_ = true; }

 private:
  Object *object(INT32 number);
  void queue(INT32 kind, const Frame &f, uint64_t time_us, INT32 bus_state, INT32 error_state = 0,
             bool now = false);
  // The counter stops at the largest value its field holds instead of wrapping.
  void count_lost(uint64_t frames) {
    const uint64_t sum = static_cast<uint64_t>(lost_) + frames;
    lost_ = static_cast<INT32>(std::min<uint64_t>(sum, std::numeric_limits<INT32>::max()));
  }

  int number_ = 0;
  bool open_ = false;
  CANL2_HANDLE handle_ = 0;
  State state_ = State::Reset;
  USIGN32 code_std_ = 0, mask_std_ = 0, code_xtd_ = 0, mask_xtd_ = 0;  // mask bit 1: must match
  bool fifo_ = false, dyn_obj_ = false, error_frames_ = false, tx_ack_ = false;
  EventFifo rx_;
  bool at_stamp_ = true;
  INT32 lost_ = 0;        // frames lost since the counter was reset, at most INT32's largest
  bool overrun_ = false;  // the next event reports the loss
  std::vector<Object> objects_;
  size_t object_limit_ = TALVERO_OBJECTS;
  size_t cyclic_ = 0;  // objects with a period, so that pumping skips the rest cheaply
  uint32_t cyclic_changes_ = 0, schedules_ = 0;
  INT32 bus_ = TALVERO_BUS_ACTIVE;  // while started
  BitTiming timing_;
  bool timed_ = false;  // a bit timing was set since the open
};

template <typename Take>
void Channel::offer_cyclic(Take take) {
  if (!started()) return;
  for (size_t i = 0; i < objects_.size(); ++i) {
    Object &o = objects_[i];
    if (o.period_us && !o.in_transport) o.in_transport = take(static_cast<INT32>(i + 1), o);
  }
}

}  // namespace talvero
