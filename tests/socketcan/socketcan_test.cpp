// The wrapper over the SocketCAN channel library, run in a VM with the kernel's CAN stack
// (vcan0 and vcan1 up) and can-utils at the other end: frames of every kind both ways, one
// interface for both channels and a vxcan pair, filters, acknowledgements, cyclic objects kept
// by the kernel, a recorded trace played in, a flood, the interface going down and up, missing
// interfaces, and error frames. Each test runs in a VM of its own.

#include <gtest/gtest.h>

#include <linux/can.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "candump_frame.h"
#include "card_can.h"
#include "board_setup.h"
#include "scratch.h"
#include "vm_helpers.h"
#include "talvero_standins.h"

namespace {

using namespace vm;
using namespace std::chrono_literals;

// ---- Frames both ways --------------------------------------------------------------------

const std::vector<std::string> kEveryKind = {
    "000#",         "7FF#11",       "123#1122334455667788", "00000005#AA", "1FFFFFFF#0102030405060708",
    "456#R",        "456#R4",       "12345678#R8",          "7DF#0211",    "18DAF110#021001"};

TEST(SocketCan, FramesFromCansendArriveExactlyWithTheKernelsStamps) {
  SKIP_ON_CONTROLLERS("remote frames with a length, which break the emulated receiver");
  use("vcan0", "vcan1");
  start_board();
  const std::string dump = scratch("dump.log");
  {
    Background candump("candump -L vcan0 > " + dump, "vcan0");
    for (const std::string &f : kEveryKind) sh("cansend vcan0 " + f);
    std::this_thread::sleep_for(kSettle);
  }
  const auto evs = wait_events(kEveryKind.size());
  const auto dumped = lines_of(dump);
  ASSERT_EQ(evs.size(), kEveryKind.size());
  ASSERT_EQ(dumped.size(), kEveryKind.size());
  for (size_t i = 0; i < evs.size(); ++i) {
    SCOPED_TRACE(kEveryKind[i]);
    const auto [stamp, frame] = stamp_and_frame(dumped[i]);
    EXPECT_EQ(evs[i].p.Can, 1);
    EXPECT_EQ(frame_text(evs[i]), frame);
    EXPECT_EQ(evs[i].p.Time, stamp) << "the kernel's receive stamp, as candump saw it";
  }
}

TEST(SocketCan, FramesTheApplicationSendsAppearInCandumpExactly) {
  SKIP_ON_CONTROLLERS("remote frames with a length, which break the emulated receiver");
  use("vcan0", "vcan1");
  start_board();
  const std::string dump = scratch("sent.log");
  {
    Background candump("candump -L vcan1 > " + dump, "vcan1");
    for (const std::string &text : kEveryKind) {
      talvero_frame f{};
      const char *why = nullptr;
      ASSERT_EQ(talvero_parse_frame(text.data(), text.size(), &f, &why), TALVERO_FRAME_DATA);
      ASSERT_EQ(f.rtr ? CANPC_send_remote2(f.id, f.ext, f.len) : CANPC_send_data2(f.id, f.ext, f.len, f.data), 0);
    }
    std::this_thread::sleep_for(kSettle);
  }
  std::vector<std::string> frames;
  for (const std::string &l : lines_of(dump)) frames.push_back(stamp_and_frame(l).second);
  std::vector<std::string> want = kEveryKind;
  for (std::string &w : want)  // candump writes a remote frame's length only when not 0
    if (w.size() > 2 && w.compare(w.size() - 2, 2, "R0") == 0) w.pop_back();
  EXPECT_EQ(frames, want);
}

struct Wiring {
  const char *name, *setup, *undo, *can1, *can2;
};
void PrintTo(const Wiring &w, std::ostream *os) { *os << w.name; }
class Wired : public ::testing::TestWithParam<Wiring> {};

// Both channels on one bus: one interface twice, or the two ends of a vxcan pair. What one
// sends the other receives, with the sender's acknowledgement stamped when it left, and no
// channel hears itself.
TEST_P(Wired, WhatOneChannelSendsTheOtherReceives) {
  const Wiring w = GetParam();
  Change wiring(w.setup, w.undo);
  use(w.can1, w.can2);
  start_board(/*ack1=*/true, /*ack2=*/true);
  USIGN8 d[3] = {1, 2, 3};
  ASSERT_EQ(CANPC_send_data(0x101, 0, 3, d), 0);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(CANPC_send_data2(0x1234567, 1, 1, d), 0);
  const auto evs = wait_events(4);
  ASSERT_EQ(evs.size(), 4u);
  // Each frame gives the sender's acknowledgement and the other's reception; on equal stamps
  // the merged stream puts channel 1 first, so each pair is compared in stamp order.
  const INT32 ext = TALVERO_EV_EXTENDED;
  using Seen = std::vector<std::pair<INT32, INT32>>;  // (kind, channel)
  auto pair_of = [&](size_t i) {
    Seen s{{evs[i].kind, static_cast<INT32>(evs[i].p.Can)}, {evs[i + 1].kind, static_cast<INT32>(evs[i + 1].p.Can)}};
    std::sort(s.begin(), s.end());
    return s;
  };
  EXPECT_EQ(pair_of(0), (Seen{{TALVERO_EV_DATA, 2}, {TALVERO_EV_TX_ACK, 1}}));
  EXPECT_EQ(pair_of(2), (Seen{{TALVERO_EV_DATA | ext, 1}, {TALVERO_EV_TX_ACK | ext, 2}}));
  auto data_of = [&](size_t i) { return (evs[i].kind & 0xFF) == TALVERO_EV_DATA ? evs[i] : evs[i + 1]; };
  auto ack_of = [&](size_t i) { return (evs[i].kind & 0xFF) == TALVERO_EV_TX_ACK ? evs[i] : evs[i + 1]; };
  EXPECT_EQ(data_of(0).p.Ident, 0x101u);
  EXPECT_EQ(data_of(2).p.Ident, 0x1234567u);
  EXPECT_EQ(data_of(2).p.RCV_data[0], 1);
  for (size_t i : {size_t{0}, size_t{2}}) {
    const int32_t after = static_cast<int32_t>(data_of(i).p.Time - ack_of(i).p.Time);
    EXPECT_GE(after, 0);
    EXPECT_LT(after, 50000) << "the acknowledgement is stamped when the frame left";
  }
  EXPECT_TRUE(wait_events(1, 300ms).empty()) << "no channel hears its own frames";
}

INSTANTIATE_TEST_SUITE_P(
    Buses, Wired,
    ::testing::Values(Wiring{"one_interface", "true", "true", "vcan0", "vcan0"},
                      Wiring{"vxcan_pair", kVxcanPair, kNoVxcanPair, "vxcanA", "vxcanB"}),
    [](const auto &p) { return std::string(p.param.name); });

// The legacy filter, in the kernel (without acknowledgements) or in the model (with them):
// the same frames pass.
class Filter : public ::testing::TestWithParam<bool> {};

TEST_P(Filter, SelectsWhatArrivesWithOrWithoutAcknowledgements) {
  use("vcan0", "vcan1");
  start_board(/*ack1=*/GetParam());
  ASSERT_EQ(CANPC_set_acceptance(0x120, 0x7F0, 0x18DA0000, 0x1FFF0000), 0);
  for (const char *f : {"123#01", "223#02", "12F#03", "130#04", "18DAF110#05", "18DBF110#06", "125#R"})
    sh(std::string("cansend vcan0 ") + f);
  std::vector<USIGN32> got;
  for (const Ev &e : wait_events(10, 1000ms)) got.push_back(e.p.Ident);
  EXPECT_EQ(got, (std::vector<USIGN32>{0x123, 0x12F, 0x18DAF110, 0x125}));
}

INSTANTIATE_TEST_SUITE_P(Acks, Filter, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "with_acks" : "kernel"; });

// Channel 1 in object mode, channel 2 in FIFO mode with events the application leaves unread:
// channel 1's object still sees each new frame (only reading the merged stream may wait for
// the other channel's events).
TEST(SocketCan, ObjectsSeeNewFramesWhileTheOtherChannelHoldsEvents) {
  use("vcan0", "vcan1");
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  ASSERT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip2(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_interface(0, 0, 1, 0, 0, 0, 0, 0, 0, 0), 0);  // FIFO on channel 2 only
  INT32 rx = 0;
  ASSERT_EQ(CANPC_define_object(0x321, &rx, 0, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  sh("cansend vcan1 100#01 && cansend vcan1 100#02");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CANPC_read_rcv_fifo_level(), 2) << "channel 2's events, left unread";
  for (USIGN8 n = 1; n <= 3; ++n) {
    sh("cansend vcan0 321#0" + std::to_string(n));
    USIGN8 data[8] = {};
    USIGN32 when = 0;
    INT32 fresh = 0;
    for (auto until = std::chrono::steady_clock::now() + 2s; fresh == 0 && std::chrono::steady_clock::now() < until;)
      fresh = CANPC_read_rcv_data(rx, data, &when);
    ASSERT_EQ(fresh, 1) << "frame " << int{n};
    EXPECT_EQ(data[0], n);
  }
}

// ---- Cyclic objects, a trace played in, a flood ---------------------------------------------

TEST(SocketCan, CyclicObjectKeepsItsPeriodWhileTheApplicationSleeps) {
  use("vcan0", "vcan1");
  start_board();
  INT32 tx = 0;
  ASSERT_EQ(CANPC_define_object(0x3C0, &tx, 1, 0, 0, 0), 0);
  USIGN8 d[2] = {0xC0, 0xDE};
  ASSERT_EQ(CANPC_write_object(tx, 2, d), 0);
  const std::string dump = scratch("cyclic.log");
  {
    Background candump("candump -L vcan0 > " + dump, "vcan0");
    ASSERT_EQ(CANPC_define_cyclic(tx, 20, 0), 0);  // every 20 ms
    std::this_thread::sleep_for(1000ms);           // no call into the library meanwhile
    ASSERT_EQ(CANPC_define_cyclic(tx, 0, 0), 0);   // stopped
    std::this_thread::sleep_for(200ms);
  }
  const auto lines = lines_of(dump);
  const auto heard = wait_events(1, 300ms);
  EXPECT_TRUE(heard.empty()) << "channel 1 does not receive its own cyclic frames; it heard "
                             << (heard.empty() ? "" : frame_text(heard[0])) << " stamped "
                             << (heard.empty() ? 0u : heard[0].p.Time) << ", candump saw the last at "
                             << (lines.empty() ? 0u : stamp_and_frame(lines.back()).first);
  ASSERT_GE(lines.size(), 35u) << "about 50 frames in a second";
  ASSERT_LE(lines.size(), 65u);
  std::vector<USIGN32> gaps;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(stamp_and_frame(lines[i]).second, "3C0#C0DE");
    gaps.push_back(stamp_and_frame(lines[i]).first - stamp_and_frame(lines[i - 1]).first);
  }
  std::sort(gaps.begin(), gaps.end());
  const USIGN32 median = gaps[gaps.size() / 2];
  EXPECT_GT(median, 15000u);
  EXPECT_LT(median, 25000u);
}

// An aligned cyclic object sends nothing at the alignment: its next frame goes at the board
// time it was given (the real-time clock's, as candump stamps), then one each period. Its first
// frame of the definition went at once, as SocketCAN's do.
TEST(SocketCan, AnAlignedCyclicObjectWaitsForItsTime) {
  use("vcan0", "vcan1");
  start_board();
  INT32 tx = 0;
  ASSERT_EQ(CANPC_define_object(0x3C1, &tx, 1, 0, 0, 0), 0);
  USIGN8 d[1] = {0x11};
  ASSERT_EQ(CANPC_write_object(tx, 1, d), 0);
  const std::string dump = scratch("aligned.log");
  USIGN32 first = 0;
  {
    Background candump("candump -L vcan0 > " + dump, "vcan0");
    ASSERT_EQ(CANPC_define_cyclic(tx, 200, 0), 0);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(CANPC_get_time(&first), 0);
    first += 200000;
    ASSERT_EQ(talvero_align_cyclic(1, tx, first), 0);
    std::this_thread::sleep_for(450ms);  // the frames at first and 200 ms after
    ASSERT_EQ(CANPC_define_cyclic(tx, 0, 0), 0);
    std::this_thread::sleep_for(100ms);
  }
  const auto lines = lines_of(dump);
  ASSERT_EQ(lines.size(), 3u) << "the definition's frame, then two at their aligned times";
  for (size_t k = 1; k < lines.size(); ++k) {
    const USIGN32 late = stamp_and_frame(lines[k]).first - (first + static_cast<USIGN32>(k - 1) * 200000u);
    EXPECT_LT(late, 20000u) << "frame " << k << ": no earlier than its time, and soon after";
  }
}

// The cyclic objects of one channel, each a task of its own: a counted object sends exactly its
// count and a running one keeps its period whatever is written in between, to it or to
// another object; only a new period restarts its schedule. Checked against candump.
enum class Meanwhile { kNothing, kDataWritten, kPeriodChanged, kOtherChanged };
struct CyclicCase {
  const char *name;
  USIGN32 cycles;  // 0: for ever
  Meanwhile meanwhile;
};
void PrintTo(const CyclicCase &c, std::ostream *os) { *os << c.name; }
class CyclicObject : public ::testing::TestWithParam<CyclicCase> {};

TEST_P(CyclicObject, KeepsItsScheduleAndCount) {
  const CyclicCase c = GetParam();
  use("vcan0", "vcan1");
  start_board();
  INT32 a = 0, b = 0;
  ASSERT_EQ(CANPC_define_object(0x3C0, &a, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_object(0x3C1, &b, 1, 0, 0, 0), 0);
  USIGN8 data[2] = {0xA0, 0};
  ASSERT_EQ(CANPC_write_object(a, 2, data), 0);
  ASSERT_EQ(CANPC_write_object(b, 2, data), 0);
  constexpr USIGN32 kPeriodMs = 100, kNewPeriodMs = 50;
  constexpr auto kRun = 1000ms, kChangeAt = 250ms;
  const std::string dump = scratch("cyclic.log");
  std::chrono::steady_clock::duration ran{}, after_change{};
  std::chrono::steady_clock::time_point change_at{};
  {
    Background candump("candump -L vcan0 > " + dump, "vcan0");
    if (c.meanwhile == Meanwhile::kOtherChanged) {
      ASSERT_EQ(CANPC_define_cyclic(b, 30, 0), 0);
    }
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(CANPC_define_cyclic(a, kPeriodMs, c.cycles), 0);
    bool changed = false;
    for (USIGN8 n = 1; std::chrono::steady_clock::now() - begin < kRun; ++n) {
      std::this_thread::sleep_for(30ms);
      data[1] = n;
      if (c.meanwhile == Meanwhile::kDataWritten) {
      ASSERT_EQ(CANPC_write_object(a, 2, data), 0);
    }
      if (c.meanwhile == Meanwhile::kOtherChanged) {
      ASSERT_EQ(CANPC_write_object(b, 2, data), 0);
    }
      if (!changed && std::chrono::steady_clock::now() - begin >= kChangeAt) {
        changed = true;
        change_at = std::chrono::steady_clock::now();
        if (c.meanwhile == Meanwhile::kPeriodChanged) {
      ASSERT_EQ(CANPC_define_cyclic(a, kNewPeriodMs, c.cycles), 0);
    }
        if (c.meanwhile == Meanwhile::kOtherChanged) {
      ASSERT_EQ(CANPC_define_cyclic(b, 40, 0), 0);
    }
      }
    }
    ASSERT_EQ(CANPC_define_cyclic(a, 0, 0), 0);
    ASSERT_EQ(CANPC_define_cyclic(b, 0, 0), 0);
    ran = std::chrono::steady_clock::now() - begin;
    after_change = std::chrono::steady_clock::now() - change_at;
    std::this_thread::sleep_for(300ms);
  }
  std::vector<USIGN32> stamps;
  std::vector<int> values;  // the counter byte each frame carried
  for (const std::string &l : lines_of(dump)) {
    const auto [stamp, frame] = stamp_and_frame(l);
    if (frame.rfind("3C0#", 0) != 0) continue;
    ASSERT_EQ(frame.size(), 8u) << l;
    EXPECT_EQ(frame.substr(4, 2), "A0") << l;
    stamps.push_back(stamp);
    values.push_back(std::stoi(frame.substr(6, 2), nullptr, 16));
  }
  const bool restarted = c.meanwhile == Meanwhile::kPeriodChanged;
  // The kernel sends the first frame of a schedule at once, then one a period.
  auto frames_in = [](std::chrono::steady_clock::duration d, USIGN32 period_ms) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / period_ms + 1;
  };
  size_t from = 0;  // the first frame of the last schedule
  if (c.cycles) {
    const size_t want = restarted ? 3 + c.cycles : c.cycles;  // 3 of the first schedule before the change
    ASSERT_EQ(stamps.size(), want) << "exactly the count, each time it is defined";
    from = want - c.cycles;
  } else {
    const double want = restarted ? frames_in(ran - after_change, kPeriodMs) + frames_in(after_change, kNewPeriodMs)
                                  : frames_in(ran, kPeriodMs);
    ASSERT_NEAR(static_cast<double>(stamps.size()), want, 2.0);
    if (restarted) from = stamps.size() - static_cast<size_t>(frames_in(after_change, kNewPeriodMs));
  }
  std::vector<USIGN32> gaps;
  for (size_t i = from + 1; i < stamps.size(); ++i) gaps.push_back(stamps[i] - stamps[i - 1]);
  ASSERT_GE(gaps.size(), 3u);
  std::sort(gaps.begin(), gaps.end());
  const double period_us = 1000.0 * (restarted ? kNewPeriodMs : kPeriodMs);
  EXPECT_NEAR(gaps[gaps.size() / 2], period_us, period_us / 5) << "the median spacing";
  EXPECT_GT(gaps.front(), period_us / 2) << "no frame sent early";
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "each frame carries the data last written";
  if (c.meanwhile == Meanwhile::kDataWritten) {
    EXPECT_GE(std::set<int>(values.begin(), values.end()).size(), 3u) << "the new data went out";
  } else {
    EXPECT_EQ(values.back(), 0) << "unwritten data stays";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CyclicObject,
    ::testing::Values(CyclicCase{"forever_untouched", 0, Meanwhile::kNothing},
                      CyclicCase{"forever_data_written", 0, Meanwhile::kDataWritten},
                      CyclicCase{"forever_period_changed", 0, Meanwhile::kPeriodChanged},
                      CyclicCase{"forever_other_changed", 0, Meanwhile::kOtherChanged},
                      CyclicCase{"counted_untouched", 5, Meanwhile::kNothing},
                      CyclicCase{"counted_data_written", 5, Meanwhile::kDataWritten},
                      CyclicCase{"counted_period_changed", 5, Meanwhile::kPeriodChanged},
                      CyclicCase{"counted_other_changed", 5, Meanwhile::kOtherChanged}),
    [](const auto &p) { return std::string(p.param.name); });

// Another program on this machine sends the very frame of a cyclic task, between the task's
// own frames: the channel receives it; the task's own frames it does not.
TEST(SocketCan, AFrameLikeACyclicTasksFromAnotherProgramArrives) {
  use("vcan0", "vcan1");
  start_board();
  INT32 tx = 0;
  ASSERT_EQ(CANPC_define_object(0x3C0, &tx, 1, 0, 0, 0), 0);
  USIGN8 d[2] = {0xC0, 0xDE};
  ASSERT_EQ(CANPC_write_object(tx, 2, d), 0);
  RawSocket other("vcan0");
  ASSERT_EQ(CANPC_define_cyclic(tx, 200, 0), 0);  // its first frame now, then every 200 ms
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(60ms);  // well after the task's frame, long before the next
    other.send(0x3C0, {0xC0, 0xDE});
    other.send(0x3C0, {0x00, 0x00});
    std::this_thread::sleep_for(140ms);
  }
  ASSERT_EQ(CANPC_define_cyclic(tx, 0, 0), 0);
  std::vector<std::string> got;
  for (const Ev &e : wait_events(10, 500ms)) got.push_back(frame_text(e));
  EXPECT_EQ(got, (std::vector<std::string>{"3C0#C0DE", "3C0#0000", "3C0#C0DE", "3C0#0000", "3C0#C0DE", "3C0#0000"}));
}

// vxcan echoes nothing, so a frame's acknowledgement is made when it is sent; it still comes
// after the frames that arrived at the channel before it was sent, though they are read later.
TEST(SocketCan, AcknowledgementsOnVxcanKeepEachChannelsEventsInTimeOrder) {
  Change pair(kVxcanPair, kNoVxcanPair);
  use("vxcanA", "vxcanB");
  start_board(/*ack1=*/true, /*ack2=*/true);
  USIGN8 d[1] = {0};
  constexpr int kRounds = 50;
  std::vector<Ev> evs;
  for (int i = 0; i < kRounds; ++i) {
    for (Ev e{}; (e.kind = CANPC_read_ac(&e.p)) != 0;) evs.push_back(e);  // both sockets just asked
    d[0] = static_cast<USIGN8>(i);
    ASSERT_EQ(CANPC_send_data(0x100, 0, 1, d), 0);   // arrives at channel 2
    ASSERT_EQ(CANPC_send_data2(0x200, 0, 1, d), 0);  // sent by channel 2 right after
  }
  for (const Ev &e : wait_events(4 * kRounds - evs.size())) evs.push_back(e);
  ASSERT_EQ(evs.size(), 4u * kRounds);
  for (int ch = 1; ch <= 2; ++ch) {
    std::vector<std::pair<USIGN32, std::string>> seen;  // (stamp, what) of the channel's events
    for (const Ev &e : evs)
      if (e.p.Can == ch)
        seen.emplace_back(e.p.Time, ((e.kind & 0xFF) == TALVERO_EV_TX_ACK ? "ack " : "rx ") + frame_text(e));
    ASSERT_EQ(seen.size(), 2u * kRounds);
    for (size_t i = 1; i < seen.size(); ++i)
      ASSERT_GE(static_cast<int32_t>(seen[i].first - seen[i - 1].first), 0)
          << "channel " << ch << ": " << seen[i].second << " before " << seen[i - 1].second;
  }
}

TEST(SocketCan, RecordedTracePlayedInArrivesCompleteAndInOrderThroughTheMonitor) {
  SKIP_ON_CONTROLLERS("canplayer stops at the first ENOBUFS of a controller");
  const std::string trace = std::string(TALVERO_SHARED_DATA) + "/icsim-sample-can.log";
  TALVERO_NEEDS(std::ifstream(trace).good(), trace);
  const std::string out = scratch("monitor.log"), build = TALVERO_BUILD_DIR;
  Background monitor(build + "/talvero-can --can1 vcan0 --can2 vcan1 -- " + build +
                     "/apps/talvero-monitor --count 6158 --time 60 > " + out, "vcan0");
  sh("canplayer -I " + trace + " vcan0=can0");
  std::this_thread::sleep_for(1000ms);
  monitor.stop();
  std::vector<std::string> got, want;
  for (const std::string &l : lines_of(out)) got.push_back(l.substr(l.find(' ') + 1));
  for (const std::string &l : lines_of(trace)) want.push_back("ch1 " + l.substr(l.rfind(' ') + 1));
  ASSERT_EQ(want.size(), 6158u);
  EXPECT_EQ(got.size(), want.size());
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(g == got.end() && w == want.end())
      << "frames differ or are out of order from line " << (g - got.begin()) + 1 << ": got '"
      << (g == got.end() ? "(end)" : *g) << "', the trace has '" << (w == want.end() ? "(end)" : *w) << "'";
}

// A flood past what the application reads loses frames only in the kernel, and every lost
// frame is counted: what arrives and what is reported lost add up to what was sent, and each
// gap in the counting payloads is a frame the counter accounts for.
TEST(SocketCan, FloodLossesAreAllCounted) {
  SKIP_ON_CONTROLLERS("cangen -g 0 stops at the first ENOBUFS of a controller");
  use("vcan0", "vcan1");
  start_board();
  constexpr int kSent = 20000;
  sh("cangen vcan0 -g 0 -I 123 -L 8 -D i -n " + std::to_string(kSent) + " -i");
  std::vector<Ev> evs = wait_events(kSent, 1000ms);
  sh("cansend vcan0 7FF#");  // one frame more, to carry the count of the last losses
  const auto last = wait_events(1, 1000ms);
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(last[0].p.Ident, 0x7FFu);
  ASSERT_FALSE(evs.empty());
  const INT32 lost = last[0].p.RCV_fifo_lost_msg;
  EXPECT_GT(lost, 0) << "the flood was meant to overrun";
  EXPECT_EQ(static_cast<INT32>(evs.size()) + lost, kSent);
  bool flagged = false;
  for (const Ev &e : evs) flagged = flagged || e.p.RecOverrun_flag;
  EXPECT_TRUE(flagged || last[0].p.RecOverrun_flag) << "the loss is flagged on an event";
  uint64_t missing = 0, prev = 0;
  for (size_t i = 0; i < evs.size(); ++i) {
    uint64_t v = 0;
    std::memcpy(&v, evs[i].p.RCV_data, 8);
    missing += i ? v - prev - 1 : v;
    prev = v;
  }
  missing += kSent - 1 - prev;
  EXPECT_EQ(missing, static_cast<uint64_t>(lost));
  std::printf("flood of %d frames: %zu received, %d lost and counted\n", kSent, evs.size(), lost);
}

// ---- The transmit FIFO ------------------------------------------------------------------------

constexpr int kTxDepth = 512;  // the documented depth of a channel's transmit FIFO

// A burst as a legacy application sends it into the board's FIFO, on an interface with bus
// time (netem: about 4,500 frames a second, 10 in the kernel's queue): every send succeeds,
// every frame goes out once and in order, the acknowledgements come in order, and the FIFO's
// level rises and falls back to 0.
TEST(SocketCanTransmit, ABurstOnABusTimedInterfaceGoesOutWholeAndInOrder) {
  Change bus_time("tc qdisc add dev vcan0 root netem rate 576kbit limit 10", "tc qdisc del dev vcan0 root");
  use("vcan0", "vcan1");
  // The test's threads on one CPU, the FIFO's too (it inherits this one's): vcan0 does not echo,
  // so the kernel loops each frame back from the CPU that sends it, and the caller and the
  // FIFO's thread send in turn; on two CPUs of a loaded emulated machine a frame looped back on
  // one CPU can overtake another's, as the python keep-up test saw on vcan0.
  const int here = sched_getcpu();
  ASSERT_GE(here, 0);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(static_cast<size_t>(here), &cpus);
  ASSERT_EQ(sched_setaffinity(0, sizeof cpus, &cpus), 0);
  // The echoes wait in the socket until the burst is sent and the test reads them. The default
  // buffer holds 290 to 500 of them, so a loaded machine that held the test back for 60 ms lost
  // some (counted); this one holds them all.
  setenv("TALVERO_CAN_RCVBUF", "1048576", 1);
  start_board(/*ack1=*/true);
  constexpr int kBurst = 500;
  const std::string dump = scratch("burst.log");
  std::vector<Ev> acks;
  INT32 highest = 0;
  {
    Background candump("candump -L vcan0 > " + dump, "vcan0");
    for (int i = 0; i < kBurst; ++i) {
      USIGN8 d[2] = {static_cast<USIGN8>(i >> 8), static_cast<USIGN8>(i)};
      ASSERT_EQ(CANPC_send_data(0x100, 0, 2, d), 0) << "send " << i;
      highest = std::max(highest, CANPC_read_xmt_fifo_level());
    }
    for (auto until = std::chrono::steady_clock::now() + 20s;
         (acks.size() < kBurst || CANPC_read_xmt_fifo_level() != 0) && std::chrono::steady_clock::now() < until;) {
      for (const Ev &e : wait_events(kBurst, 50ms)) acks.push_back(e);
    }
    size_t tx_acks = 0;
    for (const Ev &e : acks) tx_acks += e.kind == TALVERO_EV_TX_ACK;
    EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0)
        << "all on the bus; " << acks.size() << " events read, " << tx_acks << " of them acknowledgements";
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(highest, 10) << "the FIFO held what the interface could not take yet";
  std::vector<std::string> sent, want;
  for (const std::string &l : lines_of(dump)) sent.push_back(stamp_and_frame(l).second);
  for (int i = 0; i < kBurst; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "100#%04X", i);
    want.push_back(text);
  }
  EXPECT_EQ(sent, want) << "every frame once, in order";
  ASSERT_EQ(acks.size(), static_cast<size_t>(kBurst))
      << (acks.empty() ? 0 : acks.back().p.RCV_fifo_lost_msg) << " frames counted lost";
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_EQ(acks[static_cast<size_t>(i)].kind, TALVERO_EV_TX_ACK);
    ASSERT_EQ(frame_text(acks[static_cast<size_t>(i)]), want[static_cast<size_t>(i)]) << "acknowledgement " << i;
  }
}

// On a slow bus (about 60 frames a second, one in the kernel's queue) the FIFO fills: the send
// after its depth is refused with -12; reset_xmt_fifo drops what still waits.
TEST(SocketCanTransmit, AFullFifoRefusesAndResetDropsWhatWaits) {
  Change slow_bus("tc qdisc add dev vcan0 root netem rate 8kbit limit 1", "tc qdisc del dev vcan0 root");
  use("vcan0", "vcan1");
  start_board();
  USIGN8 d[1] = {0};
  int accepted = 0;
  INT32 r = 0;
  while (accepted < 2 * kTxDepth && (r = CANPC_send_data(0x200, 0, 1, d)) == 0) ++accepted;
  EXPECT_EQ(r, TALVERO_E_BUS);
  EXPECT_GE(accepted, kTxDepth);
  EXPECT_LE(accepted, kTxDepth + 20) << "only the few the bus took meanwhile beyond the depth";
  EXPECT_GE(CANPC_read_xmt_fifo_level(), kTxDepth - 20);
  ASSERT_EQ(CANPC_reset_xmt_fifo(), 0);
  EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0) << "what waited was dropped";
  EXPECT_EQ(CANPC_send_data(0x200, 0, 1, d), 0) << "room again";
}

// ---- Interfaces that go away and come back -----------------------------------------------------

// vcan0 removed under the application and added again: the channel goes bus off with a
// message naming it, refuses sends meanwhile, and reopens on the new vcan0 by itself at the
// next call, with its acceptance filter and its cyclic object as before.
TEST(SocketCanReplug, ARemovedInterfaceAddedAgainIsUsedAsBefore) {
  SKIP_ON_CONTROLLERS("a controller cannot be removed (the controller tests take its link down and up)");
  use("vcan0", "vcan1");
  start_board_with_error_frames();
  ASSERT_EQ(CANPC_set_acceptance(0x123, 0x7FF, 0, 0xFFFFFFFF), 0);  // 123 only, no extended
  INT32 tx = 0;
  ASSERT_EQ(CANPC_define_object(0x3C0, &tx, 1, 0, 0, 0), 0);
  USIGN8 d[1] = {0x3C};
  ASSERT_EQ(CANPC_write_object(tx, 1, d), 0);
  ASSERT_EQ(CANPC_define_cyclic(tx, 50, 0), 0);
  ::testing::internal::CaptureStderr();
  // Added again as the VM made it (CAN FD's MTU), should the test end before it does so.
  const char *const add_vcan0 = "ip link add dev vcan0 mtu 72 type vcan && ip link set vcan0 up";
  Change removed("ip link del vcan0", std::string("ip link show vcan0 > /dev/null 2>&1 || { ") + add_vcan0 + "; }");
  auto evs = wait_events(1, 1000ms);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, TALVERO_EV_BUS_STATE);
  EXPECT_EQ(evs[0].p.Bus_state, TALVERO_BUS_OFF);
  EXPECT_EQ(CANPC_send_data(0x200, 0, 1, d), TALVERO_E_BUS) << "no interface to send on";
  sh(add_vcan0);
  const std::string dump = scratch("back.log");
  {
    Background candump("candump -L vcan0 > " + dump, "vcan0");
    evs = wait_events(1, 2000ms);  // the call that finds it back
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].p.Bus_state, TALVERO_BUS_ACTIVE);
    sh("cansend vcan0 124#01 && cansend vcan0 123#02");
    evs = wait_events(2, 1000ms);
    ASSERT_EQ(evs.size(), 1u) << "the filter holds as before";
    EXPECT_EQ(frame_text(evs[0]), "123#02");
    EXPECT_EQ(CANPC_send_data(0x200, 0, 1, d), 0);
    std::this_thread::sleep_for(300ms);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("channel 1: interface vcan0 was removed"), std::string::npos) << said;
  EXPECT_NE(said.find("channel 1: interface vcan0 is back"), std::string::npos) << said;
  size_t cyclic = 0, sent = 0;
  for (const std::string &l : lines_of(dump)) {
    const std::string frame = stamp_and_frame(l).second;
    cyclic += frame == "3C0#3C";
    sent += frame == "200#3C";
  }
  EXPECT_GE(cyclic, 3u) << "the cyclic object runs again";
  EXPECT_EQ(sent, 1u);
}

// ---- Waiting for the next event (TALVERO_WAIT_US) -------------------------------------------

USIGN32 board_time() {
  USIGN32 t = 0;
  EXPECT_EQ(CANPC_get_time(&t), 0);
  return t;
}

// An empty call waits its time once, though it asks both channels' sockets.
TEST(SocketCanWait, AnEmptyCallWaitsItsTimeOnce) {
  constexpr USIGN32 kWait = 200000;
  setenv("TALVERO_WAIT_US", std::to_string(kWait).c_str(), 1);
  use("vcan0", "vcan1");
  start_board();
  param_struct p;
  const USIGN32 before = board_time();
  EXPECT_EQ(CANPC_read_ac(&p), 0);
  const USIGN32 took = board_time() - before;
  EXPECT_GE(took, kWait);
  EXPECT_LT(took, 2 * kWait) << "it waited for each channel";
}

// A frame from another program ends the wait and is delivered by that call; a send from
// another thread of the application is not held up by the waiting reader, and its
// acknowledgement ends the wait too.
TEST(SocketCanWait, AFrameOrAnotherThreadsSendEndsTheWait) {
  constexpr USIGN32 kWait = 1000000;
  setenv("TALVERO_WAIT_US", std::to_string(kWait).c_str(), 1);
  use("vcan0", "vcan1");
  start_board(/*ack1=*/false, /*ack2=*/true);
  param_struct p;
  {
    RawSocket other("vcan0");
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      other.send(0x1A0, {0x11});
    });
    const USIGN32 before = board_time();
    const INT32 kind = CANPC_read_ac(&p);
    const USIGN32 took = board_time() - before;
    later.join();
    EXPECT_EQ(kind, TALVERO_EV_DATA) << "woke for the frame";
    EXPECT_EQ(p.Ident, 0x1A0u);
    EXPECT_LT(took, kWait);
  }
  std::atomic<long long> send_took_us{-1};
  std::thread sender([&] {
    std::this_thread::sleep_for(100ms);
    USIGN8 d[1] = {0x22};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(CANPC_send_data2(0x2B0, 0, 1, d), 0);
    send_took_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count();
  });
  const INT32 kind = CANPC_read_ac(&p);
  sender.join();
  EXPECT_EQ(kind, TALVERO_EV_TX_ACK) << "woke for the acknowledgement";
  EXPECT_EQ(p.Can, 2);
  EXPECT_GE(send_took_us.load(), 0);
  EXPECT_LT(send_took_us.load(), kWait / 2) << "the send waited for the reader";
}

// ---- Faults ---------------------------------------------------------------------------------

TEST(SocketCan, InterfaceDownAndUpGivesBusStatesAndAClearFailure) {
  use("vcan0", "vcan1");
  start_board_with_error_frames();
  Change down("ip link set vcan0 down", "ip link set vcan0 up");
  USIGN8 d[1] = {7};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CANPC_send_data(0x100, 0, 1, d), TALVERO_E_BUS);
  auto evs = wait_events(1, 500ms);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("interface vcan0 is down"), std::string::npos) << said;
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, TALVERO_EV_BUS_STATE);
  EXPECT_EQ(evs[0].p.Bus_state, TALVERO_BUS_OFF);
  EXPECT_EQ(CANPC_get_bus_state(1), TALVERO_BUS_OFF);
  EXPECT_EQ(CANPC_get_bus_state(2), TALVERO_BUS_ACTIVE);
  sh("ip link set vcan0 up");
  evs = wait_events(1, 1000ms);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].p.Bus_state, TALVERO_BUS_ACTIVE);
  EXPECT_EQ(CANPC_send_data(0x100, 0, 1, d), 0) << "working again";
  EXPECT_EQ(CANPC_get_bus_state(1), TALVERO_BUS_ACTIVE);
}

struct BadInterface {
  const char *name, *setup, *undo, *iface, *said;
};
void PrintTo(const BadInterface &b, std::ostream *os) { *os << b.name; }
class OpeningFails : public ::testing::TestWithParam<BadInterface> {};

// Refused with a clear code and one line naming the interface; the other channel is not opened.
TEST_P(OpeningFails, WithACodeAndTheInterfaceNamed) {
  const BadInterface b = GetParam();
  Change setup(b.setup, b.undo);
  use(b.iface, "vcan1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(INIPC_initialize_board(nullptr), TALVERO_E_INTERFACE);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(std::string("interface ") + b.iface + ": " + b.said), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  unsigned long h1 = 1, h2 = 1;
  ASSERT_EQ(CANPC_get_fd(&h1, &h2), 0);
  EXPECT_EQ(h1, 0u);
  EXPECT_EQ(h2, 0u) << "channel 2 is not opened after channel 1 failed";
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, OpeningFails,
    ::testing::Values(BadInterface{"missing", "true", "true", "can7", "does not exist"},
                      BadInterface{"down", "ip link add dev vcan9 type vcan", "ip link del vcan9", "vcan9", "is down"},
                      BadInterface{"not_can", "true", "true", "lo", "is not a CAN interface"}),
    [](const auto &p) { return std::string(p.param.name); });

struct ErrorFrame {
  const char *name, *frame;
  INT32 state, classes;
};
void PrintTo(const ErrorFrame &e, std::ostream *os) { *os << e.name; }
class ErrorFrames : public ::testing::TestWithParam<ErrorFrame> {};

// An error frame put on the bus by a raw socket reaches the application as a bus-state event.
TEST_P(ErrorFrames, BecomeBusStateEvents) {
  SKIP_ON_CONTROLLERS("error frames cannot be put on the bus of a controller");
  const ErrorFrame e = GetParam();
  use("vcan0", "vcan1");
  start_board_with_error_frames();
  sh(std::string("cansend vcan0 ") + e.frame);
  const auto evs = wait_events(1, 1000ms);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, TALVERO_EV_BUS_STATE);
  EXPECT_EQ(evs[0].p.Can, 1);
  EXPECT_EQ(evs[0].p.Bus_state, e.state);
  EXPECT_EQ(evs[0].p.Error_state, e.classes);
  EXPECT_EQ(CANPC_get_bus_state(1), e.state);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ErrorFrames,
    ::testing::Values(ErrorFrame{"warning", "20000004#0004000000000000", TALVERO_BUS_WARNING, 0x4},
                      ErrorFrame{"passive", "20000004#0010000000000000", TALVERO_BUS_PASSIVE, 0x4},
                      ErrorFrame{"bus_off", "20000040#0000000000000000", TALVERO_BUS_OFF, 0x40},
                      ErrorFrame{"ack", "20000020#0000000000000000", TALVERO_BUS_ACTIVE, 0x20}),
    [](const auto &p) { return std::string(p.param.name); });

// A controller's receive overrun (the error frame its driver sends, injected here) lost at
// least one frame: it is counted and flagged on the next event, with error frames on or off;
// only with them on is it a bus-state event too.
class ControllerOverrun : public ::testing::TestWithParam<bool> {};

TEST_P(ControllerOverrun, IsCountedAsALostFrame) {
  SKIP_ON_CONTROLLERS("error frames cannot be put on the bus of a controller (the controller tests provoke a real overrun)");
  const bool error_frames = GetParam();
  use("vcan0", "vcan1");
  if (error_frames) {
    start_board_with_error_frames();
  } else {
    start_board();
  }
  sh("cansend vcan0 20000004#0001000000000000 && cansend vcan0 123#11");
  const auto evs = wait_events(3, 1000ms);
  ASSERT_EQ(evs.size(), error_frames ? 2u : 1u);
  EXPECT_EQ(evs[0].kind, error_frames ? TALVERO_EV_BUS_STATE : TALVERO_EV_DATA);
  EXPECT_EQ(evs[0].p.RecOverrun_flag, 1) << "the first event after the loss";
  EXPECT_EQ(evs.back().p.Ident, 0x123u);
  EXPECT_EQ(evs.back().p.RCV_fifo_lost_msg, 1);
  if (error_frames) {
    EXPECT_EQ(evs[0].p.Error_state, 0x4) << "controller problem";
    EXPECT_EQ(evs[1].p.RecOverrun_flag, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(ErrorFrames, ControllerOverrun, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "error_frames_on" : "error_frames_off"; });

// TALVERO_CAN_RCVBUF sizes each socket's receive buffer; a bad value fails the open.
TEST(SocketCan, ReceiveBufferSetting) {
  use("vcan0", "vcan1");
  for (const char *bad : {"100", "1073741824", "big"}) {
    setenv("TALVERO_CAN_RCVBUF", bad, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(INIPC_initialize_board(nullptr), TALVERO_E_ARG) << bad;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("TALVERO_CAN_RCVBUF must be"), std::string::npos) << said;
  }
  setenv("TALVERO_CAN_RCVBUF", "4194304", 1);
  ::testing::internal::CaptureStderr();
  start_board();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "") << "as root the buffer is forced to the size asked";
  sh("cansend vcan0 123#01");
  EXPECT_EQ(wait_events(1).size(), 1u);
}

// vcan has no bit timing. By default the interface keeps its own (every other test sets the
// legacy timing and goes on); asked to apply it, it is refused with a clear code, the link left
// as it was.
TEST(SocketCan, BitTimingRefusedWhereTheInterfaceHasNone) {
  SKIP_ON_CONTROLLERS("a controller has bit timing");
  use("vcan0", "vcan1");
  setenv("TALVERO_CAN_BITTIMING", "apply", 1);
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), TALVERO_E_BIT_TIMING);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("interface vcan0: bit rate 500000 not set: the interface has no bit timing"),
            std::string::npos) << said;
  sh("ip link show vcan0 | grep -q 'state UNKNOWN\\|,UP'");
  INIPC_close_board();
  unsetenv("TALVERO_CAN_BITTIMING");
}

// What the channels receive off SocketCAN is recorded like the simulated board's: by the
// receiving channel. Each channel's socket is read when that channel is asked, so the two
// channels' lines may interleave out of time order; replay puts them back in order.
TEST(SocketCan, RecordingHoldsWhatTheChannelsReceived) {
  const std::string log = scratch("recorded.log");
  setenv("TALVERO_SIM_RECORD", log.c_str(), 1);
  use("vcan0", "vcan1");
  start_board();
  sh("cansend vcan1 1ABCDEF0#0102");
  sh("cansend vcan0 123#R2");
  ASSERT_EQ(wait_events(2).size(), 2u);
  INIPC_close_board();
  std::vector<std::string> got;
  for (const std::string &l : lines_of(log)) got.push_back(l.substr(l.find(' ') + 1));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"can0 123#R2", "can1 1ABCDEF0#0102"}));
}

// CAN FD frames on the bus are counted and skipped, as in replay; classic frames around them
// arrive.
TEST(SocketCan, CanFdFramesAreCountedAndSkipped) {
  SKIP_ON_CONTROLLERS("the emulated controllers have no CAN FD");
  use("vcan0", "vcan1");
  start_board();
  sh("cansend vcan0 123#11 && cansend vcan0 456##1112233 && cansend vcan0 789#33");
  const auto evs = wait_events(3, 1000ms);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].p.Ident, 0x123u);
  EXPECT_EQ(evs[1].p.Ident, 0x789u);
  ::testing::internal::CaptureStderr();
  INIPC_close_board();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("channel 1: skipped 1 CAN FD frames"), std::string::npos) << said;
}

// A trace replayed onto a SocketCAN channel arrives like a received frame, beside the bus's.
TEST(SocketCan, ReplayFeedsAChannelBesideTheBus) {
  const std::string trace = scratch("replay.log");
  std::ofstream(trace) << "(1700000000.000000) can0 101#01\n(1700000000.000100) can0 102#02\n";
  setenv("TALVERO_SIM_REPLAY2", trace.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  use("vcan0", "vcan1");
  start_board();
  sh("cansend vcan0 1FF#FF");
  std::vector<std::pair<INT32, USIGN32>> got;  // (channel, identifier)
  for (const Ev &e : wait_events(3)) got.emplace_back(static_cast<INT32>(e.p.Can), e.p.Ident);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<INT32, USIGN32>>{{1, 0x1FF}, {2, 0x101}, {2, 0x102}}));
}

}  // namespace
