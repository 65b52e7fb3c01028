// The simulated board's buses: the ideal one, where a frame arrives the instant it is sent; the
// timed one inside the process (private_bus.cpp), which keeps a CAN bus's rules; a named timed
// bus that other programs of the user share (shared_bus.cpp); and the board's two channels on
// two different buses (split_bus.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "faults.h"

namespace talvero {

// The board's clock: microseconds from start_us, when the board was made, on the steady clock
// (CLOCK_MONOTONIC, one clock for every process of the machine).
class BoardClock {
 public:
  explicit BoardClock(uint64_t start_us)
      : start_us_(start_us), origin_us_(steady_us()) {}
  uint64_t now_us() const { return start_us_ + (steady_us() - origin_us_); }
  // A board time as microseconds of the steady clock, and back.
  uint64_t to_steady(uint64_t board_us) const { return board_us + origin_us_ - start_us_; }
  uint64_t from_steady(uint64_t steady) const { return steady + start_us_ - origin_us_; }
  static uint64_t steady_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

 private:
  uint64_t start_us_, origin_us_;
};

// A bus with time is handed each replayed frame this long before its recorded end: more than
// the longest frame lasts at the slowest rate (160 bits at 10 kbit/s, 16 ms), with room for a
// bus host that hears of it late.
constexpr uint64_t kReplayAheadUs = 50000;

struct TimedBusSettings {
  bool alone = false;     // the channels are the only nodes: no one else acknowledges
  bool alone_set = false; // said so, rather than the default
  uint32_t bitrate = 0;   // the bus's rate; 0: the rate of the first channel started
  std::vector<Fault> faults;
  bool virtual_time = false;  // a named bus in virtual time
};

std::unique_ptr<Bus> make_ideal_bus(Bus::Sink &sink, const BoardClock &clock);
std::unique_ptr<Bus> make_private_bus(Bus::Sink &sink, const BoardClock &clock, TimedBusSettings settings);
// The named bus `name` that the board's channels in `channels` (1, 2 or both) join: 0 and the
// bus, or a failure code after a message.
INT32 make_shared_bus(Bus::Sink &sink, const BoardClock &clock, const std::string &name,
                      const bool channels[2], const TimedBusSettings &settings, std::unique_ptr<Bus> &out);
// Channel 1 on `one`, channel 2 on `two`.
std::unique_ptr<Bus> make_split_bus(std::unique_ptr<Bus> one, std::unique_ptr<Bus> two);

}  // namespace talvero
