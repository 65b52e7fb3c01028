// The wrapper over the SocketCAN channel library on emulated SJA1000 controllers run by the
// kernel's own driver (the VM of ../shared/vm with --controllers 2 --bitrate 0: can0 and can1
// wired to each other, down, with no bit timing when it starts): the legacy timing written to the
// controller and read back by ip, the link run by start_chip and reset_chip, and a burst on a
// bus-timed controller. The tests share the VM, and each leaves both controllers down.

#include <gtest/gtest.h>

#include <algorithm>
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

// Receive overruns the controller's driver has counted: frames lost in the emulated controller,
// which loses some now and then under two CPUs.
long overruns(const char *iface) {
  const std::string out = scratch(std::string(iface) + ".overruns");
  sh(std::string("cat /sys/class/net/") + iface + "/statistics/rx_over_errors > " + out);
  return std::stol(lines_of(out).at(0));
}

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
// controller, reset_chip takes it down again.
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
  start_board(/*ack1=*/true);
  const long overruns_before = overruns("can1");
  constexpr int kBurst = 500;
  const std::string dump = scratch("burst.log");
  std::vector<Ev> evs;
  {
    Background candump("candump -L can1 > " + dump, "can1");
    for (int i = 0; i < kBurst; ++i) {
      USIGN8 d[2] = {static_cast<USIGN8>(i >> 8), static_cast<USIGN8>(i)};
      ASSERT_EQ(CANPC_send_data(0x100, 0, 2, d), 0) << "send " << i;
    }
    for (auto until = std::chrono::steady_clock::now() + 30s;
         evs.size() < 2 * kBurst && std::chrono::steady_clock::now() < until;)
      for (const Ev &e : wait_events(2 * kBurst, 100ms)) evs.push_back(e);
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
  EXPECT_EQ(acks, want) << "channel 1's acknowledgements";
  expect_in_order(on_bus, want, lost, "candump on the other controller");
  expect_in_order(received, want, lost, "channel 2's receptions");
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
