// The wrapper over the simulated board, as a legacy application sees it: both channels on one
// bus, the controller's life, FIFOs and objects, replay of recorded traces, and recording.
// Settings are the simulator's environment variables, set before the board is first opened;
// every test runs in its own process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "canL2.h"
#include "card_can.h"
#include "board_setup.h"
#include "scratch.h"
#include "talvero_standins.h"

namespace {

using namespace std::chrono_literals;

// Reads events until `n` have come or none has for `quiet`.
std::vector<Ev> read_events(size_t n, std::chrono::milliseconds quiet = 200ms) {
  // The leading :: matters: a plain read_events(n, quiet) would find this function first and call
  // itself for ever. The wrapper adds only the default of 200 ms.
  return ::read_events(n, quiet);
}

// Subtracts modulo 2^32 and reads the result as signed, so the order holds across the counter's
// wrap: for a = 0x10 and b = 0xFFFFFFF0 the difference is 0x20, which is positive, so a is later.
// This works while the two stamps are less than 2^31 apart; equal stamps are not later.
bool later(USIGN32 a, USIGN32 b) { return static_cast<int32_t>(a - b) > 0; }

// ---- Both channels on one bus -------------------------------------------------------------

TEST(SimulatedBoard, FramesCrossTheBusInTimeOrderAcrossTheWrap) {
  setenv("TALVERO_SIM_CLOCK_START", "0xFFF0BDC0", 1);  // 1 s before the counter wraps
  // With channel 1's acknowledgements on, each frame yields two events, its acknowledgement and
  // its reception. The counts of 2 * kFrames below rest on that.
  start_board(/*ack1=*/true);
  // One frame now, well before the wrap; then from about 50 ms before it, by the board's own
  // clock, a frame every 2 ms until five have gone after it, however slow the machine is.
  USIGN32 now = 0;
  ASSERT_EQ(CANPC_get_time(&now), 0);
  // Unsigned wrap-around gives the microseconds left until the counter passes zero: from
  // 0xFFF0BDC0 that is 1,000,000.
  const USIGN32 left = 0u - now;
  // A value in the upper half shows that the counter has not wrapped yet; the 10 ms margin leaves
  // room for the first frame to go out before it does.
  ASSERT_TRUE(now > 0x80000000u && left > 10000u) << "set-up took longer than a second";
  std::vector<Ev> evs;
  int sent = 0;
  // Sends one frame numbered by `sent`, then empties the receive queue so that a long run cannot
  // fill it. The events drained here are already in evs, which is why the final read asks only for
  // the remainder.
  auto send = [&] {
    USIGN8 data[2] = {static_cast<USIGN8>(sent), 0xA5};
    ASSERT_EQ(CANPC_send_data(0x100u + static_cast<USIGN32>(sent), 0, 2, data), 0);
    ++sent;
    for (Ev e{}; (e.kind = CANPC_read_ac(&e.p)) != 0;) evs.push_back(e);
  };
  send();
  // The guard keeps the unsigned subtraction from going below zero, and skips the sleep when the
  // wrap is already close.
  if (left > 60000u) std::this_thread::sleep_for(std::chrono::microseconds(left - 50000u));
  // The cap of 1000 ends the loop even if the clock never wraps, and keeps identifiers standard:
  // the last would be 0x100 + 999 = 0x4E7, below 0x7FF.
  for (int after_wrap = 0; after_wrap < 5 && sent < 1000;) {
    send();
    ASSERT_EQ(CANPC_get_time(&now), 0);
    if (now < 0x80000000u) ++after_wrap;
    std::this_thread::sleep_for(2ms);
  }
  const int kFrames = sent;
  for (const Ev &e : read_events(2 * static_cast<size_t>(kFrames) - evs.size())) evs.push_back(e);
  ASSERT_EQ(evs.size(), 2u * static_cast<size_t>(kFrames));
  bool wrapped = false;
  for (int i = 0; i < kFrames; ++i) {
    // Events come in pairs, acknowledgement first: frame i is at 2i and 2i + 1, so 2i - 1 below is
    // the reception of the frame before.
    const Ev &ack = evs[2 * static_cast<size_t>(i)], &rx = evs[2 * static_cast<size_t>(i) + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(ack.kind, TALVERO_EV_TX_ACK);
    EXPECT_EQ(ack.p.Can, 1);
    EXPECT_EQ(rx.kind, TALVERO_EV_DATA);
    EXPECT_EQ(rx.p.Can, 2);
    EXPECT_EQ(rx.p.Ident, 0x100u + static_cast<USIGN32>(i));
    EXPECT_EQ(rx.p.DataLength, 2);
    EXPECT_EQ(rx.p.RCV_data[0], static_cast<USIGN8>(i));
    EXPECT_EQ(rx.p.RCV_data[1], 0xA5);
    EXPECT_EQ(ack.p.Time, rx.p.Time) << "one frame, one instant on the bus";
    if (i > 0) {
      const USIGN32 before = evs[2 * static_cast<size_t>(i) - 1].p.Time;
      EXPECT_TRUE(later(rx.p.Time, before));
      // A plain comparison is wanted here. It is true just where the counter passed zero between
      // two frames, while later() must still put them in order.
      wrapped |= rx.p.Time < before;
    }
  }
  EXPECT_TRUE(wrapped) << "the sends span the counter's wrap";
}

struct Kind {
  const char *name;
  USIGN32 ident;
  bool ext, remote;
  INT32 length;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }
class FrameKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(FrameKinds, ArriveOnTheOtherChannelIntact) {
  const Kind k = GetParam();
  start_board();
  USIGN8 data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Channel 2 sends and channel 1 receives, the reverse of the wrap test. A remote frame takes a
  // length but no data.
  ASSERT_EQ(k.remote ? CANPC_send_remote2(k.ident, k.ext, k.length)
                     : CANPC_send_data2(k.ident, k.ext, k.length, data),
            0);
  const auto evs = read_events(1);
  ASSERT_EQ(evs.size(), 1u);
  // The event kind is a base value with the extended flag ORed in, so the whole value is compared,
  // not only its base.
  const INT32 kind = (k.remote ? TALVERO_EV_REMOTE : TALVERO_EV_DATA) |
                     (k.ext ? TALVERO_EV_EXTENDED : 0);
  EXPECT_EQ(evs[0].kind, kind);
  EXPECT_EQ(evs[0].p.Can, 1);
  EXPECT_EQ(evs[0].p.Ident, k.ident);
  EXPECT_EQ(evs[0].p.DataLength, k.length);
  if (!k.remote) {
    // The strings are built with an explicit length, so a zero byte would not cut the comparison
    // short and a length of 0 compares two empty strings.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(evs[0].p.RCV_data), static_cast<size_t>(k.length)),
              std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(k.length)));
  }
}

// The rows take both ends of the 11-bit range, the top of the 29-bit range, and an extended frame
// with identifier 0x5, which would pass for standard if the format were judged by the value. The
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FrameKinds,
    ::testing::Values(Kind{"std_empty", 0x000, false, false, 0}, Kind{"std_one", 0x7FF, false, false, 1},
                      Kind{"std_full", 0x123, false, false, 8}, Kind{"ext_full", 0x1FFFFFFF, true, false, 8},
                      Kind{"ext_small_id", 0x5, true, false, 3}, Kind{"std_remote", 0x456, false, true, 4},
                      Kind{"ext_remote", 0x12345678, true, true, 0}),
    [](const auto &p) { return std::string(p.param.name); });

// The checks walk one board through its states: not open, open without timing, timed, started,
// reset, started again, closed. Each expected code depends on the calls before it, so the order
// cannot be changed freely.
TEST(SimulatedBoard, RefusesWhatABoardRefuses) {
  CANL2_HANDLE h = 0;
  EXPECT_EQ(INIL2_initialize_channel(&h, "Talvero3"), TALVERO_E_NAME);
  EXPECT_EQ(CANPC_send_data(0x1, 0, 0, nullptr), TALVERO_E_HANDLE) << "board not open";
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  EXPECT_EQ(INIPC_initialize_board(nullptr), TALVERO_E_OPEN);
  USIGN8 data[8] = {};
  EXPECT_EQ(CANPC_send_data(0x1, 0, 1, data), TALVERO_E_STATE) << "before start";
  EXPECT_EQ(CANPC_start_chip(), TALVERO_E_STATE) << "no bit timing yet";
  EXPECT_EQ(CANPC_initialize_chip(0, 1, 12, 3, 0), TALVERO_E_ARG);
  ASSERT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), 0);
  // CANPC_start_chip starts both channels and reports an error if either lacks its timing, so
  // channel 2 needs its own call before the start can return 0.
  ASSERT_EQ(CANPC_initialize_chip2(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  EXPECT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), TALVERO_E_STATE) << "while started";
  EXPECT_EQ(CANPC_send_data(0x1, 0, 9, data), TALVERO_E_LENGTH);
  EXPECT_EQ(CANPC_send_data(0x1, 0, -1, data), TALVERO_E_LENGTH);
  // Each identifier is one past its format's limit: 0x7FF for standard, 0x1FFFFFFF for extended.
  EXPECT_EQ(CANPC_send_data(0x800, 0, 1, data), TALVERO_E_IDENT);
  EXPECT_EQ(CANPC_send_data(0x20000000, 1, 1, data), TALVERO_E_IDENT);
  EXPECT_EQ(CANPC_get_bus_state(1), TALVERO_BUS_ACTIVE);
  ASSERT_EQ(CANPC_reset_chip(), 0);
  EXPECT_EQ(CANPC_get_bus_state(2), TALVERO_BUS_OFF);
  EXPECT_EQ(CANPC_send_data(0x1, 0, 1, data), TALVERO_E_STATE) << "after reset";
  EXPECT_EQ(CANPC_start_chip(), 0) << "the reset keeps the bit timing";
  EXPECT_EQ(CANPC_send_data(0x1, 0, 1, data), 0) << "started again";
  INIPC_close_board();
  EXPECT_EQ(CANPC_start_chip(), TALVERO_E_HANDLE) << "closed: handle 0";
}

TEST(SimulatedBoard, AcceptanceFilterSelectsWhatArrives) {
  start_board();
  // A set mask bit must match the code: 0x12F & 0x7F0 is 0x120 and passes, while 0x130 & 0x7F0 is
  // 0x130 and does not. A zero extended mask compares nothing, so the extended frame passes. The
  // filter is channel 2's, the receiver of what channel 1 sends.
  ASSERT_EQ(CANPC_set_acceptance2(0x120, 0x7F0, 0, 0), 0);  // 0x120 to 0x12F, no extended filter
  USIGN8 d[1] = {1};
  for (USIGN32 id : {0x123u, 0x223u, 0x12Fu, 0x130u}) ASSERT_EQ(CANPC_send_data(id, 0, 1, d), 0);
  ASSERT_EQ(CANPC_send_data(0x1ABCDEF, 1, 1, d), 0);
  // Asks for more events than should come, so that a frame wrongly let through would show up in
  // the list.
  const auto evs = read_events(10, 50ms);
  std::vector<USIGN32> got;
  for (const auto &e : evs) got.push_back(e.p.Ident);
  EXPECT_EQ(got, (std::vector<USIGN32>{0x123, 0x12F, 0x1ABCDEF}));
}

TEST(SimulatedBoard, FullFifoCountsLostFramesAndFlagsTheNextEvent) {
  start_board();
  USIGN8 d[1] = {0};
  constexpr int kSent = TALVERO_RX_FIFO_SIZE + 44;
  // Nothing is read during the loop, so the receive FIFO fills and the last 44 frames are dropped.
  // The mask keeps identifiers within 11 bits.
  for (int i = 0; i < kSent; ++i) ASSERT_EQ(CANPC_send_data(static_cast<USIGN32>(i & 0x7FF), 0, 1, d), 0);
  EXPECT_EQ(CANPC_read_rcv_fifo_level(), TALVERO_RX_FIFO_SIZE);
  EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0);
  const auto evs = read_events(kSent, 50ms);
  ASSERT_EQ(evs.size(), static_cast<size_t>(TALVERO_RX_FIFO_SIZE));
  // The first event read after the overrun carries the flag and the count of lost frames; the flag
  // is clear again on the next.
  EXPECT_EQ(evs[0].p.RecOverrun_flag, 1);
  EXPECT_EQ(evs[0].p.RCV_fifo_lost_msg, 44);
  EXPECT_EQ(evs[1].p.RecOverrun_flag, 0);
  EXPECT_EQ(evs.back().p.Ident, static_cast<USIGN32>(TALVERO_RX_FIFO_SIZE - 1)) << "the oldest kept";
  ASSERT_EQ(CANPC_reset_lost_msg_counter(), 0);
  ASSERT_EQ(CANPC_send_data(0x1, 0, 1, d), 0);
  // at(0) throws if no event came, which fails the test instead of reading past an empty vector.
  EXPECT_EQ(read_events(1).at(0).p.RCV_fifo_lost_msg, 0);
}

TEST(SimulatedBoard, ObjectsKeepDataAndCyclicObjectsRepeat) {
  start_board();
  INT32 rx = 0, tx = 0;
  // The object on channel 2 receives and the one on channel 1 transmits, as the argument after the
  // number's address selects (0 or 1). Each is the first on its channel, and both get number 1.
  ASSERT_EQ(CANPC_define_object2(0x321, &rx, 0, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_object(0x456, &tx, 1, 0, 0, 0), 0);
  EXPECT_EQ(rx, 1);
  EXPECT_EQ(tx, 1);
  USIGN8 d[3] = {7, 8, 9};
  ASSERT_EQ(CANPC_send_data(0x321, 0, 3, d), 0);
  USIGN8 got[8] = {};
  USIGN32 when = 0;
  EXPECT_EQ(CANPC_read_rcv_data2(rx, got, &when), 1) << "new data";
  EXPECT_EQ(got[2], 9);
  EXPECT_NE(when, 0u);
  EXPECT_EQ(CANPC_read_rcv_data2(rx, got, &when), 0) << "nothing new since";
  EXPECT_EQ(CANPC_read_rcv_data2(5, got, &when), TALVERO_E_OBJECT);
  // The frame went to the receive FIFO as well as to the object. It is taken out here so that it
  // does not count among the cyclic frames below.
  read_events(1);

  USIGN8 payload[2] = {0xCA, 0xFE};
  // Writing only stores the data. Had it sent a frame too, four events would come below instead of
  // three.
  ASSERT_EQ(CANPC_write_object(tx, 2, payload), 0);
  INT32 len = 0;
  USIGN8 back[8] = {};
  ASSERT_EQ(CANPC_read_xmt_data(tx, &len, back), 0);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(back[1], 0xFE);
  ASSERT_EQ(CANPC_define_cyclic(tx, 5, 3), 0);  // every 5 ms, three times
  // The quiet time of 100 ms is far longer than the 5 ms period, so the read ends only after the
  // object has stopped.
  const auto evs = read_events(10, 100ms);
  ASSERT_EQ(evs.size(), 3u);
  for (const auto &e : evs) {
    EXPECT_EQ(e.p.Can, 2);
    EXPECT_EQ(e.p.Ident, 0x456u);
    EXPECT_EQ(e.p.RCV_data[0], 0xCA);
  }
  // From the first stamp to the third is two periods, 2 * 5000 us. Equality can be demanded
  // because the stamps follow the board's schedule, not the moment of reading.
  const int32_t gap = static_cast<int32_t>(evs[2].p.Time - evs[0].p.Time);
  EXPECT_EQ(gap, 10000) << "two periods of 5 ms apart";
}

// A cyclic object defined before the controller starts sends from the start, one period after
// it: no burst of the periods before, nothing stamped before the start.
TEST(SimulatedBoard, CyclicObjectDefinedBeforeTheStartSendsFromTheStart) {
  // The set-up goes step by step because the cyclic object has to be defined between the bit
  // timing and the start.
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  ASSERT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip2(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0), 0);
  INT32 tx = 0;
  ASSERT_EQ(CANPC_define_object(0x456, &tx, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_cyclic(tx, 10, 0), 0);  // every 10 ms, for ever
  // Thirty periods of 10 ms pass while the controller is stopped; if they were made up for at the
  // start, about 30 frames would come at once.
  std::this_thread::sleep_for(300ms);
  USIGN32 before_start = 0;
  // Taken just before the start, so it is never later than the start itself, and counting periods
  // from it cannot give too few.
  ASSERT_EQ(CANPC_get_time(&before_start), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  param_struct p;
  const INT32 first = CANPC_read_ac(&p);
  USIGN32 read = 0;
  ASSERT_EQ(CANPC_get_time(&read), 0);
  // Read by the board's clock: on a slow machine (valgrind, two cores) a period may have passed
  // before the read.
  if (read - before_start < 10000u) {
    EXPECT_EQ(first, 0) << "the first frame is due a period after the start";
  }
  std::this_thread::sleep_for(35ms);
  // The object never stops, so the quiet time must be shorter than its 10 ms period for the read
  // to end in the gap between two frames.
  auto evs = read_events(100, 5ms);
  // If the early read did return a frame, it goes back in at the front, so the count and the order
  // stay whole.
  if (first != 0) evs.insert(evs.begin(), Ev{first, p});
  USIGN32 after = 0;
  ASSERT_EQ(CANPC_get_time(&after), 0);
  ASSERT_GE(evs.size(), 1u);
  // Integer division gives the whole periods elapsed: 37,400 us allow at most 3 frames. `after` is
  // read last so that it covers every event collected.
  EXPECT_LE(evs.size(), (after - before_start) / 10000u) << "only the periods since the start";
  for (const Ev &e : evs) EXPECT_GE(e.p.Time - before_start, 10000u) << "stamped before the start";
}

TEST(SimulatedBoard, ErrorFrameDetectionReportsTheBusGoingActive) {
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  ASSERT_EQ(CANPC_enable_fifo(), 0);
  // Detection is switched on before the start, since the change to active that it reports happens
  // at the start. Each channel reports its own, hence two events.
  ASSERT_EQ(CANPC_enable_error_frame_detection(), 0);
  ASSERT_EQ(CANPC_initialize_chip(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip2(2, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  const auto evs = read_events(2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, TALVERO_EV_BUS_STATE);
  EXPECT_EQ(evs[0].p.Bus_state, TALVERO_BUS_ACTIVE);
  EXPECT_EQ(evs[1].p.Can, 2);
}

TEST(SimulatedBoard, ReportsItsVersionThroughTheWrapper) {
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  INT32 sw, fw, hw, license, chip[2];
  ASSERT_EQ(CANPC_get_version(&sw, &fw, &hw, &license, chip), 0);
  EXPECT_EQ(hw, 0x201);
  EXPECT_EQ(chip[1], chip[0]);
  USIGN32 t1 = 0, t2 = 0;
  ASSERT_EQ(CANPC_get_time(&t1), 0);
  std::this_thread::sleep_for(2ms);
  ASSERT_EQ(CANPC_get_time(&t2), 0);
  // sleep_for may sleep longer but not shorter, so only the lower bound is checked. The unsigned
  // difference holds even if the counter wraps in between.
  EXPECT_GE(t2 - t1, 2000u);
}

// Senders on both channels and pollers at once: every frame arrives exactly once, on the
// other channel.
TEST(SimulatedBoard, SendersAndPollersOnSeveralThreads) {
  start_board();
  constexpr USIGN32 kPerSender = 2000;
  // Counts frames over both channels; the pollers stop when it reaches 4000.
  std::atomic<USIGN32> received{0};
  std::vector<std::vector<USIGN32>> seen(2);  // per receiving channel, filled by the pollers
  std::mutex seen_m;
  auto sender = [](int channel) {
    for (USIGN32 i = 0; i < kPerSender; ++i) {
      USIGN8 d[4];
      std::memcpy(d, &i, 4);
      INT32 r;
      // A frame that finds the receiving FIFO full is lost, so wait for room (the level is
      // both FIFOs summed).
      while (CANPC_read_rcv_fifo_level() >= TALVERO_RX_FIFO_SIZE) std::this_thread::yield();
      // Each receiving FIFO has just one sender, so no other thread can take the room found by the
      // check above. The level sums both FIFOs, so a sum below the size means that each has room.
      r = channel == 1 ? CANPC_send_data(0x100, 0, 4, d) : CANPC_send_data2(0x200, 0, 4, d);
      ASSERT_EQ(r, 0);
    }
  };
  auto poller = [&] {
    param_struct p;
    while (received < 2 * kPerSender) {
      if (CANPC_read_ac(&p) == 0) continue;
      USIGN32 i;
      std::memcpy(&i, p.RCV_data, 4);
      // The lock is taken after the read, so two pollers may store their frames in another order
      // than they read them. That is why the lists are sorted before the check.
      std::lock_guard<std::mutex> lock(seen_m);
      seen[static_cast<size_t>(p.Can - 1)].push_back(i);
      ++received;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(sender, 1);
  threads.emplace_back(sender, 2);
  threads.emplace_back(poller);
  threads.emplace_back(poller);
  for (auto &t : threads) t.join();
  // All threads have been joined, so `seen` needs no lock here. With exactly 2000 entries that
  // sort to 0 to 1999, a lost or repeated frame would show as a wrong value at some index.
  for (const auto &got : seen) {
    ASSERT_EQ(got.size(), kPerSender);
    std::vector<USIGN32> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    for (USIGN32 i = 0; i < kPerSender; ++i) ASSERT_EQ(sorted[i], i) << "each frame once";
  }
}

// ---- Recording ------------------------------------------------------------------------------

TEST(SimulatedBoard, RecordingIsReadByCanUtils) {
  const std::string log = scratch("record.log"), asc = scratch("record.asc");
  setenv("TALVERO_SIM_RECORD", log.c_str(), 1);
  start_board();
  USIGN8 d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(CANPC_send_data(0x123, 0, 8, d), 0);
  ASSERT_EQ(CANPC_send_data2(0x1234567, 1, 3, d), 0);
  ASSERT_EQ(CANPC_send_remote(0x7DF, 0, 8), 0);
  ASSERT_EQ(CANPC_send_remote2(0x18DA00F1, 1, 0), 0);
  ASSERT_EQ(CANPC_send_data(0x000, 0, 0, d), 0);
  INIPC_close_board();

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Labelled with the channel that received each frame: channel 1 as can0, 2 as can1.
  ASSERT_EQ(lines.size(), 5u);
  // Standard identifiers are written with three hex digits and extended ones with eight, so
  // 0x1234567 becomes 01234567. A remote frame has R in place of data, followed by its length
  // unless that is 0.
  EXPECT_NE(lines[0].find(" can1 123#0102030405060708"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" can0 01234567#010203"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" can1 7DF#R8"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" can0 18DA00F1#R"), std::string::npos) << lines[3];

  const std::string cmd = "log2asc -I " + log + " -O " + asc + " can0 can1";
  // Needs log2asc from can-utils on the path; a missing tool gives a non-zero status and fails the
  // test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream converted(asc);
  int frames = 0;
  // Adds 1 for each line holding " Rx ", so the converter's header lines are not counted as
  // frames.
  for (std::string l; std::getline(converted, l);) frames += l.find(" Rx ") != std::string::npos;
  EXPECT_EQ(frames, 5);
}

}  // namespace
