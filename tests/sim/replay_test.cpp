// Replay of recorded traces through the simulated board and the wrapper: the real trace of
// shared/data (read in place) onto one channel and onto both, checked against a parse of the
// file written here independently of the simulator's; and malformed traces refused with
// their file and line.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "card_can.h"
#include "sim_board.h"
#include "talvero_sim.h"

namespace {

// The recorded trace of a real vehicle network (6,158 frames on one interface).
std::string icsim_trace() { return std::string(TALVERO_SHARED_DATA) + "/icsim-sample-can.log"; }

struct Recorded {
  uint64_t time_us;
  USIGN32 ident;
  int length;
  USIGN8 data[8];
};

// A deliberately separate reading of "(sec.usec) iface ID#HEX" lines.
std::vector<Recorded> parse_plainly(const std::string &path) {
  std::vector<Recorded> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    unsigned long long sec = 0, usec = 0;
    char iface[32], frame[64];
    if (std::sscanf(line.c_str(), "(%llu.%llu) %31s %63s", &sec, &usec, iface, frame) != 4) continue;
    Recorded r{sec * 1000000ull + usec, 0, 0, {}};
    const std::string f = frame;
    const size_t hash = f.find('#');
    r.ident = static_cast<USIGN32>(std::stoul(f.substr(0, hash), nullptr, 16));
    const std::string hex = f.substr(hash + 1);
    r.length = static_cast<int>(hex.size() / 2);
    for (int i = 0; i < r.length; ++i)
      r.data[i] = static_cast<USIGN8>(std::stoul(hex.substr(2 * static_cast<size_t>(i), 2), nullptr, 16));
    out.push_back(r);
  }
  return out;
}

struct Got {
  INT32 kind, can;
  USIGN32 ident, time;
  int length;
  USIGN8 data[8];
};

// In fast pace a read returns 0 only once the replay is over.
std::vector<Got> read_all() {
  std::vector<Got> out;
  param_struct p;
  for (INT32 r; (r = CANPC_read_ac(&p)) != 0;) {
    Got g{r, p.Can, p.Ident, p.Time, p.DataLength, {}};
    std::memcpy(g.data, p.RCV_data, 8);
    out.push_back(g);
  }
  return out;
}

void expect_same_frames(const std::vector<Got> &got, const std::vector<Recorded> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].kind, TALVERO_SIM_EV_DATA);
    ASSERT_EQ(got[i].ident, want[i].ident);
    ASSERT_EQ(got[i].length, want[i].length);
    ASSERT_EQ(std::memcmp(got[i].data, want[i].data, static_cast<size_t>(want[i].length)), 0);
    if (i > 0) {  // the recorded spacing survives, also across the counter's wrap
      ASSERT_EQ(got[i].time - got[i - 1].time,
                static_cast<USIGN32>(want[i].time_us - want[i - 1].time_us));
    }
  }
}

class Icsim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(icsim_trace()))
      GTEST_SKIP() << icsim_trace() << " is absent: the shared traces are not beside this checkout";
    want_ = parse_plainly(icsim_trace());
    ASSERT_EQ(want_.size(), 6158u);
    setenv("TALVERO_SIM_PACE", "fast", 1);
    setenv("TALVERO_SIM_CLOCK_START", "0xFFFF0000", 1);  // the 3.26 s of traffic cross the wrap
  }
  std::vector<Recorded> want_;
};

TEST_F(Icsim, ReplayedOntoChannelOneEveryFrameOnceInOrder) {
  setenv("TALVERO_SIM_REPLAY1", icsim_trace().c_str(), 1);
  start_board();
  const auto got = read_all();
  for (const Got &g : got) ASSERT_EQ(g.can, 1);
  expect_same_frames(got, want_);
  std::printf("replayed %zu frames onto channel 1\n", got.size());
}

TEST_F(Icsim, ReplayedOntoBothChannelsMergedInTimeOrder) {
  setenv("TALVERO_SIM_REPLAY1", icsim_trace().c_str(), 1);
  setenv("TALVERO_SIM_REPLAY2", icsim_trace().c_str(), 1);
  start_board();
  const auto got = read_all();
  ASSERT_EQ(got.size(), 2 * want_.size());
  std::vector<Got> per[2];
  size_t reordered = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    per[got[i].can - 1].push_back(got[i]);
    if (i == 0) continue;
    const auto step = static_cast<int32_t>(got[i].time - got[i - 1].time);
    // Time order across the channels; on equal stamps channel 1 goes first.
    if (step < 0 || (step == 0 && got[i].can == 1 && got[i - 1].can == 2)) ++reordered;
  }
  EXPECT_EQ(reordered, 0u);
  expect_same_frames(per[0], want_);
  expect_same_frames(per[1], want_);
  std::printf("replayed %zu frames onto both channels, %zu out of order\n", got.size(), reordered);
}

// ---- Malformed traces ---------------------------------------------------------------------

struct Bad {
  const char *name;
  const char *line;
  const char *reason;
};
void PrintTo(const Bad &k, std::ostream *os) { *os << k.name; }
class MalformedTrace : public ::testing::TestWithParam<Bad> {};

TEST_P(MalformedTrace, RefusedWithItsFileAndLine) {
  const Bad b = GetParam();
  const std::string path = ::testing::TempDir() + "bad-" + b.name + ".log";
  {
    std::ofstream out(path);
    out << "(1700000000.000000) can0 123#11\n\n(1700000000.000100) can0 124#22\n" << b.line << "\n";
  }
  setenv("TALVERO_SIM_REPLAY", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  const INT32 r = INIPC_initialize_board(nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, TALVERO_SIM_E_TRACE);
  EXPECT_NE(said.find(path + ":4: " + b.reason), std::string::npos) << said;
  // The board opens once the setting names a good trace: nothing was left half loaded.
  unsetenv("TALVERO_SIM_REPLAY");
  EXPECT_EQ(INIPC_initialize_board(nullptr), 0);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedTrace,
    ::testing::Values(
        Bad{"bad_identifier", "(1700000000.000200) can0 12#11", "bad identifier"},
        Bad{"identifier_not_hex", "(1700000000.000200) can0 12G#11", "bad identifier"},
        Bad{"standard_out_of_range", "(1700000000.000200) can0 800#11", "bad identifier"},
        Bad{"odd_hex_digits", "(1700000000.000200) can0 123#112", "odd number of hex digits"},
        Bad{"too_many_bytes", "(1700000000.000200) can0 123#112233445566778899", "too many data bytes"},
        Bad{"bad_data", "(1700000000.000200) can0 123#11ZZ", "bad data"},
        Bad{"missing_parenthesis", "1700000000.000200) can0 123#11", "timestamp"},
        Bad{"short_microseconds", "(1700000000.0002) can0 123#11", "timestamp"},
        Bad{"no_frame", "(1700000000.000200) can0", "expected an interface and a frame"},
        Bad{"garbage", "hello world", "timestamp"},
        Bad{"trailing_text", "(1700000000.000200) can0 123#11 X", "unexpected text"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Replay, CanFdAndErrorFramesAreCountedAndSkipped) {
  const std::string path = ::testing::TempDir() + "mixed.log";
  {
    std::ofstream out(path);
    out << "(1700000000.000000) can0 123#11\n"
           "(1700000000.000050) can0 123##1112233\n"
           "(1700000000.000060) can0 20000080#0000000000000000\n"
           "(1700000000.000100) can0 7DF#R3 T\n";
  }
  setenv("TALVERO_SIM_REPLAY", path.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  ::testing::internal::CaptureStderr();
  start_board();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("skipped 1 CAN FD, 1 error frames"), std::string::npos) << said;
  const auto got = read_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, TALVERO_SIM_EV_REMOTE);
  EXPECT_EQ(got[1].length, 3);
  EXPECT_EQ(got[1].time - got[0].time, 100u);
  std::remove(path.c_str());
}

TEST(Replay, InterfacesMapToChannels) {
  const std::string path = ::testing::TempDir() + "two.log";
  {
    std::ofstream out(path);
    out << "(1700000000.000000) vcan7 101#01\n(1700000000.000010) vcan3 102#02\n"
           "(1700000000.000020) vcan7 103#03\n";
  }
  setenv("TALVERO_SIM_REPLAY", path.c_str(), 1);
  setenv("TALVERO_SIM_MAP", "vcan3=1,vcan7=2", 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  start_board();
  const auto got = read_all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].can, 2);
  EXPECT_EQ(got[1].can, 1);
  EXPECT_EQ(got[2].can, 2);
  std::remove(path.c_str());
}

TEST(Replay, RealTimePaceKeepsFramesBackUntilTheyAreDue) {
  const std::string path = ::testing::TempDir() + "paced.log";
  {
    std::ofstream out(path);
    out << "(1700000000.000000) can0 101#01\n(1700000001.000000) can0 102#02\n";
  }
  setenv("TALVERO_SIM_REPLAY1", path.c_str(), 1);
  start_board();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = read_all();
  ASSERT_EQ(got.size(), 1u) << "the second frame is due a second after the first";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  got = read_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ident, 0x102u);
  std::remove(path.c_str());
}

}  // namespace
