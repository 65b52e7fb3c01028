// The transmit FIFO's order and accounting on their own, without a CAN stack: a datagram
// socket pair with a small buffer stands for an interface whose queue fills (EAGAIN), its
// reader for the bus taking frames at its own pace. Under the sanitizers this is also where
// the FIFO's thread meets the callers. The echoes a socket receives are told to the FIFO by
// hand here, as the channel tells them when it reads its socket.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

can_frame numbered(uint32_t n, canid_t id = 0x100) {
  can_frame cf{};
  cf.can_id = id;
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

// A cyclic object defined while the FIFO waits for a slow wire: its frames go ahead of the
// waiting ones, none is lost to the full wire, and it sends exactly its count; the FIFO's frames
// still go out once each, in order.
TEST(TransmitFifo, CyclicFramesGoAheadOfWaitingOnesAndKeepTheirCount) {
  Wire wire;
  TransmitFifo fifo(no_clock);
  fifo.attach(1, wire.fds[0], true);
  constexpr uint32_t kFrames = 300, kCycles = 8;
  for (uint32_t n = 0; n < kFrames; ++n) ASSERT_NE(fifo.send(1, numbered(n)), TransmitFifo::Sent::kFull);
  fifo.start_cyclic(1, 5, numbered(0, 0x7C0), {}, 20000, kCycles);
  std::vector<can_frame> got;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (fifo.level(1) || got.size() < kFrames + kCycles) && std::chrono::steady_clock::now() < until;) {
    can_frame cf{};
    if (::read(wire.fds[1], &cf, sizeof cf) == static_cast<ssize_t>(CAN_MTU)) got.push_back(cf);
    std::this_thread::sleep_for(1ms);  // the bus takes a frame a millisecond
  }
  std::this_thread::sleep_for(100ms);  // long enough for a ninth cycle
  for (can_frame cf{}; ::read(wire.fds[1], &cf, sizeof cf) == static_cast<ssize_t>(CAN_MTU);) got.push_back(cf);
  std::vector<uint32_t> fifo_frames;
  size_t cyclic = 0, first_cyclic = got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].can_id == 0x7C0) {
      first_cyclic = std::min(first_cyclic, i);
      ++cyclic;
      continue;
    }
    uint32_t n;
    std::memcpy(&n, got[i].data, 4);
    fifo_frames.push_back(n);
  }
  EXPECT_EQ(cyclic, kCycles) << "exactly the count";
  EXPECT_LT(first_cyclic, 20u) << "the first cyclic frame goes ahead of the frames that waited";
  ASSERT_EQ(fifo_frames.size(), kFrames);
  for (uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(fifo_frames[n], n) << "frame " << n;
}

// What is in flight, counted by the echoes the socket receives, when it drops some for want of
// room: the level comes back to 0 once every frame is on the bus, whichever echoes were lost.
enum class Told { kEcho, kDropped, kDrained };
struct Tell {
  Told what;
  uint32_t frame;  // the echoed frame's number, or the receptions dropped
};
struct EchoCase {
  const char *name;
  std::vector<Tell> told;
  size_t level;  // after all of it, of the 6 frames sent
};
void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.name; }
class InFlight : public ::testing::TestWithParam<EchoCase> {};

TEST_P(InFlight, IsWhatHasNoEchoYetOfTheFramesSent) {
  const EchoCase &c = GetParam();
  Wire wire;
  TransmitFifo fifo(no_clock);
  fifo.attach(1, wire.fds[0], true);
  fifo.configure(1, true, true);
  for (uint32_t n = 0; n < 6; ++n) ASSERT_EQ(fifo.send(1, numbered(n)), TransmitFifo::Sent::kNow);
  EXPECT_EQ(fifo.level(1), 6u);
  for (const Tell &t : c.told) {
    if (t.what == Told::kEcho) fifo.echoed(1, numbered(t.frame));
    if (t.what == Told::kDropped) fifo.dropped(1, t.frame);
    if (t.what == Told::kDrained) fifo.drained(1);
  }
  EXPECT_EQ(fifo.level(1), c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, InFlight,
    ::testing::Values(
        EchoCase{"every_echo", {{Told::kEcho, 0}, {Told::kEcho, 1}, {Told::kEcho, 2}, {Told::kEcho, 3},
                                {Told::kEcho, 4}, {Told::kEcho, 5}}, 0},
        EchoCase{"some_still_in_the_kernel", {{Told::kEcho, 0}, {Told::kEcho, 1}, {Told::kDrained, 0}}, 4},
        // Echoes 1 and 2 dropped: echo 3 shows they went before it.
        EchoCase{"echoes_dropped_midway", {{Told::kEcho, 0}, {Told::kDropped, 2}, {Told::kEcho, 3}}, 2},
        // The last echoes dropped: the socket read to its end, the drops stand for the next in line.
        EchoCase{"last_echoes_dropped", {{Told::kEcho, 0}, {Told::kEcho, 1}, {Told::kDropped, 4}, {Told::kDrained, 0}}, 0},
        // The socket counts its drops before the echoes queued ahead of them are read.
        EchoCase{"drops_counted_before_the_last_echoes_were_read",
                 {{Told::kEcho, 0}, {Told::kDropped, 4}, {Told::kEcho, 1}, {Told::kDrained, 0}}, 0},
        EchoCase{"drops_before_the_end_was_read", {{Told::kEcho, 0}, {Told::kDropped, 4}}, 5},
        // Drops of other frames taken for echoes: the late echo of frame 1 is passed over, and
        // the frames after it are still counted until their own echoes.
        EchoCase{"other_frames_dropped", {{Told::kEcho, 0}, {Told::kDropped, 1}, {Told::kDrained, 0}, {Told::kEcho, 1},
                                         {Told::kEcho, 2}}, 3},
        EchoCase{"an_echo_of_nothing_sent", {{Told::kEcho, 77}}, 6},
        // Echo 1 lost with no drop counted: echo 2 shows it went before, and the echoes after
        // it still count.
        EchoCase{"an_echo_lost_uncounted", {{Told::kEcho, 0}, {Told::kEcho, 2}, {Told::kEcho, 3}, {Told::kEcho, 4},
                                           {Told::kEcho, 5}}, 0},
        // Echoes looped back by the kernel out of order: the late one is passed over.
        EchoCase{"echoes_out_of_order", {{Told::kEcho, 1}, {Told::kEcho, 0}, {Told::kEcho, 3}, {Told::kEcho, 2},
                                        {Told::kEcho, 4}}, 1}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
