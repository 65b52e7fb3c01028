// Reading the next event with TALVERO_WAIT_US on the simulated board, through the wrapper: a
// call that finds nothing waits once, not once per channel; whatever brings an event (another
// thread's send, a replayed frame falling due, a cyclic object) ends the wait with that event;
// a send from another thread is not held up by a waiting reader; without the setting nothing
// waits. A caller may block in talvero_wait_event instead. Times are read from the board's
// clock.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "board_setup.h"
#include "card_can.h"
#include "scratch.h"
#include "talvero_standins.h"

namespace {

using namespace std::chrono_literals;

constexpr USIGN32 kLong = 1000000;  // the longest wait, which an event must cut short (µs)

USIGN32 board_time() {
  USIGN32 t = 0;
  EXPECT_EQ(CANPC_get_time(&t), 0);
  return t;
}

// One call of CANPC_read_ac: its result, its event and how long it took by the board's clock.
struct Call {
  INT32 kind;
  param_struct p;
  USIGN32 took_us;
};
Call read_once() {
  Call c{};
  const USIGN32 before = board_time();
  c.kind = CANPC_read_ac(&c.p);
  c.took_us = board_time() - before;
  return c;
}

void wait_us(USIGN32 us) { setenv("TALVERO_WAIT_US", std::to_string(us).c_str(), 1); }

TEST(Wait, WithoutTheSettingAnEmptyReadReturnsAtOnce) {
  start_board();
  const Call c = read_once();
  EXPECT_EQ(c.kind, 0);
  EXPECT_LT(c.took_us, 50000u);
}

// The wrapper asks channel 1, then channel 2: the call waits the setting's time once.
TEST(Wait, AnEmptyCallWaitsItsTimeOnceNotOncePerChannel) {
  constexpr USIGN32 kWait = 200000;
  wait_us(kWait);
  start_board();
  for (int i = 0; i < 2; ++i) {
    const Call c = read_once();
    EXPECT_EQ(c.kind, 0);
    EXPECT_GE(c.took_us, kWait);
    EXPECT_LT(c.took_us, 2 * kWait) << "it waited for each channel";
  }
}

// Channel 2's frame, sent by another thread while channel 1's reader waits, ends the wait and
// is delivered by that call; the send is not held up by the waiting reader.
TEST(Wait, AnotherThreadsSendEndsTheWaitAndIsNotHeldUp) {
  wait_us(kLong);
  start_board();
  std::atomic<long long> send_took_us{-1};
  std::thread sender([&] {
    std::this_thread::sleep_for(100ms);
    USIGN8 d[1] = {0x5A};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(CANPC_send_data2(0x2A0, 0, 1, d), 0);
    send_took_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
  });
  const Call c = read_once();
  sender.join();
  EXPECT_EQ(c.kind, TALVERO_EV_DATA) << "woke for the frame";
  EXPECT_EQ(c.p.Can, 1);
  EXPECT_EQ(c.p.Ident, 0x2A0u);
  EXPECT_LT(c.took_us, kLong);
  EXPECT_GE(send_took_us.load(), 0);
  EXPECT_LT(send_took_us.load(), kLong / 2) << "the send waited for the reader";
}

// An event that the wrapper already holds for one channel is delivered at once: the read of
// the other channel that comes first does not wait.
TEST(Wait, AnEventHeldForTheOtherChannelIsDeliveredAtOnce) {
  wait_us(kLong);
  start_board();
  USIGN8 d[1] = {1};
  ASSERT_EQ(CANPC_send_data(0x101, 0, 1, d), 0);  // channel 2 receives it
  std::this_thread::sleep_for(2ms);
  ASSERT_EQ(CANPC_send_data2(0x102, 0, 1, d), 0);  // channel 1 receives it, later
  for (USIGN32 ident : {0x101u, 0x102u}) {
    const Call c = read_once();
    EXPECT_EQ(c.kind, TALVERO_EV_DATA);
    EXPECT_EQ(c.p.Ident, ident);
    EXPECT_LT(c.took_us, kLong / 2) << "waited with an event at hand";
  }
}

// In real-time pace a replayed frame ends the wait when it falls due.
TEST(Wait, AReplayedFrameEndsTheWaitWhenItIsDue) {
  const std::string trace = scratch("paced.log");
  std::ofstream(trace) << "(1700000000.000000) can0 101#01\n(1700000000.300000) can0 102#02\n";
  setenv("TALVERO_SIM_REPLAY1", trace.c_str(), 1);
  wait_us(kLong);
  start_board();
  Call first = read_once();
  ASSERT_EQ(first.kind, TALVERO_EV_DATA);
  ASSERT_EQ(first.p.Ident, 0x101u);
  const Call c = read_once();
  EXPECT_EQ(c.kind, TALVERO_EV_DATA) << "woke for the replayed frame";
  EXPECT_EQ(c.p.Ident, 0x102u);
  EXPECT_EQ(c.p.Time - first.p.Time, 300000u);
  EXPECT_LT(c.took_us, kLong);
}

// A cyclic object falling due ends the wait: channel 2 sends, channel 1 receives.
TEST(Wait, ACyclicObjectEndsTheWaitWhenItIsDue) {
  wait_us(kLong);
  start_board();
  INT32 tx = 0;
  ASSERT_EQ(CANPC_define_object2(0x3C0, &tx, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_cyclic2(tx, 100, 2), 0);
  for (int i = 0; i < 2; ++i) {
    const Call c = read_once();
    EXPECT_EQ(c.kind, TALVERO_EV_DATA) << "woke for the cyclic frame " << i;
    EXPECT_EQ(c.p.Can, 1);
    EXPECT_EQ(c.p.Ident, 0x3C0u);
    EXPECT_LT(c.took_us, kLong);
  }
}

// A caller that blocks in talvero_wait_event, looked up as an application finds it: it returns
// 0 when nothing came in its time and 1 as soon as another thread's frame is there; from its
// first call on the board's reads no longer wait, so a reader that drains until nothing is
// left is not held at its end; closed, the board says so.
TEST(Wait, ACallerThatBlocksItselfWaitsInTalveroWaitEvent) {
  using WaitEvent = int (*)(unsigned int);
  const auto wait_event = reinterpret_cast<WaitEvent>(::dlsym(RTLD_DEFAULT, "talvero_wait_event"));
  ASSERT_NE(wait_event, nullptr) << "the simulated board has it";
  wait_us(kLong);
  start_board();
  USIGN32 before = board_time();
  EXPECT_EQ(wait_event(50000), 0);
  EXPECT_GE(board_time() - before, 50000u) << "waited its time";
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    USIGN8 d[1] = {0x5A};
    EXPECT_EQ(CANPC_send_data2(0x2A0, 0, 1, d), 0);
  });
  before = board_time();
  EXPECT_EQ(wait_event(kLong), 1) << "woke for the frame";
  const USIGN32 woke_after = board_time() - before;
  sender.join();
  EXPECT_LT(woke_after, kLong / 2);
  const Call c = read_once();
  EXPECT_EQ(c.kind, TALVERO_EV_DATA);
  EXPECT_EQ(c.p.Ident, 0x2A0u);
  const Call empty = read_once();
  EXPECT_EQ(empty.kind, 0);
  EXPECT_LT(empty.took_us, kLong / 2) << "the read at the end did not wait";
  EXPECT_EQ(INIPC_close_board(), 0);
  EXPECT_EQ(wait_event(0), TALVERO_E_HANDLE);
}

TEST(Wait, ASettingOutOfRangeFailsTheOpen) {
  for (const char *bad : {"0", "1000001", "-5", "1ms"}) {
    setenv("TALVERO_WAIT_US", bad, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(INIPC_initialize_board(nullptr), TALVERO_E_ARG) << bad;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("TALVERO_WAIT_US must be"), std::string::npos) << said;
  }
}

}  // namespace
