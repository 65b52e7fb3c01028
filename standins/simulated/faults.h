// Faults on cue for the timed bus: a file of lines "SECONDS CHANNEL FAULT", the time on the
// board's clock from the start of the controllers (the first start_chip):
//   1.5 1 bus-off     channel 1 goes bus off at once
//   2 2 errors 3      3 error frames back to back: each destroys the frame on the bus (its
//                     sender counts +8 and sends it again), every other node counts one
//   3.25 1 unplug     channel 1's cable is pulled: it neither sends nor receives, and its own
//   4 1 plug          frames go unacknowledged; plugged in again
// Blank lines are skipped; a '#' starts a comment, on a line of its own or after a fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "canL2.h"

namespace talvero {

struct Fault {
  enum class Kind { BusOff, Errors, Unplug, Plug };
  uint64_t at_us;  // from the start of the controllers
  int channel;
  Kind kind;
  uint32_t count;  // error frames, for Errors
};

// Reads the faults in time order (equal times in file order): 0, or TALVERO_E_ARG after a
// message "FILE:LINE: reason" (or "FILE: reason").
INT32 read_faults(const std::string &path, std::vector<Fault> &out);

// The same from the file's text, named `name`: "" and the faults, or "NAME:LINE: reason" and
// none. Prints nothing.
std::string parse_faults(const std::string &text, const std::string &name, std::vector<Fault> &out);

}  // namespace talvero
