// One line of a candump log, the trace format of the Linux CAN tools:
//   (1700000000.000100) can0 123#DEADBEEF
//   (1700000000.000200) can1 12345678#R      an optional direction field, R or T, may follow
// Read as canplayer reads it: a line that does not start with '(' is a comment and skipped
// (blank lines, "# notes", candump's DROPCOUNT lines). Seconds, then six digits of
// microseconds (or nine of nanoseconds, kept to the microsecond); an interface name of 1 to 15
// bytes without blanks or control characters; the frame (candump_frame.h). Lines are at most
// kMaxLine bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "candump_frame.h"

namespace talvero {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxInterface = 15;

struct LogLine {
  uint64_t time_us = 0;
  std::string_view iface;  // into the parsed text
  Frame frame{};
};

struct ParsedLine {
  enum Kind { kFrame, kComment, kCanFd, kErrorFrame, kMalformed } kind;
  LogLine line;
  const char *error = nullptr;  // for kMalformed: what is wrong
};

ParsedLine parse_line(std::string_view text);

// Empty when the name is good, else what is wrong with it.
const char *check_interface(std::string_view name);

// Appends the line, with its '\n'. Writes whatever it is given in full.
void append_line(std::string &out, uint64_t time_us, std::string_view iface, const Frame &f);

}  // namespace talvero
