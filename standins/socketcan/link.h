// A channel's network interface: what it is, whether its link is up, and its bit timing.
#pragma once

#include <linux/can/netlink.h>

#include <cstdint>
#include <string>

#include "bus.h"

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

// The legacy timing on a controller whose clock is clock_hz: the same time quantum, found by
// scaling the prescaler from the board's 16 MHz to that clock, and the same segments (tseg1
// split into the propagation segment and phase segment 1). Where the clock does not divide,
// the nearest prescaler, and `exact` false.
struct ControllerTiming {
  can_bittiming bt{};
  bool exact = true;
};
ControllerTiming controller_timing(const BitTiming &t, uint32_t clock_hz);

// Sets the controller's timing through netlink (the link must be down), and triple sampling:
// empty, or why not.
std::string set_bit_timing(const std::string &name, const can_bittiming &bt, bool triple);
// The controller's clock, or 0 for an interface without bit timing.
uint32_t controller_clock(const std::string &name);

// Brings the link up or takes it down: empty, or why not.
std::string set_link(const std::string &name, bool up);

}  // namespace talvero::socketcan
