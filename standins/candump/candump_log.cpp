/*
 * Turns one line of log text into a ParsedLine, and a time, interface and frame back into such a
 * line. Parsing works from the left: the timestamp is cut out by position, the rest is taken as
 * blank-separated tokens, and talvero_parse_frame decides what the frame token is. The interface
 * name in the result is a view into the caller's text, so that text must outlive it.
 */
#include "candump_log.h"

namespace talvero {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Cuts the first token off the front of rest; an empty result means only blanks, or nothing, were
// left.
std::string_view next_token(std::string_view &rest) {
  size_t start = 0;
  while (start < rest.size() && blank(rest[start])) ++start;
  size_t end = start;
  while (end < rest.size() && !blank(rest[end])) ++end;
  const std::string_view token = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return token;
}

// Reads up to `most` decimal digits; false on anything else or on none.
bool decimal(std::string_view s, size_t most, uint64_t &out) {
  // The digit limit also rules out overflow: twelve digits of seconds times 1000000 stay below
  // 10^18, which fits 64 bits.
  if (s.empty() || s.size() > most) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

ParsedLine malformed(const char *why) { return {ParsedLine::kMalformed, {}, why}; }

}  // namespace

const char *check_interface(std::string_view name) {
  if (name.empty()) return "expected an interface and a frame";
  if (name.size() > kMaxInterface) return "interface name longer than 15 bytes";
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
    // control characters; the cast lets them pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return "interface name with a blank or control character";
  }
  return nullptr;
}

ParsedLine parse_line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty() || text.front() != '(') return {ParsedLine::kComment, {}, nullptr};
  const size_t close = text.find(')');
  // Without a ')' this searches the whole text. The npos tests come first in the condition below,
  // so no length is computed from a missing position.
  const size_t dot = text.substr(0, close).find('.');
  LogLine line;
  uint64_t seconds = 0, fraction = 0;
  if (close == std::string_view::npos || dot == std::string_view::npos ||
      !decimal(text.substr(1, dot - 1), 12, seconds) ||
      !decimal(text.substr(dot + 1, close - dot - 1), 9, fraction) ||
      (close - dot - 1 != 6 && close - dot - 1 != 9))
    return malformed("timestamp must be (seconds.microseconds) with six digits of microseconds");
  // For (5.000100999) the fraction 100999 is cut to 100, giving 5000100.
  line.time_us = seconds * 1000000u + (close - dot - 1 == 9 ? fraction / 1000u : fraction);
  std::string_view rest = text.substr(close + 1);
  if (rest.empty() || !blank(rest.front())) return malformed("expected a blank after the timestamp");
  line.iface = next_token(rest);
  const std::string_view frame = next_token(rest);
  if (line.iface.empty() || frame.empty()) return malformed("expected an interface and a frame");
  if (const char *why = check_interface(line.iface)) return malformed(why);
  const std::string_view direction = next_token(rest);
  if (!(direction.empty() || direction == "R" || direction == "T") || !next_token(rest).empty())
    return malformed("unexpected text after the frame");
  const char *why = nullptr;
  switch (talvero_parse_frame(frame.data(), frame.size(), &line.frame, &why)) {
    case TALVERO_FRAME_DATA: return {ParsedLine::kFrame, line, nullptr};
    case TALVERO_FRAME_CAN_FD: return {ParsedLine::kCanFd, {}, nullptr};
    case TALVERO_FRAME_ERROR: return {ParsedLine::kErrorFrame, {}, nullptr};
    case TALVERO_FRAME_MALFORMED: break;
  }
  return malformed(why);
}

void append_line(std::string &out, uint64_t time_us, std::string_view iface, const Frame &f) {
  // Used twice: out has copied the time before the frame text overwrites it.
  char text[TALVERO_TIME_TEXT + TALVERO_FRAME_TEXT];
  out.append(text, talvero_format_time(time_us, text));
  out += ' ';
  out.append(iface);
  out += ' ';
  out.append(text, talvero_format_frame(&f, text));
  out += '\n';
}

}  // namespace talvero
