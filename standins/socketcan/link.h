// A channel's network interface: what it is, whether its link is up, and its bit timing.
#pragma once

#include <cstdint>
#include <string>

namespace talvero::socketcan {

struct Interface {
  bool can = false;   // a CAN interface
  bool up = false;    // administratively up
  bool echo = true;   // echoes sent frames to their socket (vxcan does not)
};
// What the interface named `name` is, asked through the socket fd; false when it cannot be
// asked.
bool inspect(int fd, const std::string &name, Interface &out);

// The link is up and running (carrier).
bool running(int fd, const std::string &name);

// Sets the interface's bit rate and sample point (tenths of a percent) through netlink,
// stopping and starting the link if they differ from what it has: empty, or why not.
std::string set_bit_timing(const std::string &name, uint32_t bitrate, uint32_t sample_point);

}  // namespace talvero::socketcan
