#include "board.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace talvero {
namespace {

// High bits tag the handle; then a generation, so a handle of a closed channel is refused.
constexpr CANL2_HANDLE kHandleTag = 0x7A1E000000000000ull;
constexpr int kWaitFds = 4;  // descriptors a transport may give to wait on

uint64_t steady_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Board &board() {
  static Board b;
  return b;
}

Board::~Board() {
  std::unique_ptr<Keeper> k;
  {
    std::lock_guard<std::mutex> lock(m_);
    k = take_keeper();
  }
  stop_keeper(std::move(k));
}

// Only for a transport whose events reach the channels at their stamps (a bus with time, a named
// bus's host): one that buffers them itself (SocketCAN's sockets) keeps them until the next call,
// as a board's driver does, and finds a removed interface back at a call.
void Board::start_keeper() {
  if (bus_->buffers_arrivals()) return;
  if (keeper_ && keeper_->pid == ::getpid()) return;
  if (keeper_) (void)keeper_.release();  // a forked child's copy: its thread is the parent's
  auto k = std::make_unique<Keeper>();
  k->board = this;
  k->seen = calls_;
  // Without signals of its own: the application's handlers run on its own threads.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  if (::pthread_create(&k->thread, nullptr, &Board::keep, k.get()) == 0) {
    k->pid = ::getpid();
    keeper_ = std::move(k);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::unique_ptr<Board::Keeper> Board::take_keeper() {
  if (!keeper_ || keeper_->pid != ::getpid()) return nullptr;
  return std::move(keeper_);
}

void Board::stop_keeper(std::unique_ptr<Keeper> k) {
  if (!k) return;
  {
    std::lock_guard<std::mutex> stopping(k->m);
    k->stop = true;
  }
  k->cv.notify_all();
  ::pthread_join(k->thread, nullptr);
}

void *Board::keep(void *keeper) {
  constexpr auto kKeep = std::chrono::milliseconds(50);
  Keeper &k = *static_cast<Keeper *>(keeper);
  Board &b = *k.board;
  std::unique_lock<std::mutex> waiting(k.m);
  while (!k.cv.wait_for(waiting, kKeep, [&] { return k.stop; })) {
    std::unique_lock<std::mutex> lock(b.m_, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    Channel *c = b.first_open();
    // A waiting reader does this itself; an application that called meanwhile did too.
    if (b.calls_ != k.seen || b.waiters_ || !c) {
      k.seen = b.calls_;
      continue;
    }
    const bool both[2] = {true, true};
    b.look(both);
    b.pump(*c, /*events=*/false, /*ask=*/false);
  }
  return nullptr;
}

Channel *Board::find(CANL2_HANDLE handle) {
  for (Channel &c : channels_)
    if (c.is_open() && c.handle() == handle) return &c;
  return nullptr;
}

// The settings, the transport, the traces and the recording, once, at the first open.
INT32 Board::load() {
  ModelSettings settings;
  if (const INT32 r = ModelSettings::from_environment(settings); r != 0) return r;
  std::unique_ptr<Bus> bus;
  if (const INT32 r = kTransport.make(*this, bus); r != 0) return r;
  Replay replay;
  if (const INT32 r = replay.load(settings); r != 0) return r;
  auto clock = std::make_unique<Clock>(*bus);
  if (!settings.record.empty())
    if (const INT32 r = recorder_.open(settings.record, clock->now()); r != 0) return r;
  if (settings.wait_us) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
      complain(std::string("TALVERO_WAIT_US: no eventfd: ") + std::strerror(errno));
      return TALVERO_E_ARG;
    }
    wait_us_ = settings.wait_us;
  }
  bus_ = std::move(bus);
  clock_ = std::move(clock);
  replay_ = std::move(replay);
  replay_.set_ahead(bus_->replay_ahead_us());
  loaded_ = true;
  return 0;
}

void Board::wake() {
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {}  // already signalled: the counter is up
}

bool Board::any_event() const {
  for (const Channel &each : channels_)
    if (each.is_open() && each.fifo_level() > 0) return true;
  return false;
}

// Reading the next event waits only when nothing is there for either channel and the reader
// above holds none of the other channel's (it would deliver that one at once). A reader of
// both channels asks channel 1, then channel 2, in one call: once one read has waited in vain,
// the other channel's read that follows does not wait again, so a call that finds nothing
// waits TALVERO_WAIT_US once, not twice. The sockets are not asked before waiting: the wait
// returns at once when they hold anything, and they are asked then, whatever the quiet time.
Channel *Board::wait_for_event(std::unique_lock<std::mutex> &lock, CANL2_HANDLE handle, Channel &c) {
  const int number = c.number(), other = 3 - number;
  if (!bus_->idle_read(number)) {  // it reads as a read that never waits
    pump(c, true);
    return &c;
  }
  if (waited_last_ == other) {  // the sockets were empty a moment ago
    waited_last_ = 0;
    pump(c, true, /*ask=*/false);
    return &c;
  }
  pump(c, true, /*ask=*/handed_[other - 1]);
  if (handed_[other - 1]) return &c;
  if (any_event()) {
    fetch(c, true);
    return &c;
  }
  if (!await_event(lock, steady_us() + wait_us_, other)) return nullptr;
  waited_last_ = any_event() || handed_[other - 1] ? 0 : number;
  return find(handle);
}

Channel *Board::first_open() {
  for (Channel &c : channels_)
    if (c.is_open()) return &c;
  return nullptr;
}

bool Board::await_event(std::unique_lock<std::mutex> &lock, uint64_t deadline, int other) {
  for (uint64_t now = steady_us(); now < deadline;) {
    // Replayed and cyclic frames fall due by the board's clock: wake for the first of them.
    // So does what a bus with time carries.
    const uint64_t due = std::min({replay_.next_due_us(), channels_[0].next_cyclic_us(), channels_[1].next_cyclic_us(),
                                   bus_->next_due_us()});
    uint64_t timeout = deadline - now;
    if (due != UINT64_MAX) {
      const uint64_t board_now = clock_->running();
      timeout = std::min(timeout, due > board_now ? due - board_now : 0);
    }
    pollfd fds[1 + kWaitFds] = {{wake_fd_, POLLIN, 0}};
    int channels[kWaitFds] = {};
    const int n = bus_->wait_fds(fds + 1, channels, kWaitFds);
    if (n < 0) timeout = 0;
    const timespec span{static_cast<time_t>(timeout / 1000000u), static_cast<long>(timeout % 1000000u) * 1000};
    ++waiters_;
    lock.unlock();
    const int woke = ::ppoll(fds, static_cast<nfds_t>(1 + std::max(n, 0)), &span, nullptr);
    lock.lock();
    --waiters_;
    uint64_t signalled;
    if ((fds[0].revents & POLLIN) && ::read(wake_fd_, &signalled, sizeof signalled) < 0) {}  // raced: cleared
    // Which channels have something: all of them where the transport holds it, or where a
    // descriptor of either's signalled.
    bool ready[2] = {n < 0, n < 0};
    for (int i = 0; i < n; ++i)
      if (fds[1 + i].revents != 0) {
        if (channels[i] != 2) ready[0] = true;
        if (channels[i] != 1) ready[1] = true;
      }
    Channel *at = first_open();
    if (!at) return false;
    if (ready[0] || ready[1]) look(ready);
    pump(*at, true, /*ask=*/false);  // what fell due: replayed and cyclic frames
    if (any_event() || (other && handed_[other - 1])) return true;
    // Timed out at the deadline: the sockets were empty then, and the time is known.
    now = woke == 0 && timeout == deadline - now ? deadline : steady_us();
    if (!ready[0] && !ready[1]) empty_since_[0] = empty_since_[1] = now;
  }
  return true;
}

// A caller that blocks here reads without the board's own wait from then on: its reads, which
// drain what is there, must not wait at their end.
INT32 Board::set_object_limit(uint32_t objects) {
  if (objects < TALVERO_OBJECTS || objects > TALVERO_MOST_OBJECTS) return TALVERO_E_ARG;
  std::lock_guard<std::mutex> lock(m_);
  ++calls_;
  object_limit_ = objects;
  for (Channel &c : channels_) c.set_object_limit(objects);
  return 0;
}

INT32 Board::align_cyclic(int channel, INT32 object, uint32_t first_us) {
  std::lock_guard<std::mutex> lock(m_);
  ++calls_;
  if ((channel != 1 && channel != 2) || !channels_[channel - 1].is_open()) return TALVERO_E_HANDLE;
  Channel &c = channels_[channel - 1];
  const uint64_t now = clock_->now();
  const auto ahead = static_cast<int32_t>(first_us - static_cast<uint32_t>(now));
  if (ahead <= 0) return TALVERO_E_ARG;
  if (const INT32 r = c.align_cyclic(object, now + static_cast<uint64_t>(ahead)); r != 0) return r;
  return sync(c);
}

INT32 Board::wait_event(uint32_t timeout_us) {
  std::unique_lock<std::mutex> lock(m_);
  ++calls_;
  Channel *c = first_open();
  if (!c) return TALVERO_E_HANDLE;
  if (wake_fd_ < 0 && (wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0) {
    complain(std::string("waiting for an event: no eventfd: ") + std::strerror(errno));
    return TALVERO_E_ARG;
  }
  wait_us_ = 0;
  pump(*c, true, /*ask=*/false);
  const bool both[2] = {true, true};
  look(both);
  if (any_event()) return 1;
  if (timeout_us == 0) return 0;
  if (!await_event(lock, steady_us() + timeout_us, 0)) return TALVERO_E_HANDLE;
  return any_event() ? 1 : 0;
}

// Asks the transport for the channels the wait found something for, whatever the quiet time:
// the wait itself is what asks the kernel, so asking again must not lag behind it. A channel it
// found nothing for had nothing when the wait ended, after whatever the other one brought: its
// next read does not ask again (settled), and the order holds; the quiet time follows.
void Board::look(const bool ready[2]) {
  const uint64_t now = steady_us();
  for (int k = 0; k < 2; ++k) {
    if (!channels_[k].is_open()) continue;
    if (ready[k]) ask(k, now);
  }
  for (int k = 0; k < 2; ++k)
    if (channels_[k].is_open() && !ready[k]) empty_since_[k] = now, settled_[k] = true;
}

bool Board::ask(int k, uint64_t now) {
  settled_[0] = settled_[1] = false;
  polled_[k] = ++polls_;
  const bool brought = bus_->bring(k + 1, clock_->running());
  if (brought) filled_[k] = polls_;
  empty_since_[k] = brought ? 0 : now;
  return brought;
}

INT32 Board::open(CANL2_HANDLE *handle, const char *name) {
  if (!handle || !name) return TALVERO_E_ARG;
  std::lock_guard<std::mutex> lock(m_);
  const int number = std::strcmp(name, "Talvero1") == 0 ? 1 : std::strcmp(name, "Talvero2") == 0 ? 2 : 0;
  if (number == 0) return TALVERO_E_NAME;
  Channel &c = channels_[number - 1];
  if (c.is_open()) return TALVERO_E_OPEN;
  if (!loaded_)
    if (const INT32 r = load(); r != 0) return r;
  if (const INT32 r = bus_->open(number); r != 0) return r;
  Channel fresh;
  fresh.open(number, kHandleTag | (CANL2_HANDLE{++generation_} << 8) | static_cast<CANL2_HANDLE>(number));
  fresh.judge_at_stamp(!bus_->buffers_arrivals());
  fresh.set_object_limit(object_limit_);
  if (const INT32 r = bus_->configure(number, fresh.reception()); r != 0) {
    bus_->close(number);
    return r;
  }
  c = std::move(fresh);
  applied_[number - 1] = Applied{c.reception(), c.cyclic_changes(), {}};
  *handle = c.handle();
  start_keeper();
  return 0;
}

INT32 Board::close(CANL2_HANDLE handle) {
  std::unique_ptr<Keeper> keeper;
  {
    std::lock_guard<std::mutex> lock(m_);
    Channel *c = find(handle);
    if (!c) return TALVERO_E_HANDLE;
    // The transport first, while the channel still hears: what it lets go out at the close can
    // still arrive.
    stop_cyclic(c->number());
    bus_->close(c->number());
    c->close();
    if (waiters_) wake();
    if (!first_open()) keeper = take_keeper();  // the board is closed: no thread stays
  }
  stop_keeper(std::move(keeper));
  return 0;
}

void Board::stop_cyclic(int channel) {
  for (const Task &t : applied_[channel - 1].tasks) bus_->stop_cyclic(channel, t.object);
  applied_[channel - 1].tasks.clear();
}

// Tells the transport only what changed: a task whose object stopped or was given a new
// schedule is stopped; one whose data changed gets the new data on its running schedule, so
// that it keeps its period and its count; the others are left alone.
INT32 Board::sync(Channel &c) {
  Applied &a = applied_[c.number() - 1];
  INT32 r = 0;
  if (!(c.reception() == a.reception)) {
    a.reception = c.reception();
    r = bus_->configure(c.number(), a.reception);
  }
  if (c.cyclic_changes() == a.cyclic_changes) return r;
  a.cyclic_changes = c.cyclic_changes();
  std::erase_if(a.tasks, [&](Task &t) {
    const Object *o = c.running_cyclic(t.object);
    if (!o || o->schedule != t.schedule) {
      bus_->stop_cyclic(c.number(), t.object);
      return true;
    }
    if (std::memcmp(&o->frame, &t.frame, sizeof t.frame) != 0) {
      t.frame = o->frame;
      bus_->update_cyclic(c.number(), t.object, t.frame);
    }
    return false;
  });
  c.offer_cyclic([&](INT32 object, const Object &o) {
    if (!bus_->start_cyclic(c.number(), object, o.frame, o.next_us, o.period_us, o.cycles_left, o.aligned))
      return false;
    a.tasks.push_back({object, o.schedule, o.frame});
    return true;
  });
  return r;
}

// The replay starts once every channel it feeds is started, so that none misses its start.
// The controller starts at one instant: a bus with time has run up to it, and the channel's
// start is stamped with it.
INT32 Board::start(Channel &c) {
  const bool was = c.started();
  const bool starting = c.state() == Channel::State::Initialised;
  const uint64_t now = clock_->now();
  if (starting) {
    bus_->bring(0, now);
    if (const INT32 r = bus_->controller(c.number(), true); r != 0) return r;
  }
  const INT32 r = c.start(now, starting ? bus_->start_state(c.number()) : TALVERO_BUS_ACTIVE);
  if (r != 0 || was || replay_.started() || replay_.empty()) return r;
  for (int ch = 1; ch <= 2; ++ch)
    if (replay_.feeds(ch) && !channels_[ch - 1].started()) return r;
  replay_.start(clock_->now());
  return r;
}

// The controller's transmit buffer goes with it: frames not yet handed on are dropped.
INT32 Board::reset(Channel &c) {
  c.reset();
  bus_->reset_tx(c.number());
  return bus_->controller(c.number(), false);
}

INT32 Board::initialize(Channel &c, INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam) {
  if (const INT32 r = c.initialize(presc, sjw, tseg1, tseg2, sam); r != 0) return r;
  return bus_->bit_timing(c.number(), c.timing());
}

INT32 Board::send(Channel &from, const Frame &f) {
  if (const INT32 r = from.may_send(f); r != 0) return r;
  return bus_->transmit(from.number(), f, clock_->now());
}

// A cyclic object's frame, stamped on its schedule.
INT32 Board::send_at(Channel &from, const Frame &f, uint64_t time_us) {
  if (const INT32 r = from.may_send(f); r != 0) return r;
  clock_->mark(time_us);
  return bus_->transmit(from.number(), f, time_us);
}

void Board::arrived(int channel, const Frame &f, uint64_t time_us) { arrive(channel, f, time_us, false); }

void Board::arrive(int channel, const Frame &f, uint64_t time_us, bool now) {
  Channel &c = channels_[channel - 1];
  if (!c.hears()) return;
  recorder_.write(channel, f, time_us);
  c.received(f, time_us, *this, now);
}

void Board::sent(int channel, const Frame &f, uint64_t time_us) {
  if (channels_[channel - 1].hears()) channels_[channel - 1].sent(f, time_us);
}

void Board::lost(int channel, uint32_t frames) {
  if (channels_[channel - 1].hears()) channels_[channel - 1].lost(frames);
}

// Asks the transport for a channel's arrivals, as seldom as order allows. For the next event:
// - only when the channel has no event waiting (what the transport holds is later than it);
// - not while the other channel still has events that came in no later than this one was last
//   asked: whatever this one has now came after them, and the merged stream delivers those
//   first. So whenever one channel brings frames, the other is asked at once too.
// For any call: an empty channel again only after kQuiet, two of the shortest frames at
// 1 Mbit/s, so that a tight polling loop costs a system call per kQuiet rather than per call.
void Board::fetch(Channel &c, bool events) {
  constexpr uint64_t kQuiet = 100;  // microseconds
  const int i = c.number() - 1, j = 1 - i;
  if (events && (c.fifo_level() > 0 ||
                 (channels_[j].fifo_level() > 0 && filled_[j] > 0 && polled_[i] >= filled_[j])))
    return;
  // Found empty by the wait that just ended, after what the other channel brought then.
  if (settled_[i]) {
    settled_[i] = false;
    return;
  }
  const uint64_t now = steady_us();
  if (empty_since_[i] && now - empty_since_[i] < kQuiet) return;
  if (ask(i, now) && channels_[j].is_open()) ask(j, now);
}

size_t Board::room(int channel) { return channels_[channel - 1].room(); }

void Board::bus_state(int channel, INT32 state, INT32 errors, uint64_t time_us) {
  if (channels_[channel - 1].is_open()) channels_[channel - 1].bus_changed(state, errors, time_us);
}

// A fast replay fills a channel's FIFO only half way, leaving room for what arrives live, and
// arrives at once, judged by the FIFO as it stands: its stamps keep the recording's spacing,
// which the application's reads may have left far behind (it slept), and none may be lost. In
// real-time pace replayed frames go to the transport, which may give them bus time. Replayed and
// cyclic frames are handed on first, each due when it is, and a bus with time then runs up to
// now.
void Board::pump(Channel &c, bool events, bool ask) {
  if (ask) fetch(c, events);
  const bool to_bus = !replay_.fast();
  replay_.pump(
      *clock_, [this](int ch) { return channels_[ch - 1].fifo_level() < TALVERO_RX_FIFO_SIZE / 2; },
      [this, to_bus](int ch, const Frame &f, uint64_t t) {
        if (to_bus) bus_->replayed(ch, f, t);
        else arrive(ch, f, t, /*now=*/true);
      });
  if (channels_[0].has_cyclic() || channels_[1].has_cyclic()) {
    const uint64_t now = clock_->running();
    for (Channel &each : channels_) each.send_cyclic(now, *this);
  }
  bus_->bring(0, clock_->running());
}

}  // namespace talvero
