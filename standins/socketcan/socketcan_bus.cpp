// The board model on Linux SocketCAN: each channel is a CAN network interface (can0, vcan0, a
// vxcan end...), both may be the same one. Per channel a raw socket, non-blocking, read in
// batches with recvmmsg; the kernel's receive stamps; the kernel's echo of a sent frame as its
// acknowledgement; error frames as bus-state changes; the kernel's drop counter as lost
// frames; acceptance filters in the kernel where they say the same; cyclic objects sent on
// their schedule by the transmit FIFO's thread (transmit_fifo.h).

#include <net/if.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/net_tstamp.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bus.h"
#include "kernel_frames.h"
#include "link.h"
#include "settings.h"
#include "socketcan_settings.h"
#include "talvero_standins.h"
#include "transmit_fifo.h"

namespace talvero::socketcan {
namespace {

constexpr unsigned kBatch = 64;  // frames a receive system call takes at most

uint64_t micros(const timespec &ts) {
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The kernel's receive stamps are of the real-time clock: so is the board's.
uint64_t realtime_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return micros(ts);
}

// Sets an option the channel relies on: empty, or a line naming it and why it was refused.
template <typename T>
std::string set_option(int fd, int level, int option, const char *name, const T *value, size_t size = sizeof(T)) {
  if (::setsockopt(fd, level, option, value, static_cast<socklen_t>(size)) == 0) return {};
  return std::string("socket option ") + name + " refused: " + std::strerror(errno);
}

class SocketCanBus final : public Bus {
 public:
  SocketCanBus(const Settings &settings, Sink &sink)
      : sink_(sink), apply_bit_timing_(settings.apply_bit_timing), rcvbuf_(settings.receive_buffer) {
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
  // A replayed frame arrives beside the bus's, at once: the kernel's bus has no time to give it.
  void replayed(int channel, const Frame &f, uint64_t due_us) override { sink_.arrived(channel, f, due_us); }
  // Frames wait in the channel's socket until the FIFO has room, as in a board's driver.
  bool buffers_arrivals() const override { return true; }
  // The kernel's bus keeps no time of ours: only a channel's socket has anything to bring.
  bool bring(int channel, uint64_t /*now_us*/) override { return channel != 0 && poll(channel); }
  int wait_fds(pollfd *fds, int *channels, int most) override;
  INT32 configure(int channel, const Reception &r) override;
  INT32 bit_timing(int channel, const BitTiming &t) override;
  INT32 controller(int channel, bool run) override;
  bool start_cyclic(int channel, int object, const Frame &f, uint64_t first_us, uint64_t period_us,
                    USIGN32 count, bool aligned) override;
  void update_cyclic(int channel, int object, const Frame &f) override;
  void stop_cyclic(int channel, int object) override;

  uint64_t now_us() const override { return realtime_us(); }
  INT32 tx_level(int channel) override { return static_cast<INT32>(tx_.level(channel)); }
  void reset_tx(int channel) override { tx_.drop(channel); }

 private:
  // What the channel's socket holds: whether it brought anything.
  bool poll(int channel);
  struct Port {
    std::string name;
    int ifindex = 0;
    int raw = -1;
    bool echo = true;       // the interface echoes sent frames (vxcan does not)
    bool down = false;      // the interface went down; reported once
    bool tx_ack = false;
    bool error_frames = false;  // the application asked for them (bus-state events)
    bool inexact_said = false;  // that the controller's clock cannot make the timing exactly
    bool stopped = false;       // its link is down because the controller is not started
    Reception reception;        // as last configured, to configure a reopened socket alike
    bool count_lost = false;    // went down: once its echoes are read, what is left was lost
    uint32_t drops = 0;     // the kernel's drop counter, last seen
    uint64_t can_fd = 0;    // CAN FD frames skipped
    size_t few = 0;         // half the frames its receive buffer holds, at the least
  };

  // A message about a channel, with its number first.
  static void say(int channel, const std::string &what) {
    complain("channel " + std::to_string(channel) + ": " + what);
  }
  INT32 fail(int channel, const std::string &why) {
    say(channel, "interface " + ports_[channel - 1].name + ": " + why);
    close(channel);
    return TALVERO_E_INTERFACE;
  }
  void receive(int channel, const mmsghdr &m);
  void acknowledge(int channel, uint64_t until_us);
  void count_drops(int channel, uint32_t drops);
  void went_down(int channel, const char *how = "is down");
  void check_up(int channel);
  // The socket of a channel, set up on its interface: empty, or why not.
  std::string open_socket(int channel);
  void reopen(int channel);

  bool receive_buffer(int channel);

  Sink &sink_;
  TransmitFifo tx_{realtime_us};
  bool apply_bit_timing_;
  uint32_t rcvbuf_;  // bytes asked for each socket's receive buffer, or 0 for the default
  Port ports_[2];
  // The receive batch, set up once; recvmmsg changes only the lengths and flags.
  canfd_frame frames_[kBatch];
  iovec iov_[kBatch];
  mmsghdr msgs_[kBatch];
  alignas(cmsghdr) char control_[kBatch][CMSG_SPACE(3 * sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t))];
};

INT32 SocketCanBus::open(int channel) {
  Port &p = ports_[channel - 1];
  p.ifindex = static_cast<int>(if_nametoindex(p.name.c_str()));
  if (p.ifindex == 0) return fail(channel, "does not exist (TALVERO_CAN" + std::to_string(channel) + " names it)");
  if (const std::string why = open_socket(channel); !why.empty()) return fail(channel, why);
  tx_.attach(channel, p.raw, p.echo, p.name);
  return 0;
}

std::string SocketCanBus::open_socket(int channel) {
  Port &p = ports_[channel - 1];
  p.raw = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
  if (p.raw < 0) return std::string("no CAN raw socket: ") + std::strerror(errno);
  Interface what;
  if (!inspect(p.raw, p.name, what)) return std::string("cannot be asked: ") + std::strerror(errno);
  if (!what.can) return "is not a CAN interface";
  // With the legacy timing applied, the channel runs the link itself: it may be down now.
  if (!what.up && !apply_bit_timing_) return "is down (ip link set " + p.name + " up)";
  p.echo = what.echo;
  p.stopped = !what.up;
  // Stamps: the adapter's where it has them (drivers keep them on the real-time clock's
  // scale), else the kernel's at reception.
  const int one = 1, stamps = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                              SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
  for (const std::string &refused :
       {set_option(p.raw, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, "CAN_RAW_FD_FRAMES", &one),  // to count them
        set_option(p.raw, SOL_SOCKET, SO_TIMESTAMPING, "SO_TIMESTAMPING", &stamps),
        set_option(p.raw, SOL_SOCKET, SO_RXQ_OVFL, "SO_RXQ_OVFL", &one)})
    if (!refused.empty()) return refused;
  if (rcvbuf_ && !receive_buffer(channel)) return std::string("socket option SO_RCVBUF refused: ") + std::strerror(errno);
  // A received frame costs the buffer well under 2 KiB (the kernel books about 1 KiB).
  int buffer = 0;
  socklen_t size = sizeof buffer;
  p.few = ::getsockopt(p.raw, SOL_SOCKET, SO_RCVBUF, &buffer, &size) == 0 ? static_cast<size_t>(buffer) / 2048 / 2 : 0;
  p.few = std::min<size_t>(p.few, kBatch);
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = p.ifindex;
  if (::bind(p.raw, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    return std::string("cannot be bound: ") + std::strerror(errno);
  return {};
}

// The interface was removed and one of its name is back: the channel's socket opened on it
// again, configured as before; what waits in the FIFO and the cyclic objects go there.
void SocketCanBus::reopen(int channel) {
  Port &p = ports_[channel - 1];
  const int old = p.raw;
  p.ifindex = static_cast<int>(if_nametoindex(p.name.c_str()));
  if (const std::string why = open_socket(channel); !why.empty()) {
    if (p.raw >= 0) ::close(p.raw);
    p.raw = old;
    return;  // asked again at the next poll
  }
  tx_.replace_fd(channel, p.raw);
  if (old >= 0) ::close(old);
  p.down = false;
  if (configure(channel, p.reception) != 0) return;
  say(channel, "interface " + p.name + " is back: the channel is open on it again");
  sink_.bus_state(channel, TALVERO_BUS_ACTIVE, 0, now_us());
}

// TALVERO_CAN_RCVBUF: SO_RCVBUFFORCE where the process may (CAP_NET_ADMIN), else SO_RCVBUF
// within the system's limit (net.core.rmem_max); a warning when the kernel gave less. The
// kernel books twice what is asked, for its own overhead, and reports that.
bool SocketCanBus::receive_buffer(int channel) {
  Port &p = ports_[channel - 1];
  const int want = static_cast<int>(rcvbuf_);
  if (::setsockopt(p.raw, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0 &&
      ::setsockopt(p.raw, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0)
    return false;
  int got = 0;
  socklen_t size = sizeof got;
  if (::getsockopt(p.raw, SOL_SOCKET, SO_RCVBUF, &got, &size) == 0 && got / 2 < want)
    say(channel, "TALVERO_CAN_RCVBUF: asked for " + std::to_string(want) + " bytes, the kernel gave " +
                     std::to_string(got / 2) + " (raise net.core.rmem_max, or run with CAP_NET_ADMIN)");
  return true;
}

void SocketCanBus::close(int channel) {
  Port &p = ports_[channel - 1];
  if (p.can_fd) say(channel, "skipped " + std::to_string(p.can_fd) + " CAN FD frames");
  // What waits to be sent gets a second to go out; the rest is dropped with the channel.
  if (p.raw >= 0) tx_.flush(channel, std::chrono::seconds(1));
  if (const size_t left = tx_.attach(channel, -1, true))
    say(channel, std::to_string(left) + " frames not yet sent were dropped at the close");
  if (p.raw >= 0) ::close(p.raw);
  p.ifindex = 0, p.raw = -1, p.echo = true, p.down = false, p.tx_ack = false, p.error_frames = false;
  p.inexact_said = p.stopped = p.count_lost = false;
  p.drops = 0, p.can_fd = 0;
}

// The acknowledgement of a frame sent where nothing echoes it is made at its hand-over and
// held until the frames that arrived before it are read, so that the channel's events stay
// in time order.
INT32 SocketCanBus::transmit(int from, const Frame &f, uint64_t /*time_us*/) {
  // A send asks no socket; where the interface was down it asks whether it is back.
  if (ports_[from - 1].down) check_up(from);
  switch (tx_.send(from, to_kernel(f))) {
    case TransmitFifo::Sent::kNow:
    case TransmitFifo::Sent::kQueued: return 0;
    case TransmitFifo::Sent::kDown: went_down(from); return TALVERO_E_BUS;
    case TransmitFifo::Sent::kFull:
    case TransmitFifo::Sent::kRefused: break;
  }
  return TALVERO_E_BUS;
}

// The held acknowledgements stamped no later than until_us.
void SocketCanBus::acknowledge(int channel, uint64_t until_us) {
  for (const TransmitFifo::Ack &a : tx_.take_acks(channel, until_us)) sink_.sent(channel, a.frame, a.time_us);
}

void SocketCanBus::went_down(int channel, const char *how) {
  Port &p = ports_[channel - 1];
  if (p.down) return;
  p.down = true;
  tx_.set_down(channel, true);
  if (p.stopped) return;  // taken down with the controller: nothing to tell
  p.count_lost = true;
  say(channel, "interface " + p.name + " " + how);
  sink_.bus_state(channel, TALVERO_BUS_OFF, 0, now_us());
}

// While down, asks the interface at each poll: back up is error active again. An interface
// removed and added again is a new one under the old name: the channel reopens on it.
void SocketCanBus::check_up(int channel) {
  Port &p = ports_[channel - 1];
  const int index = static_cast<int>(if_nametoindex(p.name.c_str()));
  if (index == 0 || !running(p.raw, p.name)) return;
  if (index != p.ifindex) return reopen(channel);
  p.down = false;
  tx_.set_down(channel, false);
  sink_.bus_state(channel, TALVERO_BUS_ACTIVE, 0, now_us());
}

// Takes no more from a socket than its channel can hold: the rest waits in the kernel, where
// a flood overflows the socket buffer and the kernel counts the loss.
bool SocketCanBus::poll(int ch) {
  Port &p = ports_[ch - 1];
  if (p.raw < 0) return false;
  if (tx_.found_down(ch)) went_down(ch, if_nametoindex(p.name.c_str()) == 0 ? "was removed" : "is down");
  if (p.down) check_up(ch);
  const size_t held = tx_.acks(ch);
  bool received = held > 0, drained = false;
  size_t taken = 0;  // frames read off the socket
  for (;;) {
    const size_t room = sink_.room(ch);
    const unsigned want = static_cast<unsigned>(std::min<size_t>(kBatch, room > held ? room - held : 0));
    if (want == 0) break;
    for (unsigned i = 0; i < want; ++i) {
      msgs_[i].msg_hdr.msg_controllen = sizeof control_[i];
      msgs_[i].msg_hdr.msg_flags = 0;
      msgs_[i].msg_hdr.msg_namelen = 0;
    }
    const int n = ::recvmmsg(p.raw, msgs_, want, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == ENETDOWN) went_down(ch);
      if (errno == ENODEV) went_down(ch, "was removed");
      drained = errno == EAGAIN || errno == EWOULDBLOCK;
      break;
    }
    received = received || n > 0;
    taken += static_cast<size_t>(n);
    for (int i = 0; i < n; ++i) receive(ch, msgs_[i]);
    if (static_cast<unsigned>(n) < want) {
      drained = true;
      break;
    }
  }
  // Frames dropped after the last one queued show on no frame: ask the socket. The socket drops
  // only while its queue is full, so a read that emptied it of fewer frames than half what it
  // holds needs not ask; nor one that found nothing, unless frames wait for their echo (the
  // drops may have been echoes).
  if ((received && (!drained || taken >= p.few)) || (drained && tx_.awaits_echoes(ch))) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof info;
    if (::getsockopt(p.raw, SOL_SOCKET, SO_MEMINFO, info, &size) == 0 &&
        size > SK_MEMINFO_DROPS * sizeof(uint32_t))
      count_drops(ch, info[SK_MEMINFO_DROPS]);
  }
  if (drained) {
    // Whatever arrives from now on is stamped later than the acknowledgements still held.
    acknowledge(ch, UINT64_MAX);
    tx_.drained(ch);
  }
  // Every echo of the frames that left before the interface went down is read: the frames
  // still without one were in its queue and went with it.
  if (drained && p.count_lost) {
    p.count_lost = false;
    if (const size_t lost = tx_.lose_in_flight(ch))
      say(ch, std::to_string(lost) + " frames in the queue of interface " + p.name + " were lost when it went down");
  }
  return received;
}

// Both channels' sockets: a frame, an echo, an error frame or the interface going down (an
// error on the socket) ends the wait. Acknowledgements held for a channel are there already.
int SocketCanBus::wait_fds(pollfd *fds, int *channels, int most) {
  int n = 0;
  if (tx_.acks(1) || tx_.acks(2)) return -1;
  for (int ch = 1; ch <= 2; ++ch)
    if (ports_[ch - 1].raw >= 0 && n < most) channels[n] = ch, fds[n++] = {ports_[ch - 1].raw, POLLIN, 0};
  if (n < most) channels[n] = 0, fds[n++] = {tx_.ack_fd(), POLLIN, 0};  // an acknowledgement made meanwhile
  return n;
}

// The kernel's drop counter is cumulative and unsigned; only its rises are new losses.
void SocketCanBus::count_drops(int channel, uint32_t drops) {
  Port &p = ports_[channel - 1];
  const uint32_t rise = drops - p.drops;
  if (rise == 0 || rise > 0x80000000u) return;
  p.drops = drops;
  tx_.dropped(channel, rise);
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
  if (!p.echo && tx_.acks(channel)) acknowledge(channel, t);
  const auto index = static_cast<size_t>(&m - msgs_);
  if (m.msg_len == CANFD_MTU) {
    ++p.can_fd;
    return;
  }
  if (m.msg_len != CAN_MTU) return;
  can_frame cf;
  std::memcpy(&cf, &frames_[index], sizeof cf);
  if (cf.can_id & CAN_ERR_FLAG) {
    // A controller's receive overrun lost at least one frame: counted, whether or not the
    // application asked for error frames.
    if (reports_overflow(cf)) sink_.lost(channel, 1);
    if (!p.error_frames) return;
    const INT32 state = state_of(cf);
    sink_.bus_state(channel, state < 0 ? TALVERO_BUS_ACTIVE : state,
                    static_cast<INT32>(cf.can_id & CAN_ERR_MASK), t);
    return;
  }
  const Frame f = from_kernel(cf);
  if (m.msg_hdr.msg_flags & MSG_CONFIRM) {
    tx_.echoed(channel, cf);
    return sink_.sent(channel, f, t);
  }
  sink_.arrived(channel, f, t);
}

// Kernel filters only where they cannot hide an acknowledgement: they filter a socket's own
// echo too, so with acknowledgements on the model filters alone.
INT32 SocketCanBus::configure(int channel, const Reception &r) {
  Port &p = ports_[channel - 1];
  if (p.raw < 0) return 0;
  p.reception = r;
  p.tx_ack = r.tx_ack;
  p.error_frames = r.error_frames;
  const int own = r.tx_ack && p.echo ? 1 : 0;
  tx_.configure(channel, r.tx_ack, own == 1);
  const can_filter all{0, 0};
  const std::vector<can_filter> filters = r.tx_ack ? std::vector<can_filter>{all} : kernel_filters(r);
  // Controller problems always: they tell of frames lost in the controller.
  const can_err_mask_t errors = r.error_frames ? CAN_ERR_MASK : CAN_ERR_CRTL;
  for (const std::string &refused :
       {set_option(p.raw, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, "CAN_RAW_RECV_OWN_MSGS", &own),
        set_option(p.raw, SOL_CAN_RAW, CAN_RAW_FILTER, "CAN_RAW_FILTER", filters.data(),
                   filters.size() * sizeof(can_filter)),
        set_option(p.raw, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, "CAN_RAW_ERR_FILTER", &errors)})
    if (!refused.empty()) {
      say(channel, "interface " + p.name + ": " + refused);
      return TALVERO_E_INTERFACE;
    }
  return 0;
}

// By default the interface keeps the bit timing it was set up with, as SocketCAN users set it
// (ip link set can0 type can bitrate 500000). With TALVERO_CAN_BITTIMING=apply the channel runs
// the controller as the board does: initialize_chip writes the legacy registers, scaled to the
// controller's clock, through netlink (the link taken down for it), start_chip brings the link
// up and reset_chip takes it down.
INT32 SocketCanBus::bit_timing(int channel, const BitTiming &t) {
  if (!apply_bit_timing_) return 0;
  Port &p = ports_[channel - 1];
  auto refuse = [&](const std::string &why) {
    say(channel, "interface " + p.name + ": bit rate " + std::to_string(t.bitrate) + " not set: " + why);
    return TALVERO_E_BIT_TIMING;
  };
  const uint32_t clock = controller_clock(p.name);
  if (clock == 0) return refuse("the interface has no bit timing (a virtual one?)");
  const ControllerTiming c = controller_timing(t, clock);
  if (!c.exact && !p.inexact_said) {
    p.inexact_said = true;
    const uint32_t quanta = 1 + t.tseg1 + t.tseg2;
    say(channel, "interface " + p.name + ": the controller's " + std::to_string(clock) +
                     " Hz clock cannot make the legacy timing exactly; prescaler " + std::to_string(c.bt.brp) +
                     " makes " + std::to_string(clock / (c.bt.brp * quanta)) + " bit/s for " +
                     std::to_string(t.bitrate));
  }
  Interface what;
  if (inspect(p.raw, p.name, what) && what.up)
    if (const std::string why = set_link(p.name, false); !why.empty()) return refuse(why);
  if (const std::string why = set_bit_timing(p.name, c.bt, t.triple); !why.empty()) return refuse(why);
  return 0;
}

INT32 SocketCanBus::controller(int channel, bool run) {
  if (!apply_bit_timing_) return 0;
  Port &p = ports_[channel - 1];
  Interface what;
  if (controller_clock(p.name) == 0) return 0;
  p.stopped = !run;
  if (inspect(p.raw, p.name, what) && what.up == run) return 0;
  const std::string why = set_link(p.name, run);
  if (why.empty()) return 0;
  say(channel, "interface " + p.name + ": " + why);
  return TALVERO_E_INTERFACE;
}

// The kernel's socket has no bus time: the first frame goes at once, or at the time the
// application aligned it to (the board's clock is the real-time one).
bool SocketCanBus::start_cyclic(int channel, int object, const Frame &f, uint64_t first_us, uint64_t period_us,
                                USIGN32 count, bool aligned) {
  if (ports_[channel - 1].raw < 0) return false;
  const uint64_t now = realtime_us();
  const auto wait = std::chrono::microseconds(aligned && first_us > now ? first_us - now : 0);
  tx_.start_cyclic(channel, object, to_kernel(f), wait, period_us, count);
  return true;
}

void SocketCanBus::update_cyclic(int channel, int object, const Frame &f) {
  tx_.update_cyclic(channel, object, to_kernel(f));
}

void SocketCanBus::stop_cyclic(int channel, int object) { tx_.stop_cyclic(channel, object); }

INT32 make(Bus::Sink &sink, std::unique_ptr<Bus> &out) {
  Settings settings;
  if (const INT32 r = Settings::from_environment(settings); r != 0) return r;
  out = std::make_unique<SocketCanBus>(settings, sink);
  return 0;
}

}  // namespace
}  // namespace talvero::socketcan

namespace talvero {
const Transport kTransport{"talvero-can", socketcan::make};
}  // namespace talvero
