/*
 * Reads and writes CAN traces as text, one frame a line. read_trace feeds each line to parse_line,
 * which cuts it into tokens from left to right and returns a kind with either a frame or a reason;
 * read_trace then keeps, counts or skips the line, or stops at a malformed one. format_line goes
 * the other way and writes the same layout without the direction mark.
 */
#include "candump.h"

#include <cstdio>
#include <fstream>

namespace sim {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text is refused, so a stamp such as (.000001) without seconds is malformed.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Cuts the next token off the front of `rest`. An empty result means the line has ended. The token
// is a view into the caller's text and must not outlive it.
std::string_view next_token(std::string_view &rest) {
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return rest = {}, std::string_view{};
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \t");
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return token;
}

ParsedLine malformed(std::string why) { return {ParsedLine::kMalformed, {}, std::move(why)}; }

}  // namespace

ParsedLine parse_line(std::string_view text) {
  // getline leaves the carriage return of a CRLF line ending, which would otherwise stick to the
  // last token.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string_view rest = text;
  const std::string_view stamp = next_token(rest);
  if (stamp.empty()) return {ParsedLine::kBlank, {}, {}};
  if (stamp.size() < 4 || stamp.front() != '(' || stamp.back() != ')')
    return malformed("timestamp must be (seconds.microseconds)");
  const std::string_view inner = stamp.substr(1, stamp.size() - 2);
  const auto dot = inner.find('.');
  // Twelve digits of seconds at most keep the sum below from overflowing 64 bits and stoull from
  // throwing.
  if (dot == std::string_view::npos || !digits(inner.substr(0, dot)) ||
      inner.size() - dot - 1 != 6 || !digits(inner.substr(dot + 1)) || dot > 12)
    return malformed("timestamp must be (seconds.microseconds) with six digits of microseconds");
  LogLine line;
  // (12.000345) becomes 12 * 1000000 + 345 = 12000345.
  line.time_us = std::stoull(std::string(inner.substr(0, dot))) * 1000000u +
                 std::stoull(std::string(inner.substr(dot + 1)));
  line.iface = std::string(next_token(rest));
  const std::string_view frame = next_token(rest);
  if (line.iface.empty() || frame.empty()) return malformed("expected an interface and a frame");
  const std::string_view direction = next_token(rest);
  if (!(direction.empty() || direction == "R" || direction == "T"))
    return malformed("unexpected text after the frame");
  if (!next_token(rest).empty()) return malformed("unexpected text after the frame");

  const auto hash = frame.find('#');
  if (hash == std::string_view::npos) return malformed("frame must be IDENTIFIER#DATA");
  const std::string_view id = frame.substr(0, hash);
  // The digit count alone tells the format: 123 is standard, 00000123 is extended with the same
  // value.
  if (id.size() != 3 && id.size() != 8)
    return malformed("bad identifier: 3 hex digits (standard) or 8 (extended)");
  uint32_t value = 0;
  for (char c : id) {
    if (hex(c) < 0) return malformed("bad identifier: not hexadecimal");
    // Eight digits fill the 32 bits exactly, so no digit is shifted out.
    value = value << 4 | static_cast<uint32_t>(hex(c));
  }
  std::string_view body = frame.substr(hash + 1);
  // A second '#' marks CAN FD. Such a line is set apart before the identifier's range and the data
  // are checked.
  if (!body.empty() && body.front() == '#') return {ParsedLine::kCanFd, {}, {}};
  Frame &f = line.frame;
  f.ext = id.size() == 8;
  // Bit 29 lies above the 29 identifier bits and flags an error frame, so it has to be tested
  // before the range check.
  if (f.ext && (value & 0x20000000u)) return {ParsedLine::kErrorFrame, {}, {}};
  if (!valid_ident(value, f.ext)) return malformed("bad identifier: out of range");
  f.id = value;
  // A remote frame carries a length but no data: R4 asks for 4 bytes, and a bare R means 0.
  if (!body.empty() && (body.front() == 'R' || body.front() == 'r')) {
    f.rtr = true;
    body.remove_prefix(1);
    if (body.size() > 1 || (body.size() == 1 && (body[0] < '0' || body[0] > '8')))
      return malformed("remote frame length must be one digit 0 to 8");
    f.len = body.empty() ? 0 : static_cast<uint8_t>(body[0] - '0');
    return {ParsedLine::kFrame, line, {}};
  }
  if (body.size() % 2 != 0) return malformed("odd number of hex digits in the data");
  if (body.size() > 16) return malformed("too many data bytes: at most 8");
  for (size_t i = 0; i < body.size(); i += 2) {
    const int hi = hex(body[i]), lo = hex(body[i + 1]);
    if (hi < 0 || lo < 0) return malformed("bad data: not hexadecimal");
    // Two digits make a byte, high half first: 1A gives 1 << 4 | 10 = 26.
    f.data[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  f.len = static_cast<uint8_t>(body.size() / 2);
  return {ParsedLine::kFrame, line, {}};
}

std::string format_line(uint64_t time_us, std::string_view iface, const Frame &f) {
  char buf[96];
  // Zero padding keeps the identifier at 3 or 8 digits, from which parse_line tells the format. A
  // time of 1234567 prints as (0000000001.234567). The interface is printed by length because a
  // string_view need not end in NUL.
  int n = std::snprintf(buf, sizeof buf, f.ext ? "(%010llu.%06llu) %.*s %08X#" : "(%010llu.%06llu) %.*s %03X#",
                        static_cast<unsigned long long>(time_us / 1000000u),
                        static_cast<unsigned long long>(time_us % 1000000u),
                        static_cast<int>(iface.size()), iface.data(), f.id);
  std::string out(buf, static_cast<size_t>(n));
  if (f.rtr) {
    out += 'R';
    // Length 0 is left out, and parse_line reads the bare R back as 0.
    if (f.len) out += static_cast<char>('0' + f.len);
    return out;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < f.len; ++i) {
    out += kHex[f.data[i] >> 4];
    out += kHex[f.data[i] & 15];
  }
  return out;
}

// Appends to `out` without clearing it. On a malformed line it returns false, with the frames
// before that line already in `out`.
bool read_trace(const std::string &path, Trace &out, std::string &error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::string text;
  // Counts from 1 and includes blank lines, so the number in an error matches a text editor's.
  for (size_t number = 1; std::getline(in, text); ++number) {
    ParsedLine p = parse_line(text);
    switch (p.kind) {
      case ParsedLine::kFrame: out.frames.push_back(std::move(p.line)); break;
      case ParsedLine::kBlank: break;
      case ParsedLine::kCanFd: ++out.can_fd; break;
      case ParsedLine::kErrorFrame: ++out.error_frames; break;
      case ParsedLine::kMalformed:
        error = path + ":" + std::to_string(number) + ": " + p.error;
        return false;
    }
  }
  return true;
}

}  // namespace sim
