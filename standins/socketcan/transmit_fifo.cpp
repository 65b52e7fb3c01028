#include "transmit_fifo.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "kernel_frames.h"
#include "link.h"

namespace talvero::socketcan {

TransmitFifo::TransmitFifo(uint64_t (*now_us)())
    : now_us_(now_us), ack_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TransmitFifo::~TransmitFifo() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (ack_fd_ >= 0) ::close(ack_fd_);
}

void TransmitFifo::wake() {
  changed_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

// Under the lock the thread cannot be handing over a frame: what the count says was dropped
// never reaches the interface afterwards.
size_t TransmitFifo::attach(int channel, int fd, bool echo, std::string interface) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  q.fd = fd, q.echo = echo;
  landed(q, q.flight.size());
  const size_t dropped = q.ring.drop();
  q.cyclic.clear();
  q.interface = std::move(interface);
  q.tx_ack = q.counted = q.down = q.found_down = false;
  q.acks.clear();
  return dropped;
}

void TransmitFifo::configure(int channel, bool tx_ack, bool echoes_counted) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  q.tx_ack = tx_ack;
  if (!echoes_counted) landed(q, q.flight.size());
  q.counted = echoes_counted;
  if (!tx_ack) q.acks.clear();
}

void TransmitFifo::landed(Queue &q, size_t n) {
  for (; n && !q.flight.empty(); --n) {
    if (!q.flight.front().cyclic) --q.in_flight;
    q.flight.pop_front();
  }
  if (q.flight.empty()) q.unmatched = 0;
}

// Where nothing echoes the frame, its acknowledgement is stamped as it is handed over, before
// the peer can receive it.
int TransmitFifo::hand_over(Queue &q, const can_frame &cf, bool cyclic) {
  const bool ack = !q.echo && q.tx_ack;
  const uint64_t left = ack ? now_us_() : 0;
  if (::write(q.fd, &cf, CAN_MTU) != static_cast<ssize_t>(CAN_MTU)) return errno;
  if (q.counted) {
    // Echoes a socket never got back (taken for on the bus when it was drained) are not kept
    // for ever: far more than any interface's queue holds, the oldest is on the bus.
    if (q.flight.size() >= 4 * kDepth) landed(q, 1);
    q.flight.push_back({cf, cyclic});
    if (!cyclic) ++q.in_flight;
  }
  if (ack) {
    q.acks.push_back({from_kernel(cf), left});
    const uint64_t one = 1;
    if (!ack_signalled_ && ::write(ack_fd_, &one, sizeof one) == sizeof one) ack_signalled_ = true;
  }
  return 0;
}

// The fast way when nothing waits: straight to the kernel, by the caller.
TransmitFifo::Sent TransmitFifo::send(int channel, const can_frame &cf) {
  std::unique_lock<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  if (q.down || q.fd < 0) return Sent::kDown;
  if (q.ring.empty() && !cyclic_due(q)) {
    const int why = hand_over(q, cf);
    if (why == 0) return Sent::kNow;
    if (why == ENETDOWN || why == ENODEV || why == ENXIO) return Sent::kDown;
    if (why != ENOBUFS && why != EAGAIN) return Sent::kRefused;
  }
  if (!q.ring.push(cf)) return Sent::kFull;
  wake();
  lock.unlock();
  cv_.notify_all();
  return Sent::kQueued;
}

bool TransmitFifo::sendable() const {
  for (const Queue &q : q_)
    if (!q.ring.empty() && q.fd >= 0 && !q.down) return true;
  return false;
}

// The clock is read only where the channel has cyclic objects: the fast way stays a write.
bool TransmitFifo::cyclic_due(const Queue &q) {
  if (q.cyclic.empty()) return false;
  const Clock::time_point now = Clock::now();
  for (const Cyclic &c : q.cyclic)
    if (c.due <= now) return true;
  return false;
}

TransmitFifo::Step TransmitFifo::step(Queue &q, Clock::time_point now, Clock::time_point &next) {
  if (q.fd < 0 || q.down) return Step::kIdle;
  Cyclic *due = nullptr;
  for (Cyclic &c : q.cyclic) {
    if (c.due > now) next = std::min(next, c.due);
    else if (!due || c.due < due->due) due = &c;
  }
  if (!due && q.ring.empty()) return Step::kIdle;
  // A link going down stops running before the kernel puts its noop queue in front of it,
  // which takes every write without an error and drops the frame: asked first, the frames
  // that wait stay here until it is back.
  if (!q.interface.empty() && !running(q.fd, q.interface)) {
    q.down = q.found_down = true;
    return Step::kIdle;
  }
  const int why = hand_over(q, due ? due->frame : q.ring.front(), due != nullptr);
  if (why == ENOBUFS || why == EAGAIN) return Step::kFull;
  if (why == ENETDOWN || why == ENODEV || why == ENXIO) {
    q.down = q.found_down = true;  // kept, for when it comes back
    return Step::kIdle;
  }
  // Handed over, or refused for good (a frame the interface can never send).
  if (!due) {
    q.ring.pop();
    return Step::kMoved;
  }
  if (due->left && --due->left == 0) {
    q.cyclic.erase(q.cyclic.begin() + (due - q.cyclic.data()));
    return Step::kMoved;
  }
  // The next slot of the schedule, however late this one went; slots missed while the
  // interface was down or full are skipped, not sent in a burst.
  due->due += due->period;
  if (due->due <= now) due->due += ((now - due->due) / due->period + 1) * due->period;
  return Step::kMoved;
}

// Hands over each channel's due cyclic frames and the head of its FIFO in turn; where the
// kernel has no room, tries again shortly (the kernel says nothing when room comes back: a CAN
// socket stays writable).
void TransmitFifo::run() {
  std::unique_lock<std::mutex> lock(m_);
  while (!stop_) {
    changed_ = false;
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    bool moved = false, full = false;
    for (Queue &q : q_) {
      const Step s = step(q, now, next);
      moved = moved || s == Step::kMoved;
      full = full || s == Step::kFull;
    }
    if (moved) continue;
    if (full) {
      cv_.wait_for(lock, std::chrono::microseconds(100));
      continue;
    }
    const auto woken = [this] { return stop_ || changed_ || sendable(); };
    if (next == Clock::time_point::max()) cv_.wait(lock, woken);
    else cv_.wait_until(lock, next, woken);
  }
}

size_t TransmitFifo::level(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  const Queue &q = q_[channel - 1];
  return q.ring.size() + q.in_flight;
}

size_t TransmitFifo::drop(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  return q.ring.drop();
}

size_t TransmitFifo::flush(int channel, std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(m_);
  const Queue &q = q_[channel - 1];
  const auto until = std::chrono::steady_clock::now() + most;
  while (!q.ring.empty() && q.fd >= 0 && !q.down && std::chrono::steady_clock::now() < until) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  return q.ring.size();
}

// The echoed frame is looked for from the oldest in flight on: the interface sends in order, so
// the frames before it left before it, whether their echoes were among the drops counted, lost
// without a count, or are still to come (late echoes are passed over). An echo found nowhere is
// of a frame already taken as on the bus.
void TransmitFifo::echoed(int channel, const can_frame &cf) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  for (size_t i = 0; i < q.flight.size(); ++i)
    if (same_frame(q.flight[i].frame, cf)) {
      q.unmatched -= std::min(i, q.unmatched);  // the drops that stood for the frames before it
      landed(q, i + 1);
      return;
    }
}

bool TransmitFifo::awaits_echoes(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  return !q_[channel - 1].flight.empty();
}

void TransmitFifo::dropped(int channel, size_t n) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  if (!q.flight.empty()) q.unmatched += n;
}

void TransmitFifo::drained(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  landed(q, q.unmatched);
  q.unmatched = 0;
}

void TransmitFifo::start_cyclic(int channel, int object, const can_frame &cf, Clock::duration wait, uint64_t period_us,
                                uint32_t count) {
  {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<Cyclic> &all = q_[channel - 1].cyclic;
    std::erase_if(all, [&](const Cyclic &c) { return c.object == object; });
    all.push_back({object, cf, std::chrono::microseconds(period_us), Clock::now() + wait, count});
    wake();
  }
  cv_.notify_all();
}

void TransmitFifo::update_cyclic(int channel, int object, const can_frame &cf) {
  std::lock_guard<std::mutex> lock(m_);
  for (Cyclic &c : q_[channel - 1].cyclic)
    if (c.object == object) c.frame = cf;
}

void TransmitFifo::stop_cyclic(int channel, int object) {
  std::lock_guard<std::mutex> lock(m_);
  std::erase_if(q_[channel - 1].cyclic, [&](const Cyclic &c) { return c.object == object; });
}

void TransmitFifo::set_down(int channel, bool down) {
  {
    std::lock_guard<std::mutex> lock(m_);
    q_[channel - 1].down = down;
    changed_ = true;
  }
  cv_.notify_all();
}

size_t TransmitFifo::lose_in_flight(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  const size_t n = q.in_flight;
  landed(q, q.flight.size());
  return n;
}

void TransmitFifo::replace_fd(int channel, int fd) {
  {
    std::lock_guard<std::mutex> lock(m_);
    Queue &q = q_[channel - 1];
    landed(q, q.flight.size());
    q.fd = fd, q.down = false;
    changed_ = true;
  }
  cv_.notify_all();
}

bool TransmitFifo::found_down(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  const bool found = q_[channel - 1].found_down;
  q_[channel - 1].found_down = false;
  return found;
}

std::vector<TransmitFifo::Ack> TransmitFifo::take_acks(int channel, uint64_t until_us) {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<Ack> &acks = q_[channel - 1].acks;
  size_t n = 0;
  while (n < acks.size() && acks[n].time_us <= until_us) ++n;
  std::vector<Ack> out(acks.begin(), acks.begin() + static_cast<std::ptrdiff_t>(n));
  acks.erase(acks.begin(), acks.begin() + static_cast<std::ptrdiff_t>(n));
  uint64_t cleared;
  if (ack_signalled_ && q_[0].acks.empty() && q_[1].acks.empty()) {
    ack_signalled_ = false;
    if (::read(ack_fd_, &cleared, sizeof cleared) < 0) {}  // cleared already
  }
  return out;
}

size_t TransmitFifo::acks(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  return q_[channel - 1].acks.size();
}

}  // namespace talvero::socketcan
