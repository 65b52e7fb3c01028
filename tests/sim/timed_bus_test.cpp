// The simulated board's timed bus, through the wrapper as an application uses it: frames take
// their bit time and are stamped at their end of frame, the lowest identifier wins the bus,
// frames wait in the transmit FIFO, unacknowledged frames and a wrong bit rate drive the error
// counters through warning and passive to bus off, and faults come on cue. Every time asserted
// is a board stamp, never the wall clock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board_setup.h"
#include "card_can.h"
#include "frame_bits.h"
#include "scratch.h"
#include "talvero_standins.h"

namespace {

using namespace std::chrono_literals;

struct Rate {
  INT32 presc, tseg1, tseg2;
  uint32_t bitrate;
  uint32_t bit_us() const { return 1000000u / bitrate; }
};
constexpr Rate k10k{64, 16, 8, 10000}, k125k{8, 12, 3, 125000}, k500k{2, 12, 3, 500000}, k1M{1, 12, 3, 1000000};

USIGN32 board_time() {
  USIGN32 t = 0;
  EXPECT_EQ(CANPC_get_time(&t), 0);
  return t;
}

// Opens the board with both receive FIFOs, the given options, both channels at `rate` (or
// channel 2 at `rate2`, or not initialised at all when rate2 is null), and starts it.
void open_board(const Rate &rate, const Rate *rate2, bool acks, bool error_frames) {
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  if (error_frames) {
    ASSERT_EQ(CANPC_enable_error_frame_detection(), 0);
  }
  ASSERT_EQ(CANPC_initialize_chip(rate.presc, 1, rate.tseg1, rate.tseg2, 0), 0);
  if (rate2) {
    ASSERT_EQ(CANPC_initialize_chip2(rate2->presc, 1, rate2->tseg1, rate2->tseg2, 0), 0);
  }
  ASSERT_EQ(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0), 0);
  if (acks) {
    ASSERT_EQ(CANPC_enable_fifo_transmit_ack(), 0);
    ASSERT_EQ(CANPC_enable_fifo_transmit_ack2(), 0);
  }
  // Without channel 2's timing its start is refused; channel 1 starts all the same.
  ASSERT_EQ(CANPC_start_chip(), rate2 ? 0 : TALVERO_E_STATE);
}

talvero::Frame frame_of(const Ev &e) {
  talvero::Frame f{};
  f.id = e.p.Ident;
  f.ext = (e.kind & TALVERO_EV_EXTENDED) != 0;
  f.rtr = (e.kind & 0xFF) == TALVERO_EV_REMOTE;
  f.len = static_cast<unsigned char>(e.p.DataLength);
  std::memcpy(f.data, e.p.RCV_data, 8);
  return f;
}

std::vector<Ev> of_kind(const std::vector<Ev> &evs, INT32 kind, INT32 can) {
  std::vector<Ev> out;
  for (const Ev &e : evs)
    if ((e.kind & 0xFF) == kind && e.p.Can == can) out.push_back(e);
  return out;
}

// Faults on cue for the board opened next: the text in a scratch file, named by
// TALVERO_SIM_FAULTS; returns the file's path.
std::string set_faults(const char *name, const std::string &text) {
  const std::string path = scratch(name);
  std::ofstream(path) << text;
  setenv("TALVERO_SIM_FAULTS", path.c_str(), 1);
  return path;
}

// ---- Bus time --------------------------------------------------------------------------------

class Burst : public ::testing::TestWithParam<Rate> {};

// 200 frames sent on channel 1 in a loop: those that waited for the bus are stamped at channel 2
// exactly their bus time apart (intermission and the frame's bits), the acknowledgements carry
// the same stamps, and the FIFO's level falls while the application sleeps.
TEST_P(Burst, FramesThatWaitAreStampedExactlyTheirBusTimeApart) {
  const Rate rate = GetParam();
  open_board(rate, &rate, /*acks=*/true, false);
  constexpr int kFrames = 200;
  std::vector<USIGN32> sent_by;  // the board's time just after each send
  for (int i = 0; i < kFrames; ++i) {
    USIGN8 d[8] = {static_cast<USIGN8>(i), 0, 0xFF, static_cast<USIGN8>(i * 7), 0x55, 0, 0, static_cast<USIGN8>(i)};
    ASSERT_EQ(CANPC_send_data(0x100 + static_cast<USIGN32>(i % 3), 0, 1 + i % 8, d), 0) << i;
    sent_by.push_back(board_time());
  }
  const INT32 level = CANPC_read_xmt_fifo_level();
  EXPECT_GT(level, 0) << "frames wait for the bus";
  std::this_thread::sleep_for(5ms);
  EXPECT_LT(CANPC_read_xmt_fifo_level(), level) << "they go out while the application sleeps";
  const auto evs = read_events(2 * kFrames, 2000ms);
  EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0);
  const auto arrived = of_kind(evs, TALVERO_EV_DATA, 2), acks = of_kind(evs, TALVERO_EV_TX_ACK, 1);
  ASSERT_EQ(arrived.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(acks.size(), static_cast<size_t>(kFrames));
  int waited = 0;
  for (int i = 0; i < kFrames; ++i) {
    const size_t k = static_cast<size_t>(i);
    EXPECT_EQ(acks[k].p.Time, arrived[k].p.Time) << "the acknowledgement is the end of frame too";
    EXPECT_EQ(frame_of(arrived[k]).id, 0x100u + static_cast<USIGN32>(i % 3));
    if (i == 0 || static_cast<int32_t>(sent_by[k] - arrived[k - 1].p.Time) > 0) continue;
    ++waited;  // sent before the frame ahead of it had left
    const uint32_t bits = talvero::frame_bits(frame_of(arrived[k])) + talvero::kIntermissionBits;
    EXPECT_EQ(arrived[k].p.Time - arrived[k - 1].p.Time, bits * rate.bit_us()) << "frame " << i;
  }
  EXPECT_GT(waited, kFrames / 4) << "the burst outran the bus";
}

INSTANTIATE_TEST_SUITE_P(Rates, Burst, ::testing::Values(k125k, k500k, k1M),
                         [](const auto &p) { return std::to_string(p.param.bitrate); });

// Replayed frames are the other nodes' traffic: two recorded 10 us apart cannot overlap, so the
// second waits for the bus.
TEST(TimedBus, ReplayedFramesTakeTheBusAndWaitForIt) {
  const std::string trace = scratch("overlap.log");
  std::ofstream(trace) << "(1700000000.000000) can0 123#11\n(1700000000.000010) can0 456#2233\n";
  setenv("TALVERO_SIM_REPLAY", trace.c_str(), 1);
  open_board(k500k, &k500k, false, false);
  const auto evs = read_events(2, 1000ms);
  ASSERT_EQ(evs.size(), 2u);
  const uint32_t second = talvero::frame_bits(frame_of(evs[1])) + talvero::kIntermissionBits;
  EXPECT_EQ(evs[1].p.Time - evs[0].p.Time, second * k500k.bit_us());
}

// A recorded stamp is a frame's end: on a free bus, frames of different lengths end at their
// recorded stamps, so the spacing comes back to the microsecond (it came out a frame's bits off).
TEST(TimedBus, ReplayedFramesEndAtTheirRecordedStampsOnAFreeBus) {
  const std::string trace = scratch("spacing.log");
  std::ofstream(trace) << "(1700000000.000000) can0 100#\n(1700000000.010423) can0 101#0011223344556677\n"
                          "(1700000000.020000) can0 12345678#R\n(1700000000.030001) can0 7FF#FFFFFFFFFFFFFFFF\n";
  setenv("TALVERO_SIM_REPLAY", trace.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(open_board(k500k, &k500k, false, false));
  const auto evs = read_events(4, 1000ms);
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[1].p.Time - evs[0].p.Time, 10423u);
  EXPECT_EQ(evs[2].p.Time - evs[0].p.Time, 20000u);
  EXPECT_EQ(evs[3].p.Time - evs[0].p.Time, 30001u);
}

// The lines of a candump log as they stand now, as microseconds.
std::vector<int64_t> recorded_stamps(const std::string &path) {
  std::ifstream in(path);
  std::vector<int64_t> stamps;
  for (std::string line; std::getline(in, line);) {
    const size_t dot = line.find('.');
    stamps.push_back(std::stoll(line.substr(1, dot - 1)) * 1000000 + std::stoll(line.substr(dot + 1, 6)));
  }
  return stamps;
}

// The same trace replayed three times, each by a program of its own that starts at another
// moment, and recorded: the recordings' stamps, relative to their first, are the trace's to the
// microsecond, the first frame included.
TEST(TimedBus, AReplayRecordedThreeTimesGivesTheSameStampsEveryTime) {
  const std::string trace = scratch("thrice.log");
  std::ofstream(trace) << "(1700000000.000000) can0 7FF#FFFFFFFFFFFFFFFF\n(1700000000.001003) can0 100#\n"
                          "(1700000000.004321) can0 18DA00F1#0102\n(1700000000.006000) can0 123#R\n";
  const std::vector<int64_t> expected{0, 1003, 4321, 6000};
  for (int run = 0; run < 3; ++run) {
    const std::string record = scratch("thrice-" + std::to_string(run) + ".log");
    const pid_t child = ::fork();
    if (child == 0) {
      setenv("TALVERO_SIM_REPLAY", trace.c_str(), 1);
      setenv("TALVERO_SIM_RECORD", record.c_str(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(run * 7));
      open_board(k500k, &k500k, false, false);
      const bool all = read_events(4, 500ms).size() == 4;
      ::_exit(INIPC_close_board() == 0 && all && !::testing::Test::HasFailure() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0) << "run " << run;
    const std::vector<int64_t> stamps = recorded_stamps(record);
    ASSERT_EQ(stamps.size(), expected.size()) << "run " << run;
    for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[0], expected[i]) << "run " << run << " frame " << i;
  }
}

// Cyclic objects are the controller's: while the application sleeps and calls nothing, they keep
// their periods, more frames of them than a controller's queue holds; the other channel finds
// every frame, each exactly a period after the one before.
TEST(TimedBus, CyclicObjectsKeepTheirPeriodsWhileTheProgramSleeps) {
  open_board(k500k, &k500k, false, false);
  INT32 fast = 0, slow = 0;
  ASSERT_EQ(CANPC_define_object(0x100, &fast, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_object(0x1A0, &slow, 1, 0, 0, 0), 0);
  USIGN8 d[2] = {0x11, 0x22};
  ASSERT_EQ(CANPC_write_object(fast, 2, d), 0);
  ASSERT_EQ(CANPC_write_object(slow, 1, d), 0);
  // Each object's schedule starts at its definition, no later than the time read after it.
  ASSERT_EQ(CANPC_define_cyclic(fast, 10, 0), 0);
  const USIGN32 fast_from = board_time();
  ASSERT_EQ(CANPC_define_cyclic(slow, 20, 0), 0);
  const USIGN32 slow_from = board_time();
  std::this_thread::sleep_for(1200ms);  // 120 periods of the fast one: more than a queue of 64
  const USIGN32 slept = board_time();
  ASSERT_EQ(CANPC_define_cyclic(fast, 0, 0), 0);
  ASSERT_EQ(CANPC_define_cyclic(slow, 0, 0), 0);
  const auto evs = read_events(1000, 50ms);
  for (const auto &[ident, period, from] : {std::tuple{0x100u, 10000u, fast_from}, std::tuple{0x1A0u, 20000u, slow_from}}) {
    std::vector<USIGN32> at;
    for (const Ev &e : of_kind(evs, TALVERO_EV_DATA, 2))
      if (e.p.Ident == ident && e.p.Time - fast_from <= slept - fast_from) at.push_back(e.p.Time);
    // Every period that ended, and the frame's bits, before the sleep's end.
    EXPECT_GE(at.size(), (slept - from) / period - 1) << std::hex << ident;
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], period) << std::hex << ident << " frame " << i;
  }
  for (const Ev &e : evs) EXPECT_EQ(e.p.RecOverrun_flag, 0) << "nothing lost";
}

// With the limit raised, a channel defines many more objects than the maker's 64, and each
// cyclic one keeps its period in bus time: 100 of 100 ms start together and contend in the same
// order every period, so each frame comes exactly a period after its last.
TEST(TimedBus, ARaisedObjectLimitKeepsEveryPeriodOfManyCyclicObjects) {
  open_board(k500k, &k500k, false, false);
  INT32 object = 0;
  for (USIGN32 k = 0; k < TALVERO_OBJECTS; ++k) ASSERT_EQ(CANPC_define_object(0x200 + k, &object, 1, 0, 0, 0), 0);
  EXPECT_EQ(CANPC_define_object(0x300, &object, 1, 0, 0, 0), TALVERO_E_OBJECT) << "the maker's count first";
  for (unsigned bad : {TALVERO_OBJECTS - 1u, TALVERO_MOST_OBJECTS + 1u})
    EXPECT_EQ(talvero_set_object_limit(bad), TALVERO_E_ARG) << bad;
  ASSERT_EQ(talvero_set_object_limit(TALVERO_MOST_OBJECTS), 0);
  for (USIGN32 k = TALVERO_OBJECTS; k < 100; ++k) ASSERT_EQ(CANPC_define_object(0x200 + k, &object, 1, 0, 0, 0), 0) << k;
  EXPECT_EQ(object, 100);
  for (INT32 k = 1; k <= 100; ++k) {
    USIGN8 d[8] = {static_cast<USIGN8>(k), 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(CANPC_write_object(k, 8, d), 0);
    ASSERT_EQ(CANPC_define_cyclic(k, 100, 0), 0);
  }
  std::vector<Ev> evs;  // read as they come: a second of them is more than the FIFO holds
  for (const auto until = std::chrono::steady_clock::now() + 1050ms; std::chrono::steady_clock::now() < until;)
    for (const Ev &e : read_events(256, 10ms)) evs.push_back(e);
  for (INT32 k = 1; k <= 100; ++k) ASSERT_EQ(CANPC_define_cyclic(k, 0, 0), 0);
  std::map<USIGN32, std::vector<USIGN32>> at;
  for (const Ev &e : of_kind(evs, TALVERO_EV_DATA, 2)) at[e.p.Ident].push_back(e.p.Time);
  EXPECT_EQ(at.size(), 100u);
  for (const auto &[ident, times] : at) {
    EXPECT_GE(times.size(), 10u) << std::hex << ident;
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 100000u) << std::hex << ident;
  }
  for (const Ev &e : evs) EXPECT_EQ(e.p.RecOverrun_flag, 0) << "nothing lost";
  EXPECT_EQ(talvero_set_object_limit(TALVERO_OBJECTS), 0);
}

// An aligned cyclic object sends its next frame at the board time it was given and every
// period after, whenever its program defined it: two objects a few microseconds apart in their
// definitions keep the phase they were given to each other. The errors name what is wrong.
TEST(TimedBus, AnAlignedCyclicObjectStartsAtTheBoardTimeItWasGiven) {
  open_board(k500k, &k500k, false, false);
  INT32 a = 0, b = 0, idle = 0;
  USIGN8 d[1] = {0x55};
  ASSERT_EQ(CANPC_define_object(0x100, &a, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_object(0x101, &b, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_object(0x102, &idle, 1, 0, 0, 0), 0);
  for (INT32 o : {a, b}) ASSERT_EQ(CANPC_write_object(o, 1, d), 0);
  ASSERT_EQ(CANPC_define_cyclic(a, 10, 0), 0);
  ASSERT_EQ(CANPC_define_cyclic(b, 10, 0), 0);
  // Frames of the definition's schedule may go meanwhile on a slow machine: after the alignment
  // returned, none but the aligned ones.
  const USIGN32 first = board_time() + 200000;
  ASSERT_EQ(talvero_align_cyclic(1, a, first), 0);
  ASSERT_EQ(talvero_align_cyclic(1, b, first + 2345), 0);
  const USIGN32 aligned = board_time();
  EXPECT_EQ(talvero_align_cyclic(1, idle, first), TALVERO_E_OBJECT) << "not sending cyclically";
  EXPECT_EQ(talvero_align_cyclic(1, 99, first), TALVERO_E_OBJECT) << "no such object";
  EXPECT_EQ(talvero_align_cyclic(1, a, board_time() - 1000), TALVERO_E_ARG) << "not ahead";
  EXPECT_EQ(talvero_align_cyclic(3, a, first), TALVERO_E_HANDLE) << "no such channel";
  std::vector<Ev> evs;
  for (const auto until = std::chrono::steady_clock::now() + 450ms; std::chrono::steady_clock::now() < until;)
    for (const Ev &e : read_events(64, 10ms)) evs.push_back(e);
  std::map<USIGN32, std::vector<USIGN32>> at;  // each frame's start: its end less its bits at 500 kbit/s
  for (const Ev &e : of_kind(evs, TALVERO_EV_DATA, 2)) {
    const USIGN32 start = e.p.Time - talvero::frame_bits(frame_of(e)) * 2;
    if (static_cast<int32_t>(start - aligned) > 0) at[e.p.Ident].push_back(start);
  }
  ASSERT_GE(at[0x100].size(), 10u);
  ASSERT_GE(at[0x101].size(), 10u);
  EXPECT_EQ(at[0x100][0], first);
  EXPECT_EQ(at[0x101][0], first + 2345);
  for (const auto &[ident, times] : at)
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 10000u) << std::hex << ident;
}

// The recording goes on while the application sleeps: what its cyclic object sent is in the
// file before the application calls the board again, each frame a period after the one before,
// so that a program killed in its sleep leaves what the bus carried until then.
TEST(TimedBus, TheRecordingGoesOnWhileTheProgramSleeps) {
  const std::string record = scratch("asleep.log");
  setenv("TALVERO_SIM_RECORD", record.c_str(), 1);
  open_board(k500k, &k500k, false, false);
  INT32 object = 0;
  ASSERT_EQ(CANPC_define_object(0x2C0, &object, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_cyclic(object, 10, 0), 0);
  std::this_thread::sleep_for(600ms);  // no call of the board meanwhile
  const std::vector<int64_t> stamps = recorded_stamps(record);
  ASSERT_GE(stamps.size(), 40u) << "written while the program slept";
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 10000) << "frame " << i;
}

// A read that waits (TALVERO_WAIT_US) wakes for the frame the bus delivers, at its end of frame.
TEST(TimedBus, AWaitingReadWakesForTheFrameTheBusDelivers) {
  setenv("TALVERO_WAIT_US", "1000000", 1);
  open_board(k125k, &k125k, false, false);
  const USIGN32 before = board_time();
  USIGN8 d[8] = {};
  ASSERT_EQ(CANPC_send_data2(0x321, 0, 8, d), 0);
  param_struct p{};
  INT32 kind = 0;
  for (int i = 0; i < 3 && kind == 0; ++i) kind = CANPC_read_ac(&p);
  ASSERT_EQ(kind, TALVERO_EV_DATA);
  EXPECT_LT(board_time() - before, 500000u) << "woken by the frame, not the end of the wait";
  EXPECT_GE(p.Time - before, talvero::frame_bits(frame_of({kind, p})) * k125k.bit_us());
}

// ---- Arbitration -----------------------------------------------------------------------------

// Both channels unplugged until 0.3 s while their FIFOs and a cyclic object get frames ready;
// when they are plugged in, the frames go in the order of their identifiers: the base
// identifier first, standard before extended, data before remote.
TEST(TimedBus, FramesReadyTogetherGoInTheOrderOfTheirIdentifiers) {
  set_faults("together.txt", "0 1 unplug\n0 2 unplug\n0.3 1 plug\n0.3 2 plug\n");
  open_board(k500k, &k500k, false, false);
  INT32 object = 0;
  ASSERT_EQ(CANPC_define_object(0x0FF, &object, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_cyclic(object, 1, 1), 0);  // due in 1 ms, once
  USIGN8 d[1] = {1};
  ASSERT_EQ(CANPC_send_data(0x04000000, 1, 1, d), 0);  // extended, base identifier 0x100
  ASSERT_EQ(CANPC_send_remote(0x100, 0, 0), 0);
  ASSERT_EQ(CANPC_send_data2(0x100, 0, 1, d), 0);
  ASSERT_EQ(CANPC_send_remote2(0x04000000, 1, 0), 0);
  EXPECT_EQ(CANPC_read_xmt_fifo_level(), 4) << "all waiting while the cables are out";
  std::vector<std::string> order;
  for (const Ev &e : read_events(5, 2000ms)) {
    const talvero::Frame f = frame_of(e);
    char id[16];
    std::snprintf(id, sizeof id, f.ext ? "%08X" : "%03X", f.id);
    order.push_back(std::string(id) + (f.rtr ? "#R" : "#"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0FF#", "100#", "04000000#", "100#R", "04000000#R"}));
}

// ---- Acknowledgement and fault confinement -------------------------------------------------

std::vector<INT32> states(const std::vector<Ev> &evs, INT32 can) {
  std::vector<INT32> out;
  for (const Ev &e : of_kind(evs, TALVERO_EV_BUS_STATE, can)) out.push_back(e.p.Bus_state);
  return out;
}

// Alone on the bus with channel 2 not started, channel 1's frame is never acknowledged: it
// retries, goes warning and passive, and stays passive. Once channel 2 starts, the frame arrives
// once, and each later success lowers the counter until the channel is error active again.
TEST(TimedBus, AloneUnacknowledgedGoesPassiveAndRecoversWithSuccesses) {
  setenv("TALVERO_SIM_NODES", "none", 1);
  open_board(k500k, nullptr, /*acks=*/false, /*error_frames=*/true);
  USIGN8 d[2] = {0xAB, 0xCD};
  ASSERT_EQ(CANPC_send_data(0x123, 0, 2, d), 0);
  auto evs = read_events(10, 300ms);
  EXPECT_EQ(states(evs, 1), (std::vector<INT32>{TALVERO_BUS_ACTIVE, TALVERO_BUS_WARNING, TALVERO_BUS_PASSIVE}));
  EXPECT_EQ(CANPC_get_bus_state(1), TALVERO_BUS_PASSIVE) << "an error-passive sender stays passive";
  EXPECT_EQ(CANPC_read_xmt_fifo_level(), 1) << "and keeps retrying";
  ASSERT_EQ(CANPC_initialize_chip2(k500k.presc, 1, k500k.tseg1, k500k.tseg2, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  evs = read_events(10, 300ms);
  ASSERT_EQ(of_kind(evs, TALVERO_EV_DATA, 2).size(), 1u) << "the frame arrives once";
  // The counter stands at 128: the first success makes it 127 (warning), the 33rd 95 (active).
  EXPECT_EQ(states(evs, 1), (std::vector<INT32>{TALVERO_BUS_WARNING}));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(CANPC_send_data(0x123, 0, 2, d), 0);
  evs = read_events(40, 300ms);
  EXPECT_EQ(of_kind(evs, TALVERO_EV_DATA, 2).size(), 32u);
  EXPECT_EQ(states(evs, 1), (std::vector<INT32>{TALVERO_BUS_ACTIVE}));
}

// Channel 2 at 125 kbit/s on a 500 kbit/s bus receives nothing, and each of its attempts is an
// error: warning after 12, passive after 16, bus off after 32, each attempt 15 bits and 3 of
// intermission (and 8 of suspend transmission while passive) at its own rate. reset_chip and
// start_chip bring it back, error active after 128 times 11 recessive bits.
TEST(TimedBus, AWrongBitRateEndsBusOffAndTheResetRecovers) {
  open_board(k500k, &k125k, false, /*error_frames=*/true);
  read_events(2, 200ms);  // both error active at the start
  USIGN8 d[1] = {1};
  ASSERT_EQ(CANPC_send_data(0x111, 0, 1, d), 0);  // on the bus, to channel 2's noise
  ASSERT_EQ(CANPC_send_data2(0x222, 0, 1, d), 0);
  const auto evs = read_events(10, 300ms);
  EXPECT_TRUE(of_kind(evs, TALVERO_EV_DATA, 2).empty()) << "a wrong rate hears nothing";
  const auto changes = of_kind(evs, TALVERO_EV_BUS_STATE, 2);
  ASSERT_EQ(states(evs, 2), (std::vector<INT32>{TALVERO_BUS_WARNING, TALVERO_BUS_PASSIVE, TALVERO_BUS_OFF}));
  const USIGN32 bit = k125k.bit_us();
  EXPECT_EQ(changes[1].p.Time - changes[0].p.Time, 4 * (15 + 3) * bit) << "attempts 13 to 16";
  EXPECT_EQ(changes[2].p.Time - changes[1].p.Time, 16 * (15 + 3 + 8) * bit) << "attempts 17 to 32";
  EXPECT_EQ(CANPC_get_bus_state(2), TALVERO_BUS_OFF);
  EXPECT_EQ(CANPC_send_data2(0x222, 0, 1, d), TALVERO_E_BUS) << "bus off sends nothing";

  ASSERT_EQ(CANPC_reset_chip(), 0);
  EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0) << "the reset dropped the FIFO";
  ASSERT_EQ(CANPC_initialize_chip2(k500k.presc, 1, k500k.tseg1, k500k.tseg2, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip(k500k.presc, 1, k500k.tseg1, k500k.tseg2, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  const auto back = of_kind(read_events(4, 300ms), TALVERO_EV_BUS_STATE, 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].p.Bus_state, TALVERO_BUS_OFF) << "recovering from its start";
  EXPECT_EQ(back[1].p.Bus_state, TALVERO_BUS_ACTIVE);
  EXPECT_EQ(back[1].p.Time - back[0].p.Time, 128u * 11u * k500k.bit_us());
  ASSERT_EQ(CANPC_send_data2(0x222, 0, 1, d), 0);
  EXPECT_EQ(of_kind(read_events(1, 300ms), TALVERO_EV_DATA, 1).size(), 1u) << "it sends again";
}

// With no rate set for the bus, controllers that all restart at another rate take the bus with
// them: it runs at the rate of the first that starts while none runs.
TEST(TimedBus, ControllersThatAllRestartAtAnotherRateMoveTheBus) {
  open_board(k500k, &k500k, false, false);
  ASSERT_EQ(CANPC_reset_chip(), 0);
  ASSERT_EQ(CANPC_initialize_chip(k125k.presc, 1, k125k.tseg1, k125k.tseg2, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip2(k125k.presc, 1, k125k.tseg1, k125k.tseg2, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  USIGN8 d[2] = {1, 2};
  ASSERT_EQ(CANPC_send_data(0x111, 0, 2, d), 0);
  ASSERT_EQ(CANPC_send_data(0x112, 0, 2, d), 0);
  const USIGN32 sent = board_time();
  const auto two = of_kind(read_events(2, 300ms), TALVERO_EV_DATA, 2);
  ASSERT_EQ(two.size(), 2u) << "at 125 kbit/s on a 125 kbit/s bus";
  const uint32_t bits = talvero::frame_bits(frame_of(two[1])) + talvero::kIntermissionBits;
  if (static_cast<int32_t>(sent - two[0].p.Time) < 0) {  // the second waited for the first
    EXPECT_EQ(two[1].p.Time - two[0].p.Time, bits * k125k.bit_us());
  }
}

// ---- Faults on cue ---------------------------------------------------------------------------

// Channel 1 goes bus off at 50 ms; channel 2, unplugged from 100 to 200 ms, gets no
// acknowledgement for a frame sent meanwhile, goes passive, and the frame goes out once it is
// plugged in again.
TEST(TimedBus, AFaultsFileTakesAChannelBusOffAndUnplugsAnother) {
  // Comments on lines of their own and after a fault, as the docs write them.
  set_faults("faults.txt", "# on cue\n0.05 1 bus-off   # at once\n0.1 2 unplug#cable\n\n0.2 2 plug\n");
  ASSERT_NO_FATAL_FAILURE(open_board(k500k, &k500k, /*acks=*/true, /*error_frames=*/true));
  const USIGN32 t0 = board_time();
  std::vector<Ev> evs;
  while (board_time() - t0 < 120000)
    for (const Ev &e : read_events(10, 5ms)) evs.push_back(e);
  USIGN8 d[1] = {2};
  ASSERT_EQ(CANPC_send_data2(0x222, 0, 1, d), 0);
  while (board_time() - t0 < 300000)
    for (const Ev &e : read_events(10, 5ms)) evs.push_back(e);
  const auto off = of_kind(evs, TALVERO_EV_BUS_STATE, 1);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[1].p.Bus_state, TALVERO_BUS_OFF);
  // From the start, which its error-active event stamps.
  EXPECT_EQ(off[1].p.Time - off[0].p.Time, 50000u) << "at its time";
  EXPECT_EQ(states(evs, 2), (std::vector<INT32>{TALVERO_BUS_ACTIVE, TALVERO_BUS_WARNING, TALVERO_BUS_PASSIVE,
                                                TALVERO_BUS_WARNING}))
      << "passive while unplugged; the success when plugged again lowers the counter";
  const auto ack = of_kind(evs, TALVERO_EV_TX_ACK, 2);
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_GE(ack[0].p.Time - off[0].p.Time, 200000u) << "out once plugged in again";
}

// Bus off on cue, then reset_chip and start_chip alone, with no new initialize_chip: the
// controller kept its bit timing through the reset, recovers after 128 times 11 bits and sends.
TEST(TimedBus, AResetAndAStartRecoverFromBusOffWithTheTimingSetBefore) {
  set_faults("faults.txt", "0.02 1 bus-off\n");
  ASSERT_NO_FATAL_FAILURE(open_board(k500k, &k500k, false, /*error_frames=*/true));
  const USIGN32 t0 = board_time();
  while (board_time() - t0 < 40000) read_events(10, 5ms);
  ASSERT_EQ(CANPC_get_bus_state(1), TALVERO_BUS_OFF);
  ASSERT_EQ(CANPC_reset_chip(), 0);
  ASSERT_EQ(CANPC_start_chip(), 0) << "the timing set before the reset";
  const auto back = of_kind(read_events(4, 300ms), TALVERO_EV_BUS_STATE, 1);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].p.Bus_state, TALVERO_BUS_OFF) << "recovering from its start";
  EXPECT_EQ(back[1].p.Bus_state, TALVERO_BUS_ACTIVE);
  EXPECT_EQ(back[1].p.Time - back[0].p.Time, 128u * 11u * k500k.bit_us());
  USIGN8 d[1] = {7};
  ASSERT_EQ(CANPC_send_data(0x123, 0, 1, d), 0);
  EXPECT_EQ(of_kind(read_events(1, 300ms), TALVERO_EV_DATA, 2).size(), 1u) << "it sends again";
}

// Sixteen error frames while channel 1 sends: each destroys its frame, which it counts (+8) and
// sends again, so it goes warning at the 12th and error passive at the 16th, four error frames
// (each 17 bits) apart; channel 2 counts a receive error for each and stays active; every frame
// still arrives once, in order.
TEST(TimedBus, ErrorFramesEachDestroyTheFrameOnTheBus) {
  set_faults("faults.txt", "0.3 1 errors 16\n");
  ASSERT_NO_FATAL_FAILURE(open_board(k10k, &k10k, false, /*error_frames=*/true));
  const USIGN32 t0 = board_time();
  read_events(2, 100ms);  // both error active at the start
  // 13 ms a frame at 10 kbit/s: the burst keeps the bus busy from its send to past 0.6 s, so a
  // frame is on it at the fault's 0.3 s however slowly this machine runs the test.
  constexpr int kFrames = 50;
  for (int i = 0; i < kFrames; ++i) {
    USIGN8 d[8] = {static_cast<USIGN8>(i), 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(CANPC_send_data(0x100, 0, 8, d), 0);
  }
  ASSERT_LT(board_time() - t0, 250000u) << "the burst must be sent before the fault";
  const auto evs = read_events(kFrames + 8, 300ms);
  const auto changes = of_kind(evs, TALVERO_EV_BUS_STATE, 1);
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0].p.Bus_state, TALVERO_BUS_WARNING);
  EXPECT_EQ(changes[1].p.Bus_state, TALVERO_BUS_PASSIVE) << "16 times 8";
  EXPECT_EQ(changes[1].p.Time - changes[0].p.Time, 4u * 17u * k10k.bit_us());
  EXPECT_TRUE(of_kind(evs, TALVERO_EV_BUS_STATE, 2).empty()) << "16 receive errors: still active";
  const auto got = of_kind(evs, TALVERO_EV_DATA, 2);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames)) << "each destroyed frame sent again, once";
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].p.RCV_data[0], i) << "in order";
}

// A bad line fails the open with the file and the line.
// A faults file that cannot be used fails the open with a message naming it: never a board that
// runs without its faults.
struct BadFaults {
  const char *what, *text;  // text null: the path is a folder
  const char *said;         // after the path
};
class BadFaultsFile : public ::testing::TestWithParam<BadFaults> {};
TEST_P(BadFaultsFile, FailsTheOpenWithItsFileAndLine) {
  const BadFaults &c = GetParam();
  std::string faults = scratch("faults.d");
  if (c.text) {
    faults = set_faults("bad.txt", c.text);
  } else {
    ASSERT_EQ(::mkdir(faults.c_str(), 0700), 0);
    setenv("TALVERO_SIM_FAULTS", faults.c_str(), 1);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(INIPC_initialize_board(nullptr), TALVERO_E_ARG);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(faults + c.said), std::string::npos) << said;
}
INSTANTIATE_TEST_SUITE_P(Cases, BadFaultsFile,
                         ::testing::Values(BadFaults{"bad_channel", "0.1 1 bus-off\n0.2 3 unplug\n",
                                                     ":2: the channel is 1 or 2, not '3'"},
                                           BadFaults{"folder", nullptr, ": cannot be read: a directory"}),
                         [](const auto &p) { return std::string(p.param.what); });

}  // namespace
