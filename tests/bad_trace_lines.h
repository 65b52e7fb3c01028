// Malformed candump log lines with the reason each is refused for: read by the line parser's
// tests, and put into whole traces by the board's, so that both refuse the same lines alike.
#pragma once

#include <string>
#include <vector>

// Supplies a shared table of candump lines that must be refused, each tagged with a short name and
// a fragment of the expected error message. The table is built once and handed out by reference,
// so a test can turn it into parameters or loop over it. Most entries are a sound line with one
// thing wrong, so the reason that comes back can be tied to that one fault.
struct BadLine {
  // Also used as the suffix of a parameterised test's name, so it must be unique in the table and
  // hold letters, digits and underscores only.
  const char *name;
  std::string line;
  const char *reason;  // a part of the message
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadLine.
inline void PrintTo(const BadLine &b, std::ostream *os) { *os << b.name; }

inline const std::vector<BadLine> &bad_trace_lines() {
  // The entry with an embedded NUL needs its explicit length of 32: 19 characters of timestamp, a
  // blank, 5 of interface, a blank and 6 of frame. Without it the string would end at the NUL.
  static const std::vector<BadLine> lines = {
      {"two_digit_id", "(1700000000.000200) can0 12#11", "bad identifier: 3 hex digits"},
      {"id_not_hex", "(1700000000.000200) can0 12G#11", "bad identifier: not hexadecimal"},
      {"standard_out_of_range", "(1700000000.000200) can0 800#11", "bad identifier: out of range"},
      {"extended_flag_bits", "(1700000000.000200) can0 40000001#11", "bad identifier: out of range"},
      {"odd_digits", "(1700000000.000200) can0 123#112", "odd number of hex digits"},
      {"nine_bytes", "(1700000000.000200) can0 123#112233445566778899", "too many data bytes"},
      {"bad_data", "(1700000000.000200) can0 123#11ZZ", "bad data"},
      {"raw_dlc_short", "(1700000000.000200) can0 123#1122_9", "a raw DLC"},
      {"raw_dlc_low", "(1700000000.000200) can0 123#1122334455667788_8", "a raw DLC"},
      {"remote_length", "(1700000000.000200) can0 123#R9", "remote frame length"},
      {"remote_trailing", "(1700000000.000200) can0 123#R4X", "remote frame length"},
      {"no_hash", "(1700000000.000200) can0 123", "IDENTIFIER#DATA"},
      {"five_fraction_digits", "(1700000000.00020) can0 123#11", "six digits"},
      {"no_dot", "(1700000000000200) can0 123#11", "timestamp"},
      {"unclosed", "(1700000000.000200 can0 123#11", "timestamp"},
      {"negative", "(-1.000000) can0 123#11", "timestamp"},
      {"seconds_overflow", "(99999999999999999999.000000) can0 123#11", "timestamp"},
      {"no_blank_after_stamp", "(1700000000.000200)can0 123#11", "blank after the timestamp"},
      {"no_frame", "(1700000000.000200) can0", "expected an interface and a frame"},
      {"long_interface", "(1700000000.000200) a234567890123456 123#11", "longer than 15 bytes"},
      {"huge_interface", "(1700000000.000200) " + std::string(3000, 'x') + " 123#11", "longer than 15 bytes"},
      {"nul_in_interface", std::string("(1700000000.000200) ca\0n0 123#11", 32), "control character"},
      {"control_in_interface", "(1700000000.000200) ca\x01n0 123#11", "control character"},
      {"trailing_text", "(1700000000.000200) can0 123#11 X", "unexpected text"},
      {"text_after_direction", "(1700000000.000200) can0 123#11 T x", "unexpected text"},
      {"fd_without_flags", "(1700000000.000200) can0 123##", "CAN FD"},
  };
  return lines;
}
