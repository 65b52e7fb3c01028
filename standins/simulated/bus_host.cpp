// talvero-bus-host SOCKET: the host of one named timed bus (shared_bus.cpp starts it). It runs
// the bus's rules (timed_bus.h) in real time, on the machine's monotonic clock, for the nodes of
// every board that joins over the socket, and tells each board what reached its channels.
//
// It never waits for a board: what a board does not read piles up in its socket and then in a
// bounded queue here, and past that its channels' arrivals are dropped and counted (the board
// reports them as its receive FIFO's overrun), and its acknowledgements are dropped, its FIFO's
// level told again instead. A board that is stopped so holds no one back; one
// that dies is seen at its socket's end of file, and its nodes leave the bus. The host leaves
// with the last board, after taking its socket away; a board that connected just then sees the
// end of file and starts a new host.
//
// In virtual time (the first peer says which) the bus's time is the host's own: it moves on only
// while every program that follows it (a clock, virtual_time.cpp: one connection a process)
// waits, and has read what the host told its board, and then goes straight to the next thing
// due: a frame's end, a cyclic frame, the end of a program's wait. Frames due at a time are told
// first and waits that end then after, once the programs have read them: so every stamp follows
// from the programs and their inputs alone. A program that holds time for long is named to the
// others.
//
// Started with its readiness pipe on descriptor 3: it writes "ready" once it listens, "busy" if
// another host holds the bus's lock, else why it cannot run.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_place.h"
#include "buses.h"
#include "timed_bus.h"
#include "wire.h"

namespace talvero {
namespace {

using wire::Kind;
using wire::Message;

constexpr size_t kQueue = 4096;           // messages kept for a board that does not read
constexpr int kMostNodes = 256;
constexpr uint64_t kCloseUs = 1000000;    // a closing channel's frames get this long to go out
constexpr uint64_t kFirstBoardUs = 10000000;  // a host that no board joins leaves after this
// What happened on the bus goes out at once when nothing went out for this long, else it is
// gathered until then: on a busy bus each board gets a packet of many messages every
// kGatherUs rather than one per frame, which is what a host's CPU goes into, and a frame after
// a pause reaches the boards at once. Stamps are the bus's either way.
constexpr uint64_t kGatherUs = 1000;
constexpr uint64_t kHeldUs = 5000000;  // wall time without progress before the holder is named

uint64_t wall_us() { return BoardClock::steady_us(); }

void say(const std::string &what) {
  if (::write(3, what.data(), what.size()) < 0) {}  // the starter is gone: nothing to tell
}

// A peer: a board, or in virtual time a program's clock.
struct Board {
  Board(int descriptor, int number, pid_t process) : fd(descriptor), id(number), pid(process) {}
  int fd;
  int id;
  pid_t pid;
  bool welcomed = false, leaving = false;
  bool blocked = false;  // its socket was full: nothing more goes until it has room
  int node[2] = {0, 0};
  uint32_t taken[2] = {0, 0};  // the last sequence number of each channel's transmits
  uint32_t lost[2] = {0, 0};
  bool stale[2] = {false, false};  // acknowledgements dropped: the level is to be told again
  uint64_t closing[2] = {0, 0};  // when a closing channel's time is up, or 0
  std::deque<Message> out;
  // A program's clock: whether it waits (told by its last Idle, since the last Time that ended
  // a wait of its: woke), its earliest wait's end, whether a waiting thread watches its board.
  bool clock = false, idle = false, watch = false;
  uint64_t deadline = UINT64_MAX;
  uint32_t woke = 0;
  // A board: what it has not read of what the host sent, as the host's step began.
  bool unread = false;
};

class Host final : private TimedBus::Events {
 public:
  Host(int listener, std::string path, std::atomic<uint64_t> *time_page)
      : listener_(listener), path_(std::move(path)), page_(time_page) {}

  int run() {
    const uint64_t started = wall_us();
    std::vector<pollfd> fds;
    for (bool again = false;;) {
      // For kGatherUs after something went out, the host neither reads the boards nor sends
      // them anything: it wakes at the end of that time, reads what they said (each message
      // keeps its own time), runs the bus and sends what gathered. So a busy bus costs it a
      // few wake-ups each kGatherUs, whatever its frames and its boards' sends. In virtual time
      // nothing runs while the host gathers: it answers at once.
      const uint64_t now = wall_us(), gathered = flushed_ + kGatherUs;
      const bool gathering = !virtual_ && now < gathered;
      fds.assign(1, {listener_, POLLIN, 0});
      bool pending = again;
      for (const auto &b : boards_) {
        fds.push_back({b->fd, static_cast<short>((gathering ? 0 : POLLIN) | (b->blocked ? POLLOUT : 0)), 0});
        pending = pending || (!b->out.empty() && !b->blocked);
      }
      uint64_t wake = gathering ? gathered : pending ? now : UINT64_MAX;
      if (!virtual_) {
        if (bus_ && !pending && !gathering) wake = bus_->next_due_us();
        wake = std::min(wake, first_closing());
      } else if (holding_) {
        wake = std::min(wake, now + 1000000);  // to name a program that holds time
      }
      if (boards_.empty()) wake = std::min(wake, started + kFirstBoardUs);
      const uint64_t span = wake > now ? std::min<uint64_t>(wake - now, 1000000) : 0;
      const timespec ts{static_cast<time_t>(span / 1000000), static_cast<long>(span % 1000000) * 1000};
      if (::ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) return 1;
      if (fds[0].revents & POLLIN) accept_boards();
      bool hung = false;  // a board gone: reported even while the host does not read
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLOUT) boards_[i - 1]->blocked = false;
        hung = hung || (fds[i].revents & (POLLHUP | POLLERR));
      }
      // The bus runs only after what the boards said is read: a frame sent a moment before the
      // host heard of it still starts at its send time if the bus was free then.
      if (gathering && !hung) continue;
      // In virtual time: what each board has left unread is taken before the clocks are read,
      // and the clocks before the boards, every one of them whatever the poll said (what came
      // since it returned counts too). A program reads its board after it says it woke, and
      // sends to its board before it says it waits: so nothing it did is missed.
      if (virtual_)
        for (const auto &b : boards_) b->unread = !b->clock && unread(*b);
      for (const bool clocks : {true, false})
        for (size_t i = 1; i < fds.size(); ++i)
          if (boards_[i - 1]->clock == clocks && (virtual_ || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))))
            read_board(*boards_[i - 1]);
      run_bus();
      close_channels();
      again = virtual_ && step();
      bool sent = false;
      for (const auto &b : boards_) sent = flush(*b) || sent;
      if (sent) flushed_ = wall_us();
      std::erase_if(boards_, [&](const std::unique_ptr<Board> &b) {
        if (b->leaving) drop(*b);
        return b->leaving;
      });
      if (boards_.empty() && (seen_ || wall_us() >= started + kFirstBoardUs)) {
        // The socket first, so that no board connects to a host that is leaving.
        ::unlink(path_.c_str());
        return 0;
      }
    }
  }

 private:
  // The bus's time: the steady clock's, or in virtual time the host's own.
  uint64_t now() const { return virtual_ ? now_ : wall_us(); }
  void run_bus() {
    if (bus_) bus_->run_until(now());
  }

  // When the first closing channel's time is up, else UINT64_MAX.
  uint64_t first_closing() const {
    uint64_t first = UINT64_MAX;
    for (const auto &b : boards_)
      for (const uint64_t c : b->closing)
        if (c) first = std::min(first, c);
    return first;
  }

  // Whether the board has left unread anything the host sent it.
  static bool unread(const Board &b) {
    int queued = 0;
    return ::ioctl(b.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
  }
  // A program's clock that waits, with nothing of its board's unread that it watches for.
  bool waits(const Board &p) const {
    if (!p.idle) return false;
    if (p.watch)
      for (const auto &b : boards_)
        if (!b->clock && b->pid == p.pid && (b->unread || !b->out.empty())) return false;
    return true;
  }

  // Virtual time: once every program waits, the next step: the waits that end now end, or the
  // time moves to the next thing due. Whether it took one.
  bool step() {
    bool any = false;
    const Board *holder = nullptr;
    for (const auto &p : boards_)
      if (p->clock && !p->leaving) {
        any = true;
        if (!holder && !waits(*p)) holder = p.get();
      }
    holding_ = any && holder;
    if (!any || (!started_ && joined_ < needed_)) return false;
    if (holder) {
      name_holder(*holder);
      return false;
    }
    started_ = true;
    progress_ = wall_us();
    uint64_t deadline = UINT64_MAX;
    for (const auto &p : boards_)
      if (p->clock && !p->leaving) deadline = std::min(deadline, p->deadline);
    if (deadline <= now_) {
      tell_time(now_);
      return true;
    }
    // A step of the bus due now that it could not take waits for time to move on.
    uint64_t due = bus_ ? bus_->next_due_us() : UINT64_MAX;
    if (due <= now_) due = UINT64_MAX;
    const uint64_t next = std::min({deadline, due, first_closing()});
    if (next == UINT64_MAX) return false;  // nothing will happen: time stands
    now_ = std::max(now_, next);
    page_->store(now_, std::memory_order_release);
    run_bus();
    close_channels();
    // What the bus did now is read before the waits that end now end: those end at the next
    // step, once the programs that watch their boards have read it.
    bool told = false;
    for (const auto &b : boards_) told = told || (!b->clock && !b->out.empty());
    if (!told) tell_time(now_);
    return true;
  }

  // Tells each program whose earliest wait ends by `ended` that its waits ending then are over.
  // The time itself each reads from the time page. A program that has not read the last Time
  // needs only the latest.
  void tell_time(uint64_t ended) {
    ++told_;
    for (const auto &p : boards_) {
      if (!p->clock || p->leaving || !p->idle || p->deadline > ended) continue;
      p->idle = false, p->woke = told_;
      const Message m{Kind::Time, 0, now_, {}, told_, 1, ended};
      if (!p->out.empty() && p->out.back().kind == Kind::Time) {
        const uint32_t earlier = p->out.back().b;
        p->out.back() = m;
        p->out.back().b |= earlier;
      } else {
        p->out.push_back(m);
      }
    }
  }

  // A program holds time: after kHeldUs of wall time without progress every program is told
  // which one (the holder too: its own thread of the clock says so), and again each kHeldUs while
  // it lasts.
  void name_holder(const Board &holder) {
    const uint64_t wall = wall_us();
    if (wall < progress_ + held_us_ || wall < named_ + held_us_) return;
    named_ = wall;
    const uint32_t seconds = static_cast<uint32_t>((wall - progress_) / 1000000);
    for (const auto &p : boards_)
      if (p->clock) p->out.push_back({Kind::Held, 0, 0, {}, static_cast<uint32_t>(holder.pid), seconds, 0});
  }

  void accept_boards() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      ucred who{};
      socklen_t size = sizeof who;
      // The folder keeps other users out; the peer's user is checked all the same.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &who, &size) != 0 || who.uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      seen_ = true;
      boards_.push_back(std::make_unique<Board>(fd, ++last_board_, who.pid));
    }
  }

  // A board's packets are one message each; a burst of them is taken in one call.
  void read_board(Board &b) {
    Message batch[wire::kBatch];
    iovec io[wire::kBatch];
    mmsghdr packets[wire::kBatch];
    for (size_t i = 0; i < wire::kBatch; ++i) {
      io[i] = {&batch[i], sizeof(Message)};
      packets[i] = {};
      packets[i].msg_hdr.msg_iov = &io[i];
      packets[i].msg_hdr.msg_iovlen = 1;
    }
    while (!b.leaving) {
      const int n = ::recvmmsg(b.fd, packets, wire::kBatch, 0, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        b.leaving = true;  // gone
        return;
      }
      for (int i = 0; i < n && !b.leaving; ++i) {
        const msghdr &h = packets[i].msg_hdr;
        if (packets[i].msg_len != sizeof(Message) || (h.msg_flags & MSG_TRUNC)) {
          b.leaving = true;  // gone (an empty packet at its end), or not one of ours
          return;
        }
        handle(b, batch[i]);
      }
      if (static_cast<size_t>(n) < wire::kBatch) return;
    }
  }

  void refuse(Board &b, wire::Refusal why) {
    const Message m{Kind::Refused, static_cast<int32_t>(why), 0, {}, wire::kMagic, wire::kVersion, bus_ ? bus_->bitrate() : 0};
    ::send(b.fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
    b.leaving = true;
  }

  // The first peer sets the bus's time: real, or virtual.
  bool same_mode(bool virtual_time) {
    if (!mode_set_) {
      mode_set_ = true;
      virtual_ = virtual_time;
      now_ = wall_us();
      page_->store(now_, std::memory_order_release);
      timespec t{};
      ::clock_gettime(CLOCK_REALTIME, &t);
      real_at_start_ = static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
      start_ = progress_ = now_;
    }
    return virtual_ == virtual_time;
  }

  void join_clock(Board &b, const Message &m) {
    if (!same_mode(true)) return refuse(b, wire::Refusal::Mode);
    b.clock = b.welcomed = true;
    if (!started_) needed_ = std::max<uint64_t>(needed_, m.c);
    ++joined_;
    if (m.channel > 0) held_us_ = static_cast<uint64_t>(m.channel) * 1000000u;
    b.out.push_back({Kind::Welcome, 0, now_, {}, wire::kMagic, wire::kVersion, real_at_start_ + (now_ - start_)});
  }

  void welcome(Board &b, const Message &m) {
    if ((m.kind != Kind::Hello && m.kind != Kind::Join) || m.a != wire::kMagic) {
      b.leaving = true;
      return;
    }
    if (m.b != wire::kVersion) return refuse(b, wire::Refusal::Version);
    if (m.kind == Kind::Join) return join_clock(b, m);
    if (!same_mode(m.frame.id == 1)) return refuse(b, wire::Refusal::Mode);
    const bool alone = m.frame.len == 2;
    if (!bus_) bus_.emplace(static_cast<TimedBus::Events &>(*this), alone, static_cast<uint32_t>(m.c));
    if (m.frame.len && alone != bus_->alone()) return refuse(b, wire::Refusal::Nodes);
    if (m.c && bus_->fixed_rate() && bus_->bitrate() != m.c) return refuse(b, wire::Refusal::Bitrate);
    bus_->set_bitrate(static_cast<uint32_t>(m.c));
    const int wanted = (m.channel & 1) + ((m.channel >> 1) & 1);
    if (wanted == 0 || nodes_ + wanted > kMostNodes) return refuse(b, wire::Refusal::Full);
    for (int ch = 1; ch <= 2; ++ch)
      if (m.channel & ch) {
        const int node = bus_->join(b.id);
        if (owners_.size() < static_cast<size_t>(node)) owners_.resize(static_cast<size_t>(node));
        owners_[static_cast<size_t>(node - 1)] = {&b, ch};
        b.node[ch - 1] = node;
        ++nodes_;
      }
    b.welcomed = true;
    b.out.push_back({Kind::Welcome, 0, 0, {}, wire::kMagic, wire::kVersion, bus_->bitrate()});
  }

  void handle(Board &b, const Message &m) {
    if (!b.welcomed) return welcome(b, m);
    if (b.clock) {
      // An Idle sent before the program read the Time that ended its wait is out of date.
      if (m.kind == Kind::Idle && m.a >= b.woke) {
        b.idle = true, b.deadline = m.time_us, b.watch = m.b != 0;
      } else if (m.kind == Kind::Busy) {
        b.idle = false;
      } else if (m.kind != Kind::Idle) {
        b.leaving = true;  // not a clock's message
      }
      return;
    }
    if (m.channel != 1 && m.channel != 2) return;
    const int ch = m.channel, node = b.node[ch - 1];
    if (!node) return;
    switch (m.kind) {
      case Kind::Close: b.closing[ch - 1] = now() + kCloseUs; break;
      case Kind::Transmit:
        b.taken[ch - 1] = m.a;
        if (bus_->transmit(node, m.frame, m.time_us) != 0) level(b, ch);
        break;
      case Kind::Cyclic:
        bus_->start_cyclic(node, static_cast<int>(m.a), m.frame, m.time_us, m.c, m.b);
        break;
      case Kind::CyclicData: bus_->update_cyclic(node, static_cast<int>(m.a), m.frame); break;
      case Kind::CyclicStop: bus_->stop_cyclic(node, static_cast<int>(m.a)); break;
      case Kind::Replayed: bus_->replayed(node, m.frame, m.time_us); break;
      case Kind::Timing:
        if (m.a >= 10000 && m.a <= 1000000 && m.c) bus_->bit_timing(node, m.a, m.c);
        break;
      // A controller's start and a reset happen at the board's time, not when the host read the
      // message: the bus runs up to that time, and a start's faults run from it even where the
      // host had already run the bus a little past it while the message was on its way.
      case Kind::Controller:
        bus_->run_until(std::min(m.time_us, now()));
        bus_->controller(node, m.a != 0, m.time_us);
        break;
      case Kind::ResetTx:
        bus_->run_until(std::min(m.time_us, now()));
        bus_->reset_tx(node);
        level(b, ch);
        break;
      case Kind::Fault:
        if (m.a <= static_cast<uint32_t>(Fault::Kind::Plug)) {
          const int nodes[2] = {b.node[0], b.node[1]};
          bus_->add_faults(b.id, {Fault{m.c, ch, static_cast<Fault::Kind>(m.a), m.b}}, nodes);
        }
        break;
      default: b.leaving = true; break;  // not a board's message
    }
  }

  void level(Board &b, int ch) {
    b.out.push_back({Kind::Level, ch, 0, {}, static_cast<uint32_t>(bus_->tx_level(b.node[ch - 1])), b.taken[ch - 1], 0});
  }

  // A closing channel answers once its frames are out, or its time is up.
  void close_channels() {
    const uint64_t now = this->now();
    for (const auto &b : boards_)
      for (int ch = 1; ch <= 2; ++ch) {
        uint64_t &until = b->closing[ch - 1];
        const int node = b->node[ch - 1];
        if (!until || (bus_->tx_level(node) > 0 && now < until)) continue;
        const size_t dropped = bus_->tx_level(node);
        bus_->clear(node);
        until = 0;
        b->out.push_back({Kind::Closed, ch, 0, {}, static_cast<uint32_t>(dropped), 0, 0});
      }
  }

  // Sends what waits for the board, in packets of up to kBatch messages: whether it sent any.
  bool flush(Board &b) {
    bool sent = false;
    while (!b.out.empty() && !b.leaving && !b.blocked) {
      Message batch[wire::kBatch];
      size_t n = 0;
      for (; n < wire::kBatch && n < b.out.size(); ++n) batch[n] = b.out[n];
      const ssize_t r = ::send(b.fd, batch, n * sizeof(Message), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        b.blocked = true;
        break;
      }
      if (r < 0) {
        b.leaving = true;
        return sent;
      }
      sent = true;
      b.out.erase(b.out.begin(), b.out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (int ch = 1; ch <= 2; ++ch) {
      if (b.lost[ch - 1] && b.out.size() < kQueue) {
        b.out.push_back({Kind::Lost, ch, 0, {}, b.lost[ch - 1], 0, 0});
        b.lost[ch - 1] = 0;
      }
      if (b.stale[ch - 1] && b.out.size() < kQueue) {
        level(b, ch);
        b.stale[ch - 1] = false;
      }
    }
    return sent;
  }

  // A board that left: its nodes leave the bus, their frames with them.
  void drop(Board &b) {
    for (const int node : b.node)
      if (node) {
        bus_->leave(node);
        owners_[static_cast<size_t>(node - 1)] = {};
        --nodes_;
      }
    ::close(b.fd);
  }

  Board *owner(int node, int &channel) {
    const auto &[b, ch] = owners_[static_cast<size_t>(node - 1)];
    channel = ch;
    return b;
  }

  void arrived(int node, const Frame &f, uint64_t time_us) override {
    int ch = 0;
    Board *b = owner(node, ch);
    if (!b) return;
    // A frame that reaches both of a board's channels on this bus is told in one message.
    if (!b->out.empty() && !b->lost[ch - 1]) {
      Message &last = b->out.back();
      if (last.kind == Kind::Arrived && last.time_us == time_us && last.channel != ch &&
          std::memcmp(&last.frame, &f, sizeof f) == 0) {
        last.a |= 1u << (ch - 1);
        return;
      }
    }
    if (b->out.size() >= kQueue || b->lost[ch - 1]) {
      ++b->lost[ch - 1];  // reported, in order, once the board reads again
      return;
    }
    b->out.push_back({Kind::Arrived, ch, time_us, f, 1u << (ch - 1), 0, 0});
  }
  void sent(int node, const Frame &f, uint64_t time_us) override {
    int ch = 0;
    Board *b = owner(node, ch);
    if (!b) return;
    if (b->out.size() >= kQueue) {
      b->stale[ch - 1] = true;  // its FIFO's level is told again once the board reads
      return;
    }
    b->out.push_back({Kind::Sent, ch, time_us, f, static_cast<uint32_t>(bus_->tx_level(node)), b->taken[ch - 1], 0});
  }
  void bus_state(int node, INT32 state, INT32 errors, uint64_t time_us) override {
    int ch = 0;
    if (Board *b = owner(node, ch))
      b->out.push_back({Kind::State, ch, time_us, {}, static_cast<uint32_t>(state), static_cast<uint32_t>(errors), 0});
  }

  int listener_;
  std::string path_;
  std::atomic<uint64_t> *page_;  // the bus's time, for its programs to read
  std::optional<TimedBus> bus_;
  bool seen_ = false;
  uint64_t flushed_ = 0;  // when something last went out to the boards
  int last_board_ = 0, nodes_ = 0;
  std::vector<std::unique_ptr<Board>> boards_;
  std::vector<std::pair<Board *, int>> owners_;  // each node's board and channel
  // Virtual time: the bus's time (set when the first peer says which time the bus keeps), the
  // real-time clock at its start, the Times told, the programs that joined and how many the
  // bus waits for before its time runs, and when time last moved and a holder was last named.
  bool mode_set_ = false, virtual_ = false, started_ = false, holding_ = false;
  uint64_t now_ = 0, start_ = 0, real_at_start_ = 0;
  uint32_t told_ = 0;
  uint64_t joined_ = 0, needed_ = 0;
  uint64_t progress_ = 0, named_ = 0, held_us_ = kHeldUs;
};

// Takes the bus's lock file: its descriptor, held until the process ends; -1 when another host
// holds it (said "busy"), -2 on a failure (said). A host removes the file as it ends, so one
// locked just as its host removed it is no lock: it is opened again.
int take_lock(const std::string &lock) {
  for (;;) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      say(lock + ": " + std::strerror(errno));
      return -2;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK;
      say(busy ? "busy" : lock + ": " + std::strerror(errno));
      ::close(fd);
      return busy ? -1 : -2;
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(lock.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
}

int serve(const std::string &path) {
  const std::string lock = bus_lock(path);
  if (const int held = take_lock(lock); held < 0) return held == -1 ? 0 : 1;
  // Holding the lock, this is the bus's only host: a socket left by one that died goes.
  if (not_a_bus(path)) {
    say(path + " is not a bus; remove it");
    return 1;
  }
  ::unlink(path.c_str());
  // The time page, made anew (the folder is the user's alone): the host writes, programs read.
  const std::string page = bus_time_page(path);
  ::unlink(page.c_str());
  const int page_fd = ::open(page.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  void *mapped = page_fd < 0 || ::ftruncate(page_fd, 4096) != 0
                     ? MAP_FAILED
                     : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, page_fd, 0);
  if (mapped == MAP_FAILED) {
    say(page + ": " + std::strerror(errno));
    return 1;
  }
  ::close(page_fd);
  auto *time_page = new (mapped) std::atomic<uint64_t>(0);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  if (fd < 0 || !bus_address(path, addr)) {
    say(path + ": cannot make its socket");
    return 1;
  }
  ::umask(077);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    say(path + ": " + std::strerror(errno));
    return 1;
  }
  say("ready");
  ::close(3);
  const int status = Host(fd, path, time_page).run();
  ::unlink(page.c_str());
  ::unlink(lock.c_str());  // still held: a host that comes now takes a new one
  return status;
}

}  // namespace
}  // namespace talvero

int main(int argc, char **argv) {
  const std::string path = argc == 2 ? argv[1] : "";
  if (path.size() < 5 || path.compare(path.size() - 4, 4, ".bus") != 0) {
    talvero::say("usage: talvero-bus-host FOLDER/NAME.bus");
    return 2;
  }
  // The starter waits for this first process only; the bus runs in its child.
  const pid_t child = ::fork();
  if (child < 0) {
    talvero::say(std::string("fork: ") + std::strerror(errno));
    return 1;
  }
  if (child > 0) return 0;
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake at a frame's end, not 50 µs after it
  return talvero::serve(path);
}
