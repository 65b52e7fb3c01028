// The board's clock: microseconds of the transport's monotonic clock, moved forward where a
// fast replay runs ahead of it, so that it never shows a time before a stamp already given
// out. The timestamp counter is its low 32 bits.
#pragma once

#include <cstdint>

#include "bus.h"

namespace sim {

class Clock {
 public:
  explicit Clock(const Bus &bus) : bus_(bus) {}

  // The time now, without giving it out.
  uint64_t running() const { return bus_.now_us() + skew_; }
  // The time now, given out to the application (get_time, the stamp of a frame).
  uint64_t now() {
    mark(running());
    return latest_;
  }
  // A stamp given out.
  void mark(uint64_t t) {
    if (t > latest_) latest_ = t;
  }
  // The latest time given out so far.
  uint64_t latest() const { return latest_; }
  // Jumps forward to t if it is later than now; t counts as given out.
  void move_to(uint64_t t) {
    const uint64_t r = running();
    if (t > r) skew_ += t - r;
    mark(t);
  }

 private:
  const Bus &bus_;
  uint64_t skew_ = 0, latest_ = 0;
};

}  // namespace sim
