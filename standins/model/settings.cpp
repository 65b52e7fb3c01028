/*
 * Turns environment variables into the model's settings. Each value is checked as it is read, and
 * the first bad one ends the reading with a message and a failure code, so the settings are
 * complete only when 0 is returned.
 */
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus.h"
#include "candump_log.h"
#include "talvero_standins.h"

namespace talvero {
namespace {

// "can0=1,can1=2"
bool parse_map(const std::string &map, std::vector<std::pair<std::string, int>> &out) {
  // The bound includes the end of the text, so "can0=1," yields a last, empty item and is refused;
  // after the final item the position is one past the end and the loop stops.
  for (size_t at = 0; at <= map.size();) {
    const size_t comma = std::min(map.find(',', at), map.size());
    const std::string item = map.substr(at, comma - at);
    const size_t eq = item.find('=');
    const std::string name = item.substr(0, eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || check_interface(name) ||
        (item.substr(eq + 1) != "1" && item.substr(eq + 1) != "2")) {
      complain("TALVERO_SIM_MAP: \"" + item + "\" is not INTERFACE=1 or INTERFACE=2");
      return false;
    }
    out.emplace_back(name, item[eq + 1] - '0');
    at = comma + 1;
  }
  return true;
}

}  // namespace

const char *setting(const char *name) {
  const char *v = std::getenv(name);
  // A variable set to nothing counts as unset.
  return v && *v ? v : nullptr;
}

bool parse_number(const char *text, uint64_t &out) {
  char *end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 0);
  // Text left after the digits is refused, as is overflow through errno. Base 0 reads 0x10 as 16
  // and 010 as 8.
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

void complain(const std::string &what) {
  std::fprintf(stderr, "%s: %s\n", kTransport.name, what.c_str());
}

INT32 ModelSettings::from_environment(ModelSettings &out) {
  out = ModelSettings{};
  if (const char *v = setting("TALVERO_WAIT_US")) {
    uint64_t us = 0;
    if (!parse_number(v, us) || us < 1 || us > 1000000) {
      complain("TALVERO_WAIT_US must be a number of microseconds from 1 to 1000000");
      return TALVERO_E_ARG;
    }
    out.wait_us = static_cast<uint32_t>(us);
  }
  const char *pace = setting("TALVERO_SIM_PACE");
  if (pace && std::strcmp(pace, "fast") != 0 && std::strcmp(pace, "realtime") != 0) {
    complain("TALVERO_SIM_PACE must be realtime or fast");
    return TALVERO_E_ARG;
  }
  out.fast = pace && std::strcmp(pace, "fast") == 0;
  if (const char *map = setting("TALVERO_SIM_MAP"); map && !parse_map(map, out.interface_map))
    return TALVERO_E_ARG;
  // Channel 0 leaves the choice to the interface map. The order of these three lines matters:
  // frames with equal offsets are replayed in the order of their traces.
  if (const char *f = setting("TALVERO_SIM_REPLAY")) out.traces.push_back({f, 0});
  if (const char *f = setting("TALVERO_SIM_REPLAY1")) out.traces.push_back({f, 1});
  if (const char *f = setting("TALVERO_SIM_REPLAY2")) out.traces.push_back({f, 2});
  if (const char *f = setting("TALVERO_SIM_RECORD")) out.record = f;
  return 0;
}

}  // namespace talvero
