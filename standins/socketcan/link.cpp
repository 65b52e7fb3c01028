#include "link.h"

#include <net/if.h>  // before the kernel's headers, which must not bring linux/if.h
#include <net/if_arp.h>
#include <linux/can/netlink.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libsocketcan.h>
}

namespace talvero::socketcan {
namespace {

ifreq request(const std::string &name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  return ifr;
}

}  // namespace

bool inspect(int fd, const std::string &name, Interface &out) {
  ifreq ifr = request(name);
  if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return false;
  out.can = ifr.ifr_hwaddr.sa_family == ARPHRD_CAN;
  ifr = request(name);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
  out.up = (ifr.ifr_flags & IFF_UP) != 0;
  // vxcan passes frames to its peer and echoes none: its acknowledgement is the send itself.
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr = request(name);
  ifr.ifr_data = reinterpret_cast<char *>(&info);
  out.echo = !(::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && std::strcmp(info.driver, "vxcan") == 0);
  return true;
}

bool running(int fd, const std::string &name) {
  ifreq ifr = request(name);
  return ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

ControllerTiming controller_timing(const BitTiming &t, uint32_t clock_hz) {
  ControllerTiming out;
  const uint64_t scaled = uint64_t{t.presc} * clock_hz;  // brp * 16 MHz
  uint64_t brp = (scaled + 8000000u) / 16000000u;
  if (brp == 0) brp = 1;
  out.exact = brp * 16000000u == scaled;
  out.bt.brp = static_cast<uint32_t>(brp);
  out.bt.tq = static_cast<uint32_t>((brp * 1000000000u + clock_hz / 2) / clock_hz);
  out.bt.prop_seg = t.tseg1 / 2;
  out.bt.phase_seg1 = t.tseg1 - out.bt.prop_seg;
  out.bt.phase_seg2 = t.tseg2;
  out.bt.sjw = t.sjw;
  return out;
}

// Only a CAN controller's link has a clock (vcan and vxcan have none); its bit timing may not
// be set yet.
uint32_t controller_clock(const std::string &name) {
  can_clock clock{};
  return can_get_clock(name.c_str(), &clock) == 0 ? clock.freq : 0;
}

std::string set_bit_timing(const std::string &name, const can_bittiming &bt, bool triple) {
  can_bittiming set = bt;
  set.bitrate = set.sample_point = 0;  // the kernel takes tq and the segments as they are
  if (can_set_bittiming(name.c_str(), &set) != 0) return std::string("refused: ") + std::strerror(errno);
  can_ctrlmode mode{CAN_CTRLMODE_3_SAMPLES, triple ? CAN_CTRLMODE_3_SAMPLES : 0u};
  if (can_set_ctrlmode(name.c_str(), &mode) != 0 && triple)
    return std::string("triple sampling refused: ") + std::strerror(errno);
  return {};
}

std::string set_link(const std::string &name, bool up) {
  if ((up ? can_do_start(name.c_str()) : can_do_stop(name.c_str())) == 0) return {};
  return std::string(up ? "cannot bring it up: " : "cannot take it down: ") + std::strerror(errno);
}

}  // namespace talvero::socketcan
