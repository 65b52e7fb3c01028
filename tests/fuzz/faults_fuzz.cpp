// libFuzzer harness on the faults-on-cue parser. Properties: any text is read without a fault;
// it is refused with a reason that names its line, or read into faults that are in time order,
// on channel 1 or 2, with a count of 1 to 1000 error frames for `errors` and none otherwise;
// and the faults written back as lines read again as the same faults.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bus.h"
#include "faults.h"

// The settings' messages name the transport; the parser prints nothing of its own.
const talvero::Transport talvero::kTransport{"faults-fuzz", nullptr};

namespace {

[[noreturn]] void fail(const char *what, const std::string &text) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, text.c_str());
  std::abort();
}

std::string line_of(const talvero::Fault &f) {
  using Kind = talvero::Fault::Kind;
  char at[32];
  std::snprintf(at, sizeof at, "%llu.%06llu %d ", static_cast<unsigned long long>(f.at_us / 1000000),
                static_cast<unsigned long long>(f.at_us % 1000000), f.channel);
  switch (f.kind) {
    case Kind::BusOff: return std::string(at) + "bus-off\n";
    case Kind::Unplug: return std::string(at) + "unplug\n";
    case Kind::Plug: return std::string(at) + "plug\n";
    case Kind::Errors: return std::string(at) + "errors " + std::to_string(f.count) + "\n";
  }
  return "";
}

bool same(const talvero::Fault &a, const talvero::Fault &b) {
  return a.at_us == b.at_us && a.channel == b.channel && a.kind == b.kind && a.count == b.count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return -1;
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<talvero::Fault> faults;
  const std::string why = talvero::parse_faults(text, "f", faults);
  if (!why.empty()) {
    if (why.rfind("f:", 0) != 0 || why.size() < 5) fail("refused without its line", text);
    if (!faults.empty()) fail("refused, yet faults kept", text);
    return 0;
  }
  std::string written;
  for (size_t i = 0; i < faults.size(); ++i) {
    const talvero::Fault &f = faults[i];
    if (i && faults[i - 1].at_us > f.at_us) fail("faults out of time order", text);
    if (f.channel != 1 && f.channel != 2) fail("a channel other than 1 and 2", text);
    const bool errors = f.kind == talvero::Fault::Kind::Errors;
    if (errors ? f.count < 1 || f.count > 1000 : f.count != 0) fail("a count out of its range", text);
    written += line_of(f);
  }
  std::vector<talvero::Fault> again;
  if (!talvero::parse_faults(written, "again", again).empty()) fail("written faults not read back", written);
  if (again.size() != faults.size()) fail("written faults read back as others", written);
  for (size_t i = 0; i < faults.size(); ++i)
    if (!same(again[i], faults[i])) fail("written fault read back differently", written);
  return 0;
}
