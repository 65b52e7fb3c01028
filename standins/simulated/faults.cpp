/*
 * Turns the text of a faults file into a list of faults sorted by time. read_faults loads the
 * whole file and hands it to parse_faults, which cuts it into lines and passes each one with
 * content to check_line. Inside, an empty string means success and any other is the reason for
 * failure; only read_faults prints it and turns it into a code. The first bad line ends the parse.
 */
#include "faults.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "settings.h"
#include "talvero_standins.h"
#include "trace_file.h"

namespace talvero {
namespace {

// Seconds with up to six decimals, as microseconds.
bool parse_seconds(const std::string &text, uint64_t &out) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot), part = dot == std::string::npos ? "" : text.substr(dot + 1);
  // At most nine digits of whole seconds keep the product far inside 64 bits; ".5" is refused here
  // and "1." just below.
  if (whole.empty() || whole.size() > 9 || part.size() > 6) return false;
  if (dot != std::string::npos && part.empty()) return false;
  // Checked before std::stoull, which would accept a sign and throw on text with no number.
  for (char c : whole + part)
    if (c < '0' || c > '9') return false;
  // The decimals are padded to six digits: "1.5" gives 1000000 + 500000 = 1500000.
  out = std::stoull(whole) * 1000000u + (part.empty() ? 0 : std::stoull(part + std::string(6 - part.size(), '0')));
  return true;
}

std::string check_line(const std::string &line, Fault &f) {
  std::istringstream in(line);
  std::string seconds, channel, kind, count, extra;
  in >> seconds >> channel >> kind;
  // A failed read leaves the later words empty, so this catches a line with one or two words too.
  if (kind.empty()) return "want SECONDS CHANNEL FAULT, e.g. \"1.5 1 bus-off\"";
  if (!parse_seconds(seconds, f.at_us)) return "'" + seconds + "' is not a time in seconds (e.g. 1.5)";
  if (channel != "1" && channel != "2") return "the channel is 1 or 2, not '" + channel + "'";
  f.channel = channel[0] - '0';
  f.count = 0;
  if (kind == "bus-off") f.kind = Fault::Kind::BusOff;
  else if (kind == "unplug") f.kind = Fault::Kind::Unplug;
  else if (kind == "plug") f.kind = Fault::Kind::Plug;
  else if (kind == "errors") {
    f.kind = Fault::Kind::Errors;
    in >> count;
    uint64_t n = 0;
    if (!parse_number(count.c_str(), n) || n < 1 || n > 1000) return "errors wants a count of 1 to 1000";
    f.count = static_cast<uint32_t>(n);
  } else {
    return "unknown fault '" + kind + "' (bus-off, errors N, unplug, plug)";
  }
  // Only errors has read a count by now, so "1.5 1 bus-off 3" is refused for its "3".
  if (in >> extra) return "unexpected '" + extra + "' after the fault";
  return "";
}

}  // namespace

std::string parse_faults(const std::string &text, const std::string &name, std::vector<Fault> &out) {
  out.clear();
  std::istringstream lines(text);
  size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Skipped lines count too, so that the number in a message matches the file.
    ++number;
    // Otherwise a blank line ending in CR LF would not pass as blank below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A '#' starts a comment, on a line of its own or after a fault.
    line.erase(std::min(line.find('#'), line.size()));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    Fault f{};
    if (const std::string why = check_line(line, f); !why.empty()) {
      out.clear();
      return name + ":" + std::to_string(number) + ": " + why;
    }
    out.push_back(f);
  }
  // Stable, because an unplug and a plug at the same time must keep their order.
  std::stable_sort(out.begin(), out.end(), [](const Fault &a, const Fault &b) { return a.at_us < b.at_us; });
  return "";
}

INT32 read_faults(const std::string &path, std::vector<Fault> &out) {
  off_t size = 0;
  std::string why;
  const int fd = open_regular_file(path, "a faults file", size, why);
  std::string text;
  text.reserve(static_cast<size_t>(size));
  for (char buf[4096]; fd >= 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = path + ": cannot be read: " + std::strerror(errno);
    // Stops at the end of the file as well as on an error; only the error has set why.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  // A failure here leaves out as it was, while a bad line empties it.
  if (!why.empty()) {
    complain(why);
    return TALVERO_E_ARG;
  }
  if (const std::string error = parse_faults(text, path, out); !error.empty()) {
    complain(error);
    return TALVERO_E_ARG;
  }
  return 0;
}

}  // namespace talvero
