// The board model's own settings: the frame sources and sinks attached to the channels, read
// from the environment once, when the first channel is opened, and checked there: a bad one
// fails that open with a message naming it. Each transport reads its own settings the same
// way, with the helpers below.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "canL2.h"

namespace talvero {

struct TraceSetting {
  std::string path;
  int channel;  // 1 or 2; 0 maps the trace's interfaces by the interface map
};

//   TALVERO_SIM_REPLAY=FILE    a candump log replayed onto the channels; its interfaces are
//                              mapped by TALVERO_SIM_MAP=can0=1,can1=2, else in natural name
//                              order (the first channel 1, the second channel 2, any further
//                              one skipped)
//   TALVERO_SIM_REPLAY1=FILE   a trace replayed onto channel 1, whatever its interfaces
//   TALVERO_SIM_REPLAY2=FILE   a trace replayed onto channel 2, whatever its interfaces
//   TALVERO_SIM_PACE=realtime|fast  replayed frames arrive at their recorded spacing in real
//                              time (default), or as fast as they are read, their timestamps
//                              still spaced as recorded and the board's clock following them
//   TALVERO_SIM_RECORD=FILE    what each channel receives, as a candump log (channel 1 as
//                              interface can0, channel 2 as can1)
//   TALVERO_WAIT_US=N          1 to 1000000: a read of the next event that finds none waits
//                              up to N microseconds for one (see Board::wait_for_event)
struct ModelSettings {
  uint32_t wait_us = 0;  // 0: reading the next event never waits
  bool fast = false;
  std::vector<TraceSetting> traces;
  std::vector<std::pair<std::string, int>> interface_map;  // empty: by name order
  std::string record;                                      // a file to record to, or empty

  // 0, or a failure code after a message.
  static INT32 from_environment(ModelSettings &out);
};

// The value of a setting, or null when it is unset or empty.
const char *setting(const char *name);
// A whole unsigned number, decimal or 0x hexadecimal.
bool parse_number(const char *text, uint64_t &out);

// The library's messages, one line each on stderr, after the transport's name.
void complain(const std::string &what);

}  // namespace talvero
