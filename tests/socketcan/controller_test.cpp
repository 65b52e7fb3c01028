// The wrapper over the SocketCAN channel library on emulated SJA1000 controllers run by the
// kernel's own driver (the VM of ../shared/vm with --controllers 2 --bitrate 0: can0 and can1
// wired to each other, down, with no bit timing when it starts): the legacy timing written to the
// controller and read back by ip, the link run by start_chip and reset_chip, and a burst on a
// bus-timed controller. The tests share the VM, and each leaves both controllers down.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "vm_helpers.h"

namespace {

using namespace vm;
using namespace std::chrono_literals;

std::string details(const char *iface) {
  const std::string out = scratch(std::string(iface) + ".details");
  sh(std::string("ip -details link show ") + iface + " > " + out);
  std::string all;
  for (const std::string &l : lines_of(out)) all += l + "\n";
  return all;
}

// A counter of the interface's driver (/sys/class/net/IFACE/statistics).
long counter(const char *iface, const char *name) {
  std::ifstream in(std::string("/sys/class/net/") + iface + "/statistics/" + name);
  long n = -1;
  in >> n;
  EXPECT_GE(n, 0) << iface << " " << name;
  return n;
}

// Receive overruns the controller's driver has counted: frames lost in the emulated controller,
// which loses some now and then under two CPUs.
long overruns(const char *iface) { return counter(iface, "rx_over_errors"); }

// `got` is `want`, or, where the receiving controller overran (`lost` times; an overrun may
// cost more than one frame), `want` with frames missing: in order, none twice.
void expect_in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, long lost,
                     const char *what) {
  if (lost == 0) {
    EXPECT_EQ(got, want) << what;
    return;
  }
  size_t at = 0;
  for (const std::string &g : got) {
    while (at < want.size() && want[at] != g) ++at;
    ASSERT_LT(at++, want.size()) << what << ": " << g << " out of order or twice";
  }
}

// Both controllers down again when the test ends, and can0 without bus time.
constexpr const char *kBothDown = "tc qdisc del dev can0 root 2> /dev/null; ip link set can0 down && ip link set can1 down";
// Both controllers up at 500 kbit/s, with `more` done after.
Change both_up(const std::string &more = "true") {
  return Change("ip link set can0 type can bitrate 500000 && ip link set can0 up && "
                "ip link set can1 type can bitrate 500000 && ip link set can1 up && " + more,
                kBothDown);
}

struct Registers {
  INT32 presc, sjw, tseg1, tseg2, sam;
  const char *read_back;  // as ip -details shows it, on the controllers' 8 MHz clock
};
void PrintTo(const Registers &r, std::ostream *os) { *os << r.read_back; }
class LegacyTiming : public ::testing::TestWithParam<Registers> {};

// With TALVERO_CAN_BITTIMING=apply a down, unconfigured controller opens; initialize_chip
// writes the registers, start_chip brings the link up and frames cross to the other
// controller, reset_chip takes it down again, and start_chip alone brings it back up.
TEST_P(LegacyTiming, IsWrittenToTheControllerAndReadBackExactly) {
  const Registers r = GetParam();
  Change left_down("true", kBothDown);
  setenv("TALVERO_CAN_BITTIMING", "apply", 1);
  use("can0", "can1");
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0) << "the controllers are down";
  ASSERT_EQ(CANPC_reset_chip(), 0);
  ASSERT_EQ(CANPC_initialize_chip(r.presc, r.sjw, r.tseg1, r.tseg2, r.sam), 0);
  ASSERT_EQ(CANPC_initialize_chip2(r.presc, r.sjw, r.tseg1, r.tseg2, r.sam), 0);
  for (const char *iface : {"can0", "can1"}) {
    const std::string d = details(iface);
    EXPECT_NE(d.find(r.read_back), std::string::npos) << d;
    EXPECT_EQ(d.find("TRIPLE-SAMPLING") != std::string::npos, r.sam == 1) << d;
    EXPECT_NE(d.find("state DOWN"), std::string::npos) << "down until start_chip\n" << d;
  }
  ASSERT_EQ(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_start_chip(), 0);
  EXPECT_EQ(details("can0").find("state DOWN"), std::string::npos) << details("can0");
  std::this_thread::sleep_for(200ms);
  USIGN8 d[2] = {0x12, 0x34};
  ASSERT_EQ(CANPC_send_data(0x321, 0, 2, d), 0);
  const auto evs = wait_events(1);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].p.Can, 2);
  EXPECT_EQ(frame_text(evs[0]), "321#1234");
  ASSERT_EQ(CANPC_reset_chip(), 0);
  EXPECT_NE(details("can0").find("state DOWN"), std::string::npos) << details("can0");
  // The controller keeps its timing through the reset: start_chip alone brings it back.
  ASSERT_EQ(CANPC_start_chip(), 0) << "the timing set before the reset";
  EXPECT_EQ(details("can0").find("state DOWN"), std::string::npos) << details("can0");
  EXPECT_NE(details("can0").find(r.read_back), std::string::npos) << details("can0");
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(CANPC_send_data(0x322, 0, 2, d), 0);
  const auto again = wait_events(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(frame_text(again[0]), "322#1234");
  ASSERT_EQ(CANPC_reset_chip(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, LegacyTiming,
    ::testing::Values(Registers{2, 1, 12, 3, 0, "tq 125 prop-seg 6 phase-seg1 6 phase-seg2 3 sjw 1 brp 1"},
                      Registers{8, 2, 13, 2, 0, "tq 500 prop-seg 6 phase-seg1 7 phase-seg2 2 sjw 2 brp 4"},
                      Registers{4, 1, 12, 3, 1, "tq 250 prop-seg 6 phase-seg1 6 phase-seg2 3 sjw 1 brp 2"},
                      Registers{64, 4, 16, 8, 0, "tq 4000 prop-seg 8 phase-seg1 8 phase-seg2 8 sjw 4 brp 32"}),
    [](const auto &p) { return "presc" + std::to_string(p.param.presc) + (p.param.sam ? "_triple" : ""); });

// A prescaler the controller's clock cannot scale exactly: the nearest, said once.
TEST(LegacyTiming, TheNearestWhereTheClockCannotMakeItIsSaidOnce) {
  Change left_down("true", kBothDown);
  setenv("TALVERO_CAN_BITTIMING", "apply", 1);
  use("can0", "can1");
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(CANPC_initialize_chip(3, 1, 12, 3, 0), 0);
  ASSERT_EQ(CANPC_initialize_chip(3, 1, 12, 3, 0), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("channel 1: interface can0: the controller's 8000000 Hz clock cannot make the legacy timing exactly"),
            std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(details("can0").find("brp 2"), std::string::npos) << details("can0");
}

// A burst into the FIFO on a controller with bus time (netem, about 4,500 frames a second):
// every send succeeds, the other controller receives all of it in order, and the
// acknowledgements, the driver's echoes, come in order.
TEST(ControllerTransmit, ABurstGoesOutWholeAndInOrder) {
  const Change up = both_up("tc qdisc add dev can0 root netem rate 576kbit limit 10");
  use("can0", "can1");
  // The echoes and receptions wait in the sockets until the test reads them: the default buffer
  // holds 290 to 500, so a loaded machine that held the test back lost some (counted, and
  // missing from the acknowledgements); this one holds them all, as on bus-timed vcan0.
  setenv("TALVERO_CAN_RCVBUF", "1048576", 1);
  start_board(/*ack1=*/true);
  const long overruns_before = overruns("can1");
  constexpr int kBurst = 500;
  const std::string dump = scratch("burst.log");
  std::vector<Ev> evs;
  {
    Background candump("candump -r 4194304 -L can1 > " + dump, "can1");
    for (int i = 0; i < kBurst; ++i) {
      USIGN8 d[2] = {static_cast<USIGN8>(i >> 8), static_cast<USIGN8>(i)};
      ASSERT_EQ(CANPC_send_data(0x100, 0, 2, d), 0) << "send " << i;
    }
    // Until every acknowledgement is in and 100 ms pass without an event: a frame is received
    // as it is acknowledged, so what channel 2 has not by then, its controller lost.
    size_t acked = 0;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const std::vector<Ev> more = wait_events(2 * kBurst, 100ms);
      if (more.empty() && acked >= static_cast<size_t>(kBurst)) break;
      for (const Ev &e : more) acked += (e.kind & 0xFF) == TALVERO_EV_TX_ACK;
      evs.insert(evs.end(), more.begin(), more.end());
    }
    EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0);
    std::this_thread::sleep_for(300ms);
  }
  std::vector<std::string> want, on_bus, acks, received;
  for (int i = 0; i < kBurst; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "100#%04X", i);
    want.push_back(text);
  }
  for (const std::string &l : lines_of(dump)) on_bus.push_back(stamp_and_frame(l).second);
  for (const Ev &e : evs) ((e.kind & 0xFF) == TALVERO_EV_TX_ACK ? acks : received).push_back(frame_text(e));
  // What the receiving controller lost is not the sender's: its acknowledgements are exact.
  const long lost = overruns("can1") - overruns_before;
  INT32 counted[3] = {0, 0, 0};  // what each channel's last event counts lost
  for (const Ev &e : evs) counted[e.p.Can == 2 ? 2 : 1] = e.p.RCV_fifo_lost_msg;
  EXPECT_EQ(acks, want) << "channel 1's acknowledgements; counted lost: channel 1 " << counted[1]
                        << ", channel 2 " << counted[2] << ", the controller's overruns " << lost;
  expect_in_order(on_bus, want, lost, "candump on the other controller");
  expect_in_order(received, want, lost, "channel 2's receptions");
}

// Frame 100#<n> on channel 1, sent as soon as its FIFO has room.
void send_numbered(int n) {
  USIGN8 d[2] = {static_cast<USIGN8>(n >> 8), static_cast<USIGN8>(n)};
  for (auto until = std::chrono::steady_clock::now() + 30s; CANPC_send_data(0x100, 0, 2, d) != 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the FIFO never had room for frame " << n;
    std::this_thread::sleep_for(1ms);
  }
}

// candump on can0 gets a large receive buffer (-r): it writes to a shared folder, and a burst
// must not overflow it while it does.
// The numbers of the 100#<n> frames of a candump log, and the stamps of an identifier's frames.
std::vector<int> numbers_in(const std::vector<std::string> &lines) {
  std::vector<int> out;
  for (const std::string &l : lines) {
    const auto sf = stamp_and_frame(l);
    if (sf.second.rfind("100#", 0) == 0) out.push_back(std::stoi(sf.second.substr(4), nullptr, 16));
  }
  return out;
}
std::vector<USIGN32> stamps_of(const std::vector<std::string> &lines, const std::string &id) {
  std::vector<USIGN32> out;
  for (const std::string &l : lines) {
    const auto sf = stamp_and_frame(l);
    if (sf.second.rfind(id + "#", 0) == 0) out.push_back(sf.first);
  }
  return out;
}

// Every frame 0..n-1 once, in order.
void expect_all_in_order(const std::vector<int> &seen, int n) {
  ASSERT_EQ(seen.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i) << "frame " << i;
}

// A cyclic object's spacing on the bus, against candump's stamps: the median within a fifth of
// the period and no gap of two periods.
void expect_on_schedule(std::vector<USIGN32> stamps, double period_us, const char *what) {
  ASSERT_GE(stamps.size(), 5u) << what;
  std::vector<USIGN32> gaps;
  for (size_t i = 1; i < stamps.size(); ++i) gaps.push_back(stamps[i] - stamps[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  std::printf("%s, every %.0f us: median gap %u us, shortest %u, longest %u\n", what, period_us, gaps[gaps.size() / 2],
              gaps.front(), gaps.back());
  EXPECT_NEAR(gaps[gaps.size() / 2], period_us, period_us / 5) << what << ": the median spacing";
  EXPECT_LT(gaps.back(), 2 * period_us) << what << ": the longest gap";
}

// Cyclic objects during a burst that keeps channel 1's FIFO full for more than a second, on a
// controller with bus time (netem, about 2,250 frames a second): a due cyclic frame goes ahead
// of the waiting ones, so a counted object sends exactly its count on its schedule and one for
// ever keeps its period; the burst still goes out whole and in order. Checked on can0, where
// candump stamps each frame as it leaves.
TEST(ControllerTransmit, CyclicObjectsKeepScheduleAndCountThroughABurst) {
  const Change up = both_up("tc qdisc add dev can0 root netem rate 288kbit limit 10");
  use("can0", "can1");
  start_board();
  INT32 counted = 0, forever = 0;
  ASSERT_EQ(CANPC_define_object(0x3C0, &counted, 1, 0, 0, 0), 0);
  ASSERT_EQ(CANPC_define_object(0x3C1, &forever, 1, 0, 0, 0), 0);
  USIGN8 d[1] = {0xC0};
  ASSERT_EQ(CANPC_write_object(counted, 1, d), 0);
  ASSERT_EQ(CANPC_write_object(forever, 1, d), 0);
  constexpr int kBurst = 3500, kCycles = 30;
  constexpr double kCountedUs = 50000, kForeverUs = 40000;
  const std::string dump = scratch("cyclic_burst.log");
  std::chrono::steady_clock::duration full_for{};
  {
    Background candump("candump -r 4194304 -L can0 > " + dump, "can0");
    ASSERT_EQ(CANPC_define_cyclic(counted, 50, kCycles), 0);
    ASSERT_EQ(CANPC_define_cyclic(forever, 40, 0), 0);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; ++i) ASSERT_NO_FATAL_FAILURE(send_numbered(i));
    full_for = std::chrono::steady_clock::now() - begin;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         CANPC_read_xmt_fifo_level() != 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CANPC_define_cyclic(forever, 0, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kCycles * kCountedUs / 1000)));
  }
  ASSERT_GT(full_for, 1s) << "the FIFO was full for over a second";
  const auto lines = lines_of(dump);
  expect_all_in_order(numbers_in(lines), kBurst);
  const std::vector<USIGN32> each = stamps_of(lines, "3C0");
  ASSERT_EQ(each.size(), static_cast<size_t>(kCycles)) << "exactly the count";
  expect_on_schedule(each, kCountedUs, "the counted object");
  // Late frames do not move the schedule: the least late frames of the first half and of the
  // second sit on one grid of the period. (The first or last frame may itself be late, when the
  // machine keeps the receiver from its stamp.)
  const auto least_late = [&each](size_t from, size_t to) {
    double least = 1e12;
    for (size_t k = from; k < to; ++k)
      least = std::min(least, static_cast<int32_t>(each[k] - each[0]) - static_cast<double>(k) * kCountedUs);
    return least;
  };
  EXPECT_NEAR(least_late(kCycles / 2, kCycles), least_late(0, kCycles / 2), kCountedUs / 2)
      << "the schedule does not move";
  std::vector<USIGN32> during;  // the for-ever object's frames while the burst was on the bus
  const std::vector<USIGN32> burst = stamps_of(lines, "100");
  for (USIGN32 t : stamps_of(lines, "3C1"))
    if (t >= burst.front() && t <= burst.back()) during.push_back(t);
  expect_on_schedule(during, kForeverUs, "the object for ever");
}

// With acknowledgements on, a burst sent without reading, read only once the bus has every
// frame: the socket could not hold all the echoes, and the level is 0 all the same once the
// events are read; a frame whose echo was dropped is on the bus, not in flight.
TEST(ControllerTransmit, LevelComesBackTo0WhenAcknowledgementsAreReadLate) {
  const Change up = both_up("tc qdisc add dev can0 root netem rate 576kbit limit 10");
  use("can0", "can1");
  start_board(/*ack1=*/true);
  constexpr int kBurst = 2000;
  const std::string dump = scratch("late.log");
  size_t acks = 0;
  INT32 lost = 0;
  const long sent_before = counter("can0", "tx_packets");
  {
    Background candump("candump -r 4194304 -L can0 > " + dump, "can0");
    for (int i = 0; i < kBurst; ++i) ASSERT_NO_FATAL_FAILURE(send_numbered(i));
    // Every frame on the bus: the driver counts each as it leaves (candump's file lags behind
    // its buffer).
    for (auto until = std::chrono::steady_clock::now() + 30s;
         counter("can0", "tx_packets") < sent_before + kBurst && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(counter("can0", "tx_packets"), sent_before + kBurst);
    for (const Ev &e : wait_events(kBurst, 500ms)) {
      acks += (e.kind & 0xFF) == TALVERO_EV_TX_ACK;
      lost = std::max(lost, e.p.XMT_ack_fifo_lost_acks + e.p.RCV_fifo_lost_msg);
    }
    EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0) << acks << " acknowledgements read";
  }
  expect_all_in_order(numbers_in(lines_of(dump)), kBurst);
  std::printf("%zu acknowledgements read of %d frames, %d counted lost\n", acks, kBurst, lost);
  EXPECT_LT(acks, static_cast<size_t>(kBurst)) << "the socket dropped echoes: the case this is about";
}

// The board closed with seconds of frames waiting on a slow bus (netem, about 62 frames a
// second): the second's flush, then the message counts exactly the frames that never went out.
TEST(ControllerTransmit, TheCloseCountsExactlyWhatItDropped) {
  const Change up = both_up("tc qdisc add dev can0 root netem rate 8kbit limit 1");
  use("can0", "can1");
  start_board();
  constexpr int kFrames = 250;  // about 4 s of bus time
  const std::string dump = scratch("close.log");
  std::string said;
  {
    Background candump("candump -r 4194304 -L can0 > " + dump, "can0");
    for (int i = 0; i < kFrames; ++i) ASSERT_NO_FATAL_FAILURE(send_numbered(i));
    ::testing::internal::CaptureStderr();
    INIPC_close_board();
    said = ::testing::internal::GetCapturedStderr();
    std::this_thread::sleep_for(500ms);  // what was in the kernel's queue goes out
  }
  const size_t at = said.find(" frames not yet sent were dropped at the close");
  ASSERT_NE(at, std::string::npos) << said;
  const int dropped = std::stoi(said.substr(said.rfind(' ', at - 1) + 1));
  const std::vector<int> seen = numbers_in(lines_of(dump));
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(static_cast<int>(seen.size()) + dropped, kFrames) << said;
  expect_all_in_order(seen, static_cast<int>(seen.size()));
}

// can0 taken down and up while frames wait in the FIFO on a slow bus: they stay, and go out
// once each, in order, when it is back; only those already in the kernel's queue are lost with
// it, and a message counts them.
TEST(ControllerReplug, FramesWaitingWhileTheLinkIsDownGoOutOnceWhenItIsBack) {
  const Change up = both_up("tc qdisc add dev can0 root netem rate 8kbit limit 1");
  use("can0", "can1");
  start_board(/*ack1=*/true);
  constexpr int kFrames = 300;  // more than the kernel's queue takes: the rest waits in the FIFO
  const std::string dump = scratch("replug.log");
  std::string said;
  {
    Background candump("candump -L can1 > " + dump, "can1");
    for (int i = 0; i < kFrames; ++i) {
      USIGN8 d[2] = {static_cast<USIGN8>(i >> 8), static_cast<USIGN8>(i)};
      ASSERT_EQ(CANPC_send_data(0x100, 0, 2, d), 0);
    }
    ::testing::internal::CaptureStderr();
    sh("ip link set can0 down");
    wait_events(100, 300ms);  // the channel sees it go
    EXPECT_GT(CANPC_read_xmt_fifo_level(), 0) << "frames wait for the link";
    sh("ip link set can0 up");
    for (auto until = std::chrono::steady_clock::now() + 40s;
         CANPC_read_xmt_fifo_level() != 0 && std::chrono::steady_clock::now() < until;)
      wait_events(1000, 100ms);
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CANPC_read_xmt_fifo_level(), 0);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_NE(said.find("channel 1: interface can0 is down"), std::string::npos) << said;
  std::vector<int> seen;
  for (const std::string &l : lines_of(dump)) seen.push_back(std::stoi(stamp_and_frame(l).second.substr(4), nullptr, 16));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end())
      << "in order, none twice";
  size_t lost = 0;
  if (const size_t at = said.find(" frames in the queue of interface can0 were lost"); at != std::string::npos)
    lost = std::stoul(said.substr(said.rfind(' ', at - 1) + 1));
  std::printf("%zu frames seen, %zu counted lost\n", seen.size(), lost);
  // Every frame went out or was counted lost. One may be both: the frame the controller was
  // sending as the link went down can reach the bus while the driver's close drops its echo, and
  // without the echo the channel cannot tell it from one that went with the queue.
  EXPECT_GE(seen.size() + lost, static_cast<size_t>(kFrames)) << "each frame went out or was counted lost\n" << said;
  EXPECT_LE(seen.size() + lost, static_cast<size_t>(kFrames) + 1) << "at most the controller's frame both\n" << said;
  // The kernel's queue: netem's one frame and the controller's.
  EXPECT_LE(lost, 2u) << "only what the kernel's queue held\n" << said;
}

// A controller whose interrupts fall behind a fast sender overruns its receive FIFO, as the
// emulated one does with two CPUs; its driver reports each overrun in an error frame. Each is
// counted as a lost frame, with error frame detection off.
TEST(ControllerOverrun, EveryOverrunTheDriverReportsIsCounted) {
  const Change up = both_up();
  use("can0", "can1");
  start_board();
  const long overruns_before = overruns("can1");  // the driver's count since the VM started
  constexpr int kBurst = 5000;
  sh("cangen can0 -g 0 -p 1000 -I 123 -L 8 -D i -n " + std::to_string(kBurst));
  auto evs = wait_events(kBurst, 1000ms);
  size_t received = 0;
  for (const Ev &e : evs) received += e.p.Can == 2;
  const long overrun = overruns("can1") - overruns_before;
  sh("cansend can0 7FF#");  // one more frame, to carry the count
  const auto last = wait_events(1, 1000ms);
  ASSERT_EQ(last.size(), 1u);
  const INT32 lost = last[0].p.RCV_fifo_lost_msg;
  std::printf("burst of %d frames: %zu received, %ld overruns in the driver, %d counted lost\n", kBurst, received,
              overrun, lost);
  EXPECT_GE(lost, overrun) << "each overrun is at least one lost frame";
  EXPECT_LE(received + static_cast<size_t>(lost), static_cast<size_t>(kBurst));
  if (overrun > 0) {
    bool flagged = last[0].p.RecOverrun_flag != 0;
    for (const Ev &e : evs) flagged = flagged || e.p.RecOverrun_flag;
    EXPECT_TRUE(flagged);
  }
}

}  // namespace
