// libFuzzer harness on the candump line parser. Properties: any input is read without a fault;
// a line read as a frame is written back and read again as the same time, interface and frame
// (the parser never accepts what it cannot write back); the frame field alone reads the same.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "candump_log.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &text) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > talvero::kMaxLine) return -1;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const talvero::ParsedLine p = talvero::parse_line(text);
  if (p.kind == talvero::ParsedLine::kMalformed && (!p.error || !*p.error)) fail("refused without a reason", std::string(text));
  if (p.kind != talvero::ParsedLine::kFrame) return 0;
  if (talvero::check_interface(p.line.iface)) fail("accepted a bad interface name", std::string(text));
  std::string written;
  talvero::append_line(written, p.line.time_us, p.line.iface, p.line.frame);
  if (written.empty() || written.back() != '\n') fail("line written without its end", written);
  written.pop_back();
  const talvero::ParsedLine again = talvero::parse_line(written);
  if (again.kind != talvero::ParsedLine::kFrame) fail("written line not read back", written);
  if (again.line.time_us != p.line.time_us || again.line.iface != p.line.iface ||
      std::memcmp(&again.line.frame, &p.line.frame, sizeof p.line.frame) != 0)
    fail("written line read back differently", written);
  char frame[TALVERO_FRAME_TEXT];
  const size_t n = talvero_format_frame(&p.line.frame, frame);
  if (n >= sizeof frame || frame[n] != '\0') fail("frame text overflows", written);
  talvero_frame f;
  const char *why = nullptr;
  if (talvero_parse_frame(frame, n, &f, &why) != TALVERO_FRAME_DATA ||
      std::memcmp(&f, &p.line.frame, sizeof f) != 0)
    fail("frame text read back differently", frame);
  return 0;
}
