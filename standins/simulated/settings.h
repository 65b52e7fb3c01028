// The board's settings, read from the environment once, when the first channel is opened,
// and checked there: a bad setting fails that open with a message naming it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "canL2.h"

namespace sim {

struct TraceSetting {
  std::string path;
  int channel;  // 1 or 2; 0 maps the trace's interfaces by the interface map
};

struct Settings {
  uint64_t clock_start = 0;  // the timestamp counter's value when the board's clock starts
  bool fast = false;         // replay as fast as the application reads
  std::vector<TraceSetting> traces;
  std::vector<std::pair<std::string, int>> interface_map;  // empty: by name order
  std::string record;        // a file to record to, or empty
  // SocketCAN: each channel's interface, and whether initialize_chip sets its bit timing.
  std::string interfaces[2] = {"can0", "can1"};
  bool apply_bit_timing = false;

  // 0, or a failure code after a message on stderr.
  static INT32 from_environment(Settings &out);
};

// The library's messages, one line each on stderr, after its name.
void complain(const std::string &what);
const char *library_name();  // one for each library of the board model

}  // namespace sim
