// The candump log format of the Linux CAN tools, one frame a line:
//   (1700000000.000100) can0 123#DEADBEEF
//   (1700000000.000200) can1 12345678#R      remote frame; "#R3" gives it a length
//   (1700000000.000300) can0 321#11 T        an optional direction field, R or T
// Seconds and exactly six digits of microseconds; 3 hex digits for a standard identifier, 8 for
// an extended one; 0 to 8 data bytes as hex pairs. CAN FD lines (##) and error frames
// (identifier bit 0x20000000) are recognised and skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace sim {

struct LogLine {
  uint64_t time_us;
  std::string iface;
  Frame frame;
};

struct ParsedLine {
  enum Kind { kFrame, kBlank, kCanFd, kErrorFrame, kMalformed } kind;
  LogLine line;
  std::string error;  // for kMalformed: what is wrong
};

ParsedLine parse_line(std::string_view text);
std::string format_line(uint64_t time_us, std::string_view iface, const Frame &f);

struct Trace {
  std::vector<LogLine> frames;
  size_t can_fd = 0, error_frames = 0;
};

// Reads a whole trace. On failure returns false and `error` names the file and line.
bool read_trace(const std::string &path, Trace &out, std::string &error);

}  // namespace sim
