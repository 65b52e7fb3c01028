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

std::string set_bit_timing(const std::string &name, uint32_t bitrate, uint32_t sample_point) {
  can_bittiming now{};
  if (can_get_bittiming(name.c_str(), &now) != 0) return "the interface has no bit timing (a virtual one?)";
  if (now.bitrate == bitrate && now.sample_point == sample_point) return {};
  if (can_do_stop(name.c_str()) != 0) return std::string("cannot stop it: ") + std::strerror(errno);
  const bool set = can_set_bitrate_samplepoint(name.c_str(), bitrate, sample_point) == 0;
  const int why = errno;
  const bool started = can_do_start(name.c_str()) == 0;
  if (!set) return std::string("refused: ") + std::strerror(why);
  if (!started) return std::string("set, but it does not start again: ") + std::strerror(errno);
  return {};
}

}  // namespace talvero::socketcan
