// The board's clock: microseconds of the transport's monotonic clock, moved forward where a
// fast replay has stamped frames ahead of it, so that it never shows a time before a stamp
// already given out. The timestamp counter is its low 32 bits.
#pragma once

#include <cstdint>

#include "bus.h"

namespace talvero {

class Clock {
 public:
  explicit Clock(const Bus &bus) : bus_(bus) {}

  // The time now, without giving it out: never before a time given out.
  uint64_t running() {
    read_us_ = bus_.now_us();
    const uint64_t t = read_us_ + skew_;
    if (t >= latest_) return t;
    skew_ += latest_ - t;
    return latest_;
  }
  // The time now, given out to the application (get_time, the stamp of a frame).
  uint64_t now() { return latest_ = running(); }
  // A stamp given out; the clock runs on from it if it was ahead (a fast replay's frame).
  void mark(uint64_t t) {
    if (t > latest_) latest_ = t;
  }
  // The latest time given out so far.
  uint64_t latest() const { return latest_; }
  // The transport's own time, as running() last read it.
  uint64_t transport_read() const { return read_us_; }

 private:
  const Bus &bus_;
  uint64_t skew_ = 0, latest_ = 0, read_us_ = 0;
};

}  // namespace talvero
