// A named timed bus that several programs of the user share. The bus itself, with its rules
// (timed_bus.h), runs in a host process (bus_host.cpp) that the first program to name the bus
// starts and that leaves with the last one: a program that is killed or stopped holds no lock
// and no part of the bus, so the others go on. Each board talks to the host over the bus's
// socket (wire.h): what its channels send goes there, and what happened on the bus comes back,
// stamped by the machine's monotonic clock, which this end turns into the board's time.
//
// A board's FIFO level and bus state are kept here from what the host last told, so that asking
// for them waits for no answer.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "buses.h"
#include "bus_place.h"
#include "host_link.h"
#include "settings.h"
#include "talvero_standins.h"
#include "wire.h"

namespace talvero {
namespace {

using wire::Kind;
using wire::Message;

constexpr int kAnswerTimeoutMs = 2000;           // for the host's answer to a Hello or a Close

class SharedBus final : public Bus {
 public:
  using Waits = uint64_t (*)();
  SharedBus(Sink &sink, const BoardClock &clock, std::string name, int fd, const bool channels[2], Waits waits)
      : sink_(sink), clock_(clock), name_(std::move(name)), fd_(fd), both_(channels[0] && channels[1]),
        only_(channels[0] ? 1 : 2), waits_(waits) {}
  ~SharedBus() override { ::close(fd_); }

  uint64_t now_us() const override { return clock_.now_us(); }

  INT32 transmit(int from, const Frame &f, uint64_t time_us) override {
    Channel &c = at(from);
    if (c.state == TALVERO_BUS_OFF || level(c) >= TALVERO_TX_FIFO_SIZE) return TALVERO_E_BUS;
    if (say({Kind::Transmit, from, clock_.to_steady(time_us), f, c.seq + 1, 0, 0})) {
      ++c.seq;
      return 0;
    }
    return TALVERO_E_BUS;
  }
  // The host runs the cyclic objects in the bus's time, so that they keep their period whatever
  // this program does meanwhile (sleeping, stopped, busy).
  bool start_cyclic(int channel, int object, const Frame &f, uint64_t first_us, uint64_t period_us,
                    USIGN32 count, bool /*aligned*/) override {
    return say({Kind::Cyclic, channel, clock_.to_steady(first_us), f, static_cast<uint32_t>(object), count, period_us});
  }
  void update_cyclic(int channel, int object, const Frame &f) override {
    say({Kind::CyclicData, channel, 0, f, static_cast<uint32_t>(object), 0, 0});
  }
  void stop_cyclic(int channel, int object) override {
    say({Kind::CyclicStop, channel, 0, {}, static_cast<uint32_t>(object), 0, 0});
  }
  void replayed(int channel, const Frame &f, uint64_t due_us) override {
    say({Kind::Replayed, channel, clock_.to_steady(due_us), f, 0, 0, 0});
  }
  uint64_t replay_ahead_us() const override { return kReplayAheadUs; }
  INT32 bit_timing(int channel, const BitTiming &t) override {
    return say({Kind::Timing, channel, 0, {}, t.bitrate, 0, t.bit_ticks()}) ? 0 : TALVERO_E_BUS;
  }
  // A start or a reset happens at the time the board last brought the bus up to: the start's own
  // stamp, so that its faults run from it exactly.
  INT32 controller(int channel, bool run) override {
    return say({Kind::Controller, channel, clock_.to_steady(until_us_), {}, run ? 1u : 0u, 0, 0}) ? 0 : TALVERO_E_BUS;
  }
  INT32 start_state(int channel) override { return at(channel).state; }
  INT32 tx_level(int channel) override { return static_cast<INT32>(level(at(channel))); }
  void reset_tx(int channel) override { say({Kind::ResetTx, channel, clock_.to_steady(until_us_), {}, 0, 0, 0}); }
  // What the host sent, for either channel (one socket carries both). Asked for time only, it
  // reads only when a FIFO looks full: a board that only sends learns what left from the
  // acknowledgements, so that a sender that never reads goes on.
  bool bring(int channel, uint64_t now_us) override {
    if (channel == 0) until_us_ = std::max(until_us_, now_us);
    if (channel == 0 && level(channels_[0]) < TALVERO_TX_FIFO_SIZE && level(channels_[1]) < TALVERO_TX_FIFO_SIZE)
      return false;
    return drain();
  }
  // In virtual time the quantum a read that finds nothing waits is waited only by a loop that
  // reads the channel again without having waited meanwhile (its own sleep, say): a loop that
  // sleeps between its reads runs in the time it sleeps, a loop that never waits in quanta.
  bool idle_read(int channel) override {
    if (!waits_) return true;
    const uint64_t now = waits_();
    uint64_t &last = idle_waits_[channel - 1];
    if (now == last) return true;
    last = now;
    return false;
  }
  int wait_fds(pollfd *fds, int *channels, int most) override {
    if (most < 1) return 0;
    fds[0] = {fd_, POLLIN, 0};
    channels[0] = both_ ? 0 : only_;
    return 1;
  }

  // The host lets the channel's frames go out for up to a second, while it still hears, and
  // then answers.
  void close(int channel) override {
    if (!say({Kind::Close, channel, 0, {}, 0, 0, 0})) return;
    Channel &c = at(channel);
    c.closed = false;
    const uint64_t deadline = BoardClock::steady_us() + kAnswerTimeoutMs * 1000u;
    while (!c.closed && !gone_) {
      const uint64_t now = BoardClock::steady_us();
      if (now >= deadline) {
        complain("bus " + name_ + ": no answer from its host at the close of channel " + std::to_string(channel));
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>((deadline - now) / 1000 + 1)) > 0) drain();
    }
    c.state = TALVERO_BUS_ACTIVE;
  }

 private:
  struct Channel {
    uint32_t seq = 0, told_seq = 0, told_level = 0;
    INT32 state = TALVERO_BUS_ACTIVE;
    bool closed = false;
  };
  Channel &at(int channel) { return channels_[channel - 1]; }
  // The FIFO's level as the host last told it, with the frames sent since.
  static uint32_t level(const Channel &c) { return c.told_level + (c.seq - c.told_seq); }

  // A full socket means a host that does not read (stopped, say): the message waits up to
  // kAnswerTimeoutMs for room, and is refused after that rather than hanging the board.
  bool say(const Message &m) {
    if (gone_) return false;
    for (;;) {
      if (::send(fd_, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof m)) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        if (wall_poll(&p, 1, kAnswerTimeoutMs) > 0) continue;
        complain("bus " + name_ + ": its host takes nothing (stopped?): a message to it was dropped");
        return false;
      }
      lost_host(std::strerror(errno));
      return false;
    }
  }

  void lost_host(const char *why) {
    if (!gone_) complain("bus " + name_ + ": its host is gone (" + std::string(why) + ")");
    gone_ = true;
  }

  // Everything the host has sent so far, handed to the board: whether there was anything.
  bool drain() {
    bool any = false;
    Message batch[wire::kBatch];
    for (;;) {
      const ssize_t n = ::recv(fd_, batch, sizeof batch, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
      if (n <= 0) {
        lost_host(n == 0 ? "end of file" : std::strerror(errno));
        return any;
      }
      for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(Message); ++i) any |= handle(batch[i]);
    }
  }

  bool handle(const Message &m) {
    if (m.channel != 1 && m.channel != 2) return false;
    Channel &c = at(m.channel);
    const uint64_t t = clock_.from_steady(m.time_us);
    switch (m.kind) {
      case Kind::Arrived:
        for (int ch = 1; ch <= 2; ++ch)
          if (m.a & (1u << (ch - 1))) sink_.arrived(ch, m.frame, t);
        return true;
      case Kind::Sent:
        c.told_level = m.a, c.told_seq = m.b;
        sink_.sent(m.channel, m.frame, t);
        return true;
      case Kind::Level:
        c.told_level = m.a, c.told_seq = m.b;
        return false;
      case Kind::Lost: sink_.lost(m.channel, m.a); return true;
      case Kind::State:
        c.state = static_cast<INT32>(m.a);
        sink_.bus_state(m.channel, c.state, static_cast<INT32>(m.b), t);
        return true;
      case Kind::Closed:  // the host took all that was sent before the Close, and dropped the rest
        c.closed = true;
        c.told_level = 0, c.told_seq = c.seq;
        if (m.a)
          complain("channel " + std::to_string(m.channel) + ": " + std::to_string(m.a) +
                   " frames not yet sent were dropped at the close");
        return false;
      default: return false;
    }
  }

  Sink &sink_;
  BoardClock clock_;
  std::string name_;
  int fd_;
  bool both_;
  int only_;
  bool gone_ = false;
  uint64_t until_us_ = 0;  // the board's time the bus was last brought up to
  Channel channels_[2];
  Waits waits_;  // virtual time with the quantum: the waits the thread has made
  uint64_t idle_waits_[2] = {UINT64_MAX, UINT64_MAX};
};

// Why the host refused this board, said.
void refused(const std::string &name, const Message &hello, const Message &answer) {
  switch (static_cast<wire::Refusal>(answer.channel)) {
    case wire::Refusal::Bitrate:
      complain("bus " + name + " runs at " + std::to_string(answer.c) + " bit/s, not at the " +
               std::to_string(hello.c) + " that TALVERO_SIM_BITRATE asks");
      break;
    case wire::Refusal::Nodes:
      complain("bus " + name + (hello.frame.len == 2 ? " has other nodes that acknowledge" : " has no other nodes") +
               ", not what TALVERO_SIM_NODES asks here");
      break;
    case wire::Refusal::Mode:
      complain("bus " + name + (hello.frame.id ? " runs in real time, not in the virtual time asked here"
                                               : " runs in virtual time: join it with talvero-sim --virtual-time"));
      break;
    case wire::Refusal::Full: complain("bus " + name + " has as many nodes as it takes"); break;
    default: complain("bus " + name + ": its host refused this board"); break;
  }
}

}  // namespace

INT32 make_shared_bus(Bus::Sink &sink, const BoardClock &clock, const std::string &name, const bool channels[2],
                      const TimedBusSettings &settings, std::unique_ptr<Bus> &out) {
  // In virtual time the program's clock is the bus's (virtual_time.cpp, loaded by the launcher):
  // it is told which socket is the board's, so that a wait on it holds time while the host has
  // told the board something it has not read.
  using Watch = void (*)(int);
  Watch watch = nullptr;
  SharedBus::Waits waits = nullptr;
  if (settings.virtual_time) {
    watch = reinterpret_cast<Watch>(::dlsym(RTLD_DEFAULT, "talvero_virtual_time_watch"));
    if (setting("TALVERO_SIM_QUANTUM"))
      waits = reinterpret_cast<SharedBus::Waits>(::dlsym(RTLD_DEFAULT, "talvero_virtual_time_waits"));
    if (!watch) {
      complain("bus " + name + ": virtual time needs the program's clock to follow the bus: run it with "
               "talvero-sim --virtual-time");
      return TALVERO_E_ARG;
    }
  }
  Message hello{Kind::Hello, (channels[0] ? 1 : 0) | (channels[1] ? 2 : 0), 0, {}, wire::kMagic, wire::kVersion,
                settings.bitrate};
  hello.frame.len = settings.alone_set ? (settings.alone ? 2 : 1) : 0;
  hello.frame.id = settings.virtual_time ? 1 : 0;
  Message answer{};
  int fd = -1;
  if (const INT32 r = reach_host(name, hello, answer, fd); r != 0) return r;
  if (answer.kind == Kind::Refused) {
    refused(name, hello, answer);
    return TALVERO_E_ARG;
  }
  // The faults of the channels on this bus, before anything else: they run from the board's
  // first start.
  for (const Fault &f : settings.faults) {
    const Message m{Kind::Fault, f.channel, 0, {}, static_cast<uint32_t>(f.kind), f.count, f.at_us};
    if (channels[f.channel - 1] && ::send(fd, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) {
      complain("bus " + name + ": its host is gone (" + std::strerror(errno) + ")");
      ::close(fd);
      return TALVERO_E_ARG;
    }
  }
  if (watch) watch(fd);
  out = std::make_unique<SharedBus>(sink, clock, name, fd, channels, waits);
  return 0;
}

}  // namespace talvero
