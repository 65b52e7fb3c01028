// The board model on Linux SocketCAN: each channel is a CAN network interface (can0, vcan0, a
// vxcan end...), both may be the same one. Per channel a raw socket, non-blocking, read in
// batches with recvmmsg; the kernel's receive stamps; the kernel's echo of a sent frame as its
// acknowledgement; error frames as bus-state changes; the kernel's drop counter as lost
// frames; acceptance filters in the kernel where they say the same; cyclic objects in the
// kernel's broadcast manager, so they keep their period while the application is not calling.

#include <net/if.h>  // before the kernel's headers, which must not bring linux/if.h
#include <net/if_arp.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/bcm.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/sock_diag.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bus.h"
#include "talvero_sim.h"

extern "C" {
#include <libsocketcan.h>
}

namespace sim {
namespace {

constexpr unsigned kBatch = 64;  // frames a receive system call takes at most

uint64_t micros(const timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

can_frame to_kernel(const Frame &f) {
  can_frame cf{};
  cf.can_id = f.id | (f.ext ? CAN_EFF_FLAG : 0u) | (f.rtr ? CAN_RTR_FLAG : 0u);
  cf.len = f.len;
  if (f.raw_dlc) cf.len8_dlc = f.raw_dlc;
  if (!f.rtr) std::memcpy(cf.data, f.data, f.len);
  return cf;
}

Frame from_kernel(const can_frame &cf) {
  Frame f{};
  f.ext = (cf.can_id & CAN_EFF_FLAG) != 0;
  f.id = cf.can_id & (f.ext ? CAN_EFF_MASK : CAN_SFF_MASK);
  f.rtr = (cf.can_id & CAN_RTR_FLAG) != 0;
  f.len = cf.len > 8 ? 8 : cf.len;
  if (f.len == 8 && cf.len8_dlc > 8 && cf.len8_dlc <= 15) f.raw_dlc = cf.len8_dlc;
  if (!f.rtr) std::memcpy(f.data, cf.data, f.len);
  return f;
}

// The bus state an error frame tells, or -1 when it tells none.
INT32 state_of(const can_frame &cf) {
  if (cf.can_id & CAN_ERR_BUSOFF) return TALVERO_SIM_BUS_OFF;
  if (cf.can_id & CAN_ERR_CRTL) {
    const uint8_t c = cf.data[1];
    if (c & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) return TALVERO_SIM_BUS_PASSIVE;
    if (c & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) return TALVERO_SIM_BUS_WARNING;
    if (c & CAN_ERR_CRTL_ACTIVE) return TALVERO_SIM_BUS_ACTIVE;
  }
  if (cf.can_id & CAN_ERR_RESTARTED) return TALVERO_SIM_BUS_ACTIVE;
  return -1;
}

// The legacy filter (a mask bit of 1: the identifier bit must equal the code's) as kernel
// filters, exactly: one for standard frames, one for extended ones, none for a kind that no
// identifier can pass.
std::vector<can_filter> kernel_filters(const Reception &r) {
  std::vector<can_filter> out;
  if ((r.code_std & r.mask_std & ~CAN_SFF_MASK) == 0)
    out.push_back({r.code_std & r.mask_std & CAN_SFF_MASK, (r.mask_std & CAN_SFF_MASK) | CAN_EFF_FLAG});
  if ((r.code_xtd & r.mask_xtd & ~CAN_EFF_MASK) == 0)
    out.push_back({(r.code_xtd & r.mask_xtd & CAN_EFF_MASK) | CAN_EFF_FLAG,
                   (r.mask_xtd & CAN_EFF_MASK) | CAN_EFF_FLAG});
  return out;
}

class SocketCanBus final : public Bus {
 public:
  SocketCanBus(const Settings &settings, Sink &sink) : sink_(sink), apply_bit_timing_(settings.apply_bit_timing) {
    for (int ch = 0; ch < 2; ++ch) ports_[ch].name = settings.interfaces[ch];
    for (unsigned i = 0; i < kBatch; ++i) {
      iov_[i] = {&frames_[i], sizeof frames_[i]};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_control = control_[i];
    }
  }
  ~SocketCanBus() override {
    for (int ch = 1; ch <= 2; ++ch) close(ch);
  }

  INT32 open(int channel) override;
  void close(int channel) override;
  INT32 transmit(int from, const Frame &f, uint64_t time_us) override;
  bool polls() const override { return true; }
  bool poll(int channel) override;
  void configure(int channel, const Reception &r) override;
  INT32 bit_timing(int channel, uint32_t bitrate, uint32_t sample_point) override;
  bool run_cyclic(int channel, int object, const Frame &f, uint64_t period_us, USIGN32 count) override;
  void stop_cyclic(int channel, int object) override;

  // The kernel's receive stamps are of the real-time clock: so is the board's.
  uint64_t now_us() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return micros(ts);
  }

 private:
  struct Cyclic {
    int object;
    canid_t can_id;  // of the frame the kernel sends for it
  };
  struct Port {
    std::string name;
    int ifindex = 0;
    int raw = -1, bcm = -1;
    bool echo = true;       // the interface echoes sent frames (vxcan does not)
    bool down = false;      // the interface went down; reported once
    bool tx_ack = false;
    uint32_t drops = 0;     // the kernel's drop counter, last seen
    uint64_t can_fd = 0;    // CAN FD frames skipped
    std::vector<Cyclic> cyclic;
  };

  static void reset(Port &p) {
    Port fresh;
    fresh.name = p.name;
    p = fresh;
  }
  // A message about a channel, with its number first.
  static void say(int channel, const std::string &what) {
    complain("channel " + std::to_string(channel) + ": " + what);
  }
  INT32 fail(int channel, const std::string &why) {
    say(channel, "interface " + ports_[channel - 1].name + ": " + why);
    close(channel);
    return TALVERO_SIM_E_INTERFACE;
  }
  void receive(int channel, const mmsghdr &m);
  void count_drops(int channel, uint32_t drops);
  void went_down(int channel);
  void check_up(int channel);
  bool own_cyclic(const Port &p, canid_t can_id) const {
    for (const Cyclic &c : p.cyclic)
      if (c.can_id == can_id) return true;
    return false;
  }

  Sink &sink_;
  bool apply_bit_timing_;
  Port ports_[2];
  // The receive batch, set up once; recvmmsg changes only the lengths and flags.
  canfd_frame frames_[kBatch];
  iovec iov_[kBatch];
  mmsghdr msgs_[kBatch];
  alignas(cmsghdr) char control_[kBatch][CMSG_SPACE(3 * sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t))];
};

INT32 SocketCanBus::open(int channel) {
  Port &p = ports_[channel - 1];
  reset(p);
  p.ifindex = static_cast<int>(if_nametoindex(p.name.c_str()));
  if (p.ifindex == 0) return fail(channel, "does not exist (TALVERO_CAN" + std::to_string(channel) + " names it)");
  p.raw = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
  if (p.raw < 0) return fail(channel, std::string("no CAN raw socket: ") + std::strerror(errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, p.name.c_str(), p.name.size());
  if (::ioctl(p.raw, SIOCGIFHWADDR, &ifr) != 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_CAN)
    return fail(channel, "is not a CAN interface");
  if (::ioctl(p.raw, SIOCGIFFLAGS, &ifr) != 0 || !(ifr.ifr_flags & IFF_UP))
    return fail(channel, "is down (ip link set " + p.name + " up)");
  // vxcan passes frames to its peer and echoes none: its acknowledgement is the send itself.
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char *>(&info);
  if (::ioctl(p.raw, SIOCETHTOOL, &ifr) == 0 && std::strcmp(info.driver, "vxcan") == 0) p.echo = false;
  // Stamps: the adapter's where it has them (drivers keep them on the real-time clock's
  // scale), else the kernel's at reception.
  const int one = 1, stamps = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                              SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
  if (::setsockopt(p.raw, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &one, sizeof one) != 0 ||  // to count them
      ::setsockopt(p.raw, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) != 0 ||
      ::setsockopt(p.raw, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) != 0)
    return fail(channel, std::string("socket options refused: ") + std::strerror(errno));
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = p.ifindex;
  if (::bind(p.raw, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    return fail(channel, std::string("cannot be bound: ") + std::strerror(errno));
  return 0;
}

void SocketCanBus::close(int channel) {
  Port &p = ports_[channel - 1];
  if (p.can_fd) say(channel, "skipped " + std::to_string(p.can_fd) + " CAN FD frames");
  if (p.raw >= 0) ::close(p.raw);
  if (p.bcm >= 0) ::close(p.bcm);
  reset(p);
}

INT32 SocketCanBus::transmit(int from, const Frame &f, uint64_t time_us) {
  Port &p = ports_[from - 1];
  const can_frame cf = to_kernel(f);
  if (::write(p.raw, &cf, CAN_MTU) == static_cast<ssize_t>(CAN_MTU)) {
    if (p.down) check_up(from);
    if (!p.echo) sink_.sent(from, f, time_us);
    return 0;
  }
  if (errno == ENETDOWN) went_down(from);
  return TALVERO_SIM_E_BUS;
}

void SocketCanBus::went_down(int channel) {
  Port &p = ports_[channel - 1];
  if (p.down) return;
  p.down = true;
  say(channel, "interface " + p.name + " is down");
  sink_.bus_state(channel, TALVERO_SIM_BUS_OFF, 0, now_us());
}

// While down, asks the interface at each poll; back up is error active again.
void SocketCanBus::check_up(int channel) {
  Port &p = ports_[channel - 1];
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, p.name.c_str(), p.name.size());
  if (::ioctl(p.raw, SIOCGIFFLAGS, &ifr) != 0 || !(ifr.ifr_flags & IFF_UP) || !(ifr.ifr_flags & IFF_RUNNING)) return;
  p.down = false;
  sink_.bus_state(channel, TALVERO_SIM_BUS_ACTIVE, 0, now_us());
}

// Takes no more from a socket than its channel can hold: the rest waits in the kernel, where
// a flood overflows the socket buffer and the kernel counts the loss.
bool SocketCanBus::poll(int ch) {
  Port &p = ports_[ch - 1];
  if (p.raw < 0) return false;
  if (p.down) check_up(ch);
  bool received = false;
  for (;;) {
    const unsigned want = static_cast<unsigned>(std::min<size_t>(kBatch, sink_.room(ch)));
    if (want == 0) break;
    for (unsigned i = 0; i < want; ++i) {
      msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
      msgs_[i].msg_hdr.msg_flags = 0;
      msgs_[i].msg_hdr.msg_namelen = 0;
    }
    const int n = ::recvmmsg(p.raw, msgs_, want, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == ENETDOWN) went_down(ch);
      break;
    }
    received = received || n > 0;
    for (int i = 0; i < n; ++i) receive(ch, msgs_[i]);
    if (static_cast<unsigned>(n) < want) break;
  }
  if (received) {
    // Frames dropped after the last one queued show on no frame: ask the socket.
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    if (::getsockopt(p.raw, SOL_SOCKET, SO_MEMINFO, info, &size) == 0 &&
        size > SK_MEMINFO_DROPS * sizeof(uint32_t))
      count_drops(ch, info[SK_MEMINFO_DROPS]);
  }
  return received;
}

// The kernel's drop counter is cumulative and unsigned; only its rises are new losses.
void SocketCanBus::count_drops(int channel, uint32_t drops) {
  Port &p = ports_[channel - 1];
  const uint32_t rise = drops - p.drops;
  if (rise == 0 || rise > 0x80000000u) return;
  p.drops = drops;
  sink_.lost(channel, rise);
}

void SocketCanBus::receive(int channel, const mmsghdr &m) {
  Port &p = ports_[channel - 1];
  uint64_t t = 0;
  msghdr hdr = m.msg_hdr;
  for (cmsghdr *c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPING) {
      timespec ts[3];  // software, (unused), raw hardware
      std::memcpy(ts, CMSG_DATA(c), sizeof ts);
      t = micros(ts[2].tv_sec || ts[2].tv_nsec ? ts[2] : ts[0]);
    } else if (c->cmsg_type == SO_RXQ_OVFL) {
      uint32_t drops;
      std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
      count_drops(channel, drops);
    }
  }
  if (t == 0) t = now_us();
  const auto index = static_cast<size_t>(&m - msgs_);
  if (m.msg_len == CANFD_MTU) {
    ++p.can_fd;
    return;
  }
  if (m.msg_len != CAN_MTU) return;
  can_frame cf;
  std::memcpy(&cf, &frames_[index], sizeof cf);
  if (cf.can_id & CAN_ERR_FLAG) {
    const INT32 state = state_of(cf);
    sink_.bus_state(channel, state < 0 ? TALVERO_SIM_BUS_ACTIVE : state,
                    static_cast<INT32>(cf.can_id & CAN_ERR_MASK), t);
    return;
  }
  const Frame f = from_kernel(cf);
  if (m.msg_hdr.msg_flags & MSG_CONFIRM) return sink_.sent(channel, f, t);
  // This channel's own broadcast manager loops its frames back as if from elsewhere.
  if ((m.msg_hdr.msg_flags & MSG_DONTROUTE) && own_cyclic(p, cf.can_id)) {
    if (p.tx_ack) sink_.sent(channel, f, t);
    return;
  }
  sink_.arrived(channel, f, t);
}

// Kernel filters only where they cannot hide an acknowledgement: they filter a socket's own
// echo too, so with acknowledgements on the model filters alone.
void SocketCanBus::configure(int channel, const Reception &r) {
  Port &p = ports_[channel - 1];
  if (p.raw < 0) return;
  p.tx_ack = r.tx_ack;
  const int own = r.tx_ack && p.echo ? 1 : 0;
  ::setsockopt(p.raw, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &own, sizeof own);
  const can_filter all{0, 0};
  const std::vector<can_filter> filters = r.tx_ack ? std::vector<can_filter>{all} : kernel_filters(r);
  ::setsockopt(p.raw, SOL_CAN_RAW, CAN_RAW_FILTER, filters.empty() ? nullptr : filters.data(),
               static_cast<socklen_t>(filters.size() * sizeof(can_filter)));
  const can_err_mask_t errors = r.error_frames ? CAN_ERR_MASK : 0;
  ::setsockopt(p.raw, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
}

// By default the interface keeps the bit rate it was set up with, as SocketCAN users set it
// (ip link set can0 type can bitrate 500000). With TALVERO_CAN_BITTIMING=apply the legacy
// timing is applied through netlink, as a bit rate and a sample point (the adapter's clock is
// not the legacy board's): the link is stopped, set and started again.
INT32 SocketCanBus::bit_timing(int channel, uint32_t bitrate, uint32_t sample_point) {
  if (!apply_bit_timing_) return 0;
  const std::string &name = ports_[channel - 1].name;
  auto refuse = [&](const std::string &why) {
    say(channel, "interface " + name + ": bit rate " + std::to_string(bitrate) + " not set: " + why);
    return TALVERO_SIM_E_BIT_TIMING;
  };
  can_bittiming now{};
  if (can_get_bittiming(name.c_str(), &now) != 0)
    return refuse("the interface has no bit timing (a virtual one?)");
  if (now.bitrate == bitrate && now.sample_point == sample_point) return 0;
  if (can_do_stop(name.c_str()) != 0) return refuse(std::string("cannot stop it: ") + std::strerror(errno));
  const bool set = can_set_bitrate_samplepoint(name.c_str(), bitrate, sample_point) == 0;
  const int why = errno;
  const bool started = can_do_start(name.c_str()) == 0;
  if (!set) return refuse(std::string("refused: ") + std::strerror(why));
  if (!started) return refuse(std::string("set, but it does not start again: ") + std::strerror(errno));
  return 0;
}

// The head of a broadcast manager message as the kernel lays it out: bcm_msg_head without its
// flexible array of frames, which standard C++ does not have.
struct BcmHead {
  uint32_t opcode = 0, flags = 0, count = 0;
  bcm_timeval ival1{}, ival2{};
  canid_t can_id = 0;
  uint32_t nframes = 0;
};
static_assert(sizeof(BcmHead) == offsetof(bcm_msg_head, frames) &&
                  offsetof(BcmHead, can_id) == offsetof(bcm_msg_head, can_id) &&
                  offsetof(BcmHead, ival2) == offsetof(bcm_msg_head, ival2),
              "BcmHead is laid out as bcm_msg_head");

// Writes a broadcast manager message: the head, then its one frame if it has one.
ssize_t bcm_write(int fd, const BcmHead &head, const can_frame &frame) {
  alignas(8) unsigned char buf[sizeof(BcmHead) + sizeof(can_frame)];
  std::memcpy(buf, &head, sizeof head);
  std::memcpy(buf + sizeof head, &frame, sizeof frame);
  return ::write(fd, buf, head.nframes ? sizeof buf : sizeof head);
}

bool SocketCanBus::run_cyclic(int channel, int object, const Frame &f, uint64_t period_us, USIGN32 count) {
  Port &p = ports_[channel - 1];
  if (p.raw < 0) return false;
  if (p.bcm < 0) {
    p.bcm = ::socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_BCM);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = p.ifindex;
    if (p.bcm < 0 || ::connect(p.bcm, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      say(channel, std::string("no broadcast manager (") + std::strerror(errno) +
               "): cyclic objects are sent while the application calls");
      if (p.bcm >= 0) ::close(p.bcm);
      p.bcm = -1;
      return false;
    }
  }
  BcmHead head;
  head.opcode = TX_SETUP;
  head.flags = SETTIMER | STARTTIMER;
  head.can_id = static_cast<canid_t>(object);  // the task's own number
  head.nframes = 1;
  const timeval period{static_cast<time_t>(period_us / 1000000u), static_cast<suseconds_t>(period_us % 1000000u)};
  if (count) {
    head.count = count;
    head.ival1 = {period.tv_sec, period.tv_usec};
  } else {
    head.ival2 = {period.tv_sec, period.tv_usec};
  }
  const can_frame frame = to_kernel(f);
  if (bcm_write(p.bcm, head, frame) <= 0) return false;
  p.cyclic.push_back({object, frame.can_id});
  return true;
}

void SocketCanBus::stop_cyclic(int channel, int object) {
  Port &p = ports_[channel - 1];
  for (size_t i = 0; i < p.cyclic.size(); ++i) {
    if (p.cyclic[i].object != object) continue;
    BcmHead head;
    head.opcode = TX_DELETE;
    head.can_id = static_cast<canid_t>(object);
    if (p.bcm >= 0 && bcm_write(p.bcm, head, can_frame{}) < 0)
      say(channel, std::string("a cyclic object could not be stopped: ") + std::strerror(errno));
    p.cyclic.erase(p.cyclic.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

}  // namespace

const char *library_name() { return "talvero-can"; }

INT32 make_bus(const Settings &settings, Bus::Sink &sink, std::unique_ptr<Bus> &out) {
  out = std::make_unique<SocketCanBus>(settings, sink);
  return 0;
}

}  // namespace sim
