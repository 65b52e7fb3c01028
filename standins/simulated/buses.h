// The simulated board's two buses: the ideal one, where a frame arrives the instant it is sent,
// and the timed one, which keeps a CAN bus's rules (bit time, arbitration, acknowledgement,
// error counters and states).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bus.h"
#include "faults.h"

namespace talvero {

struct TimedBusSettings {
  bool alone = false;     // the two channels are the only nodes: no one else acknowledges
  uint32_t bitrate = 0;   // the bus's rate; 0: the rate of the first channel started
  std::vector<Fault> faults;
};

// Both run on the steady clock, started at start_us when the bus is made.
std::unique_ptr<Bus> make_ideal_bus(Bus::Sink &sink, uint64_t start_us);
std::unique_ptr<Bus> make_timed_bus(Bus::Sink &sink, uint64_t start_us, TimedBusSettings settings);

}  // namespace talvero
