// The transmit FIFO's order and accounting on their own, without a CAN stack: a datagram
// socket pair with a small buffer stands for an interface whose queue fills (EAGAIN), its
// reader for the bus taking frames at its own pace. Under the sanitizers this is also where
// the FIFO's thread meets the callers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "transmit_fifo.h"

namespace {

using talvero::socketcan::TransmitFifo;
using namespace std::chrono_literals;

uint64_t no_clock() { return 0; }

struct Wire {
  int fds[2] = {-1, -1};
  Wire() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  ~Wire() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

can_frame numbered(uint32_t n) {
  can_frame cf{};
  cf.can_id = 0x100;
  cf.len = 4;
  std::memcpy(cf.data, &n, 4);
  return cf;
}

// A sender faster than the wire: every frame reaches the far end once and in order, and the
// level falls back to 0. (That a send is refused only at the depth, FullThenDropped shows.)
TEST(TransmitFifo, EveryFrameOnceInOrderWhateverTheWireTakes) {
  Wire wire;
  TransmitFifo fifo(no_clock);
  fifo.attach(1, wire.fds[0], true);
  constexpr uint32_t kFrames = 5000;
  std::vector<uint32_t> got;
  std::atomic<bool> done{false};
  std::thread bus([&] {
    for (can_frame cf{}; !done || got.size() < kFrames;) {
      if (::read(wire.fds[1], &cf, sizeof cf) == static_cast<ssize_t>(CAN_MTU)) {
        uint32_t n;
        std::memcpy(&n, cf.data, 4);
        got.push_back(n);
        if (got.size() % 16 == 0) std::this_thread::sleep_for(50us);
      } else if (done && got.size() >= kFrames) {
        break;
      }
    }
  });
  size_t full = 0;
  for (uint32_t n = 0; n < kFrames;) {
    const TransmitFifo::Sent s = fifo.send(1, numbered(n));
    if (s == TransmitFifo::Sent::kFull) {
      ++full;
      std::this_thread::sleep_for(200us);
      continue;
    }
    ASSERT_TRUE(s == TransmitFifo::Sent::kNow || s == TransmitFifo::Sent::kQueued);
    ++n;
  }
  for (auto until = std::chrono::steady_clock::now() + 20s; fifo.level(1) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fifo.level(1), 0u);
  done = true;
  bus.join();
  ASSERT_EQ(got.size(), kFrames);
  for (uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(got[n], n) << "frame " << n;
  std::printf("%u frames, the FIFO full %zu times\n", kFrames, full);
}

// A wire that takes nothing: the FIFO fills to its depth, refuses the next, and drop() empties it;
// what was dropped never goes out, and what is sent afterwards does.
TEST(TransmitFifo, FullThenDropped) {
  Wire wire;
  TransmitFifo fifo(no_clock);
  fifo.attach(1, wire.fds[0], true);
  uint32_t n = 0;
  for (; fifo.send(1, numbered(n)) != TransmitFifo::Sent::kFull; ++n) ASSERT_LT(n, 100000u);
  EXPECT_EQ(fifo.level(1), TransmitFifo::kDepth);
  const size_t on_wire = n - TransmitFifo::kDepth;  // taken by the socket before it filled
  EXPECT_EQ(fifo.drop(1), TransmitFifo::kDepth);
  EXPECT_EQ(fifo.level(1), 0u);
  std::vector<uint32_t> got;
  for (can_frame cf{}; ::read(wire.fds[1], &cf, sizeof cf) == static_cast<ssize_t>(CAN_MTU);) {
    uint32_t v;
    std::memcpy(&v, cf.data, 4);
    got.push_back(v);
  }
  EXPECT_EQ(got.size(), on_wire) << "nothing dropped went out";
  EXPECT_EQ(fifo.send(1, numbered(777777)), TransmitFifo::Sent::kNow) << "room again";
}

}  // namespace
