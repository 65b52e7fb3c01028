#include "transmit_fifo.h"

#include <sys/eventfd.h>
#include <unistd.h>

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

void TransmitFifo::attach(int channel, int fd, bool echo, std::string interface) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  q.fd = fd, q.echo = echo, q.in_flight = 0;
  q.ring.drop();
  q.interface = std::move(interface);
  q.tx_ack = q.counted = q.down = q.found_down = false;
  q.acks.clear();
}

void TransmitFifo::configure(int channel, bool tx_ack, bool echoes_counted) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  q.tx_ack = tx_ack;
  if (!echoes_counted) q.in_flight = 0;
  q.counted = echoes_counted;
  if (!tx_ack) q.acks.clear();
}

// Where nothing echoes the frame, its acknowledgement is stamped as it is handed over, before
// the peer can receive it.
int TransmitFifo::hand_over(Queue &q, const can_frame &cf) {
  const bool ack = !q.echo && q.tx_ack;
  const uint64_t left = ack ? now_us_() : 0;
  if (::write(q.fd, &cf, CAN_MTU) != static_cast<ssize_t>(CAN_MTU)) return errno;
  if (q.counted) ++q.in_flight;
  if (ack) {
    q.acks.push_back({from_kernel(cf), left});
    const uint64_t one = 1;
    if (::write(ack_fd_, &one, sizeof one) < 0) {}  // already readable
  }
  return 0;
}

// The fast way when nothing waits: straight to the kernel, by the caller.
TransmitFifo::Sent TransmitFifo::send(int channel, const can_frame &cf) {
  std::unique_lock<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  if (q.down || q.fd < 0) return Sent::kDown;
  if (q.ring.empty()) {
    const int why = hand_over(q, cf);
    if (why == 0) return Sent::kNow;
    if (why == ENETDOWN || why == ENODEV || why == ENXIO) return Sent::kDown;
    if (why != ENOBUFS && why != EAGAIN) return Sent::kRefused;
  }
  if (!q.ring.push(cf)) return Sent::kFull;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  lock.unlock();
  cv_.notify_all();
  return Sent::kQueued;
}

bool TransmitFifo::sendable() const {
  for (const Queue &q : q_)
    if (!q.ring.empty() && q.fd >= 0 && !q.down) return true;
  return false;
}

// Hands over the head of each channel's FIFO in turn; where the kernel has no room, tries
// again shortly (the kernel says nothing when room comes back: a CAN socket stays writable).
void TransmitFifo::run() {
  std::unique_lock<std::mutex> lock(m_);
  while (!stop_) {
    bool moved = false, full = false;
    for (Queue &q : q_) {
      if (q.ring.empty() || q.fd < 0 || q.down) continue;
      // A link going down stops running before the kernel puts its noop queue in front of
      // it, which takes every write without an error and drops the frame: asked first, the
      // frames that wait stay here until it is back.
      if (!q.interface.empty() && !running(q.fd, q.interface)) {
        q.down = q.found_down = true;
        continue;
      }
      const int why = hand_over(q, q.ring.front());
      if (why == ENOBUFS || why == EAGAIN) {
        full = true;
        continue;
      }
      if (why == ENETDOWN || why == ENODEV || why == ENXIO) {
        q.down = q.found_down = true;  // kept, for when it comes back
        continue;
      }
      // Handed over, or refused for good (a frame the interface can never send).
      q.ring.pop();
      moved = true;
    }
    if (moved) continue;
    if (full) {
      cv_.wait_for(lock, std::chrono::microseconds(100));
      continue;
    }
    cv_.wait(lock, [this] { return stop_ || sendable(); });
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

void TransmitFifo::echoed(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  Queue &q = q_[channel - 1];
  if (q.in_flight) --q.in_flight;
}

void TransmitFifo::set_down(int channel, bool down) {
  {
    std::lock_guard<std::mutex> lock(m_);
    q_[channel - 1].down = down;
  }
  cv_.notify_all();
}

size_t TransmitFifo::lose_in_flight(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  const size_t n = q_[channel - 1].in_flight;
  q_[channel - 1].in_flight = 0;
  return n;
}

void TransmitFifo::replace_fd(int channel, int fd) {
  {
    std::lock_guard<std::mutex> lock(m_);
    Queue &q = q_[channel - 1];
    q.fd = fd, q.in_flight = 0, q.down = false;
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
  if (q_[0].acks.empty() && q_[1].acks.empty() && ::read(ack_fd_, &cleared, sizeof cleared) < 0) {}
  return out;
}

size_t TransmitFifo::acks(int channel) {
  std::lock_guard<std::mutex> lock(m_);
  return q_[channel - 1].acks.size();
}

}  // namespace talvero::socketcan
