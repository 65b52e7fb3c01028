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

#include <sys/wait.h>
#include <unistd.h>

#include "bad_trace_lines.h"
#include "board_setup.h"
#include "card_can.h"
#include "needs.h"
#include "scratch.h"
#include "talvero_standins.h"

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
    ASSERT_EQ(got[i].kind, TALVERO_EV_DATA);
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
    TALVERO_NEEDS(std::ifstream(icsim_trace()).good(),
                  icsim_trace() << ", of the shared traces beside this checkout,");
    want_ = parse_plainly(icsim_trace());
    ASSERT_EQ(want_.size(), 6158u);
    setenv("TALVERO_SIM_PACE", "fast", 1);
    setenv("TALVERO_SIM_CLOCK_START", "0xFFFF0000", 1);  // the 3.26 s of traffic cross the wrap
  }
  std::vector<Recorded> want_;
};

// Onto channel 2, which starts last: the replay starts with it, and no time is given out after.
// (Fed to channel 1, the replay starts with it and fills half its FIFO before channel 2's start
// is stamped; a machine that takes longer for that than those frames span, 68 ms, rightly moves
// the rest of the replay behind that stamp.) Both channels' test below checks channel 1.
TEST_F(Icsim, ReplayedOntoOneChannelEveryFrameOnceInOrder) {
  setenv("TALVERO_SIM_REPLAY2", icsim_trace().c_str(), 1);
  start_board();
  const auto got = read_all();
  for (const Got &g : got) ASSERT_EQ(g.can, 2);
  expect_same_frames(got, want_);
  std::printf("replayed %zu frames onto channel 2\n", got.size());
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

std::string write_trace(const std::string &name, const std::string &text) {
  const std::string path = scratch(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

class MalformedTrace : public ::testing::TestWithParam<BadLine> {};

// Every line the parser refuses fails the open with its file and line, and nothing is left
// half loaded: the board opens once the setting names a good trace.
TEST_P(MalformedTrace, RefusedWithItsFileAndLine) {
  const BadLine b = GetParam();
  const std::string path = write_trace(std::string("bad-") + b.name + ".log",
                                       "(1700000000.000000) can0 123#11\n\n(1700000000.000100) can0 124#22\n" +
                                           b.line + "\n");
  setenv("TALVERO_SIM_REPLAY", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  const INT32 r = INIPC_initialize_board(nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, TALVERO_E_TRACE);
  const size_t at = said.find(path + ":4: ");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_NE(said.substr(at, said.find('\n', at) - at).find(b.reason), std::string::npos) << said;
  unsetenv("TALVERO_SIM_REPLAY");
  EXPECT_EQ(INIPC_initialize_board(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, MalformedTrace, ::testing::ValuesIn(bad_trace_lines()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Replay, CanFdAndErrorFramesAreCountedAndSkipped) {
  const std::string path = write_trace("mixed.log",
                                       "(1700000000.000000) can0 123#11\n"
                                       "(1700000000.000050) can0 123##1112233\n"
                                       "(1700000000.000060) can0 20000080#0000000000000000\n"
                                       "(1700000000.000100) can0 7DF#R3 T\n");
  setenv("TALVERO_SIM_REPLAY", path.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  ::testing::internal::CaptureStderr();
  start_board();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("skipped 1 CAN FD, 1 error frames"), std::string::npos) << said;
  const auto got = read_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, TALVERO_EV_REMOTE);
  EXPECT_EQ(got[1].length, 3);
  EXPECT_EQ(got[1].time - got[0].time, 100u);
}

struct Mapping {
  const char *name, *map;
  std::vector<INT32> channels;  // of the frames 101, 102, 103, 104 that arrive
};
void PrintTo(const Mapping &m, std::ostream *os) { *os << m.name; }
class InterfaceMap : public ::testing::TestWithParam<Mapping> {};

// Without a map, the trace's interfaces in natural name order (vcan3 before vcan10), however
// the trace begins; a third interface is skipped.
TEST_P(InterfaceMap, MapsTheTracesInterfacesToChannels) {
  const Mapping m = GetParam();
  const std::string path = write_trace("four.log",
                                       "(1700000000.000000) vcan10 101#01\n(1700000000.000010) vcan3 102#02\n"
                                       "(1700000000.000020) vcan10 103#03\n(1700000000.000030) vcan11 104#04\n");
  setenv("TALVERO_SIM_REPLAY", path.c_str(), 1);
  if (*m.map) setenv("TALVERO_SIM_MAP", m.map, 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  ::testing::internal::CaptureStderr();
  start_board();
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::vector<INT32> channels;
  for (const Got &g : read_all()) channels.push_back(g.can);
  EXPECT_EQ(channels, m.channels);
  EXPECT_NE(said.find(std::to_string(4 - m.channels.size()) + " frames of unmapped interfaces"),
            std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, InterfaceMap,
    ::testing::Values(Mapping{"by_name_order", "", {2, 1, 2}},
                      Mapping{"given", "vcan10=1,vcan3=2", {1, 2, 1}},
                      Mapping{"given_one", "vcan11=2", {2}},
                      Mapping{"both_to_one", "vcan10=1,vcan11=1", {1, 1, 1}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Replay, RealTimePaceKeepsFramesBackUntilTheyAreDue) {
  const std::string path =
      write_trace("paced.log", "(1700000000.000000) can0 101#01\n(1700000001.000000) can0 102#02\n");
  setenv("TALVERO_SIM_REPLAY1", path.c_str(), 1);
  start_board();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = read_all();
  ASSERT_EQ(got.size(), 1u) << "the second frame is due a second after the first";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  got = read_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ident, 0x102u);
}


// ---- Time order, whatever the order of the lines ---------------------------------------------


std::string line_at(uint64_t time_us, const char *frame) {
  char line[96];
  std::snprintf(line, sizeof line, "(%llu.%06llu) can0 %s\n",
                static_cast<unsigned long long>(time_us / 1000000u),
                static_cast<unsigned long long>(time_us % 1000000u), frame);
  return line;
}

struct Order {
  const char *name;
  const char *pace;
  std::string text;
  std::vector<USIGN32> idents;  // in the order they must arrive
};
void PrintTo(const Order &o, std::ostream *os) { *os << o.name; }
class LineOrder : public ::testing::TestWithParam<Order> {};

// Every frame arrives, in time order (equal stamps in file order), at the recorded spacing,
// also where the lines step back before the first: two recordings concatenated, can1's begun
// first.
TEST_P(LineOrder, FramesArriveInTimeOrderAtTheirSpacing) {
  const Order o = GetParam();
  const std::string path = write_trace(std::string("order-") + o.name + ".log", o.text);
  setenv("TALVERO_SIM_REPLAY", path.c_str(), 1);
  setenv("TALVERO_SIM_PACE", o.pace, 1);
  start_board();
  std::vector<Got> got;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       got.size() < o.idents.size() && std::chrono::steady_clock::now() < until;) {
    for (const Got &g : read_all()) got.push_back(g);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<USIGN32> idents;
  for (const Got &g : got) idents.push_back(g.ident);
  ASSERT_EQ(idents, o.idents);
  // The identifiers' low byte is the frame's time in milliseconds from the earliest.
  for (size_t i = 1; i < got.size(); ++i)
    EXPECT_EQ(got[i].time - got[0].time, ((got[i].ident & 0xFF) - (got[0].ident & 0xFF)) * 1000u) << i;
  for (const Got &g : got) EXPECT_EQ(g.can, g.ident >= 0x100 ? 2 : 1) << g.ident;
}

const std::string kConcatenated =
    "(1700000000.050000) can0 032#01\n(1700000000.070000) can0 046#02\n"
    "(1700000000.071000) can0 047#03\n(1700000000.090000) can0 05A#04\n"  // can0's recording
    "(1700000000.000000) can1 100#05\n(1700000000.060000) can1 13C#06\n"  // can1's, begun first
    "(1700000000.120000) can1 178#07\n";
const std::string kStepsBack =
    "(1700000000.040000) can0 028#01\n(1700000000.045000) can0 02D#02\n"
    "(1700000000.000000) can0 000#03\n(1700000000.040000) can0 028#04\n"
    "(1700000000.010000) can0 00A#05\n";

INSTANTIATE_TEST_SUITE_P(
    Traces, LineOrder,
    ::testing::Values(
        Order{"concatenated_fast", "fast", kConcatenated, {0x100, 0x032, 0x13C, 0x046, 0x047, 0x05A, 0x178}},
        Order{"concatenated_realtime", "realtime", kConcatenated, {0x100, 0x032, 0x13C, 0x046, 0x047, 0x05A, 0x178}},
        Order{"steps_back_fast", "fast", kStepsBack, {0x000, 0x00A, 0x028, 0x028, 0x02D}},
        Order{"steps_back_realtime", "realtime", kStepsBack, {0x000, 0x00A, 0x028, 0x028, 0x02D}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Replay, EqualStampsKeepTheirFileOrder) {
  std::string text;
  for (unsigned i = 0; i < 40; ++i) {  // two runs of equal stamps, the second stepping back
    char frame[8];
    std::snprintf(frame, sizeof frame, "%03X#", i);
    text += line_at(i < 20 ? 1700000000500000u : 1700000000100000u, frame);
  }
  const std::string path = write_trace("equal.log", text);
  setenv("TALVERO_SIM_REPLAY1", path.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  start_board();
  std::vector<USIGN32> idents;
  for (const Got &g : read_all()) idents.push_back(g.ident);
  std::vector<USIGN32> want;
  for (USIGN32 i = 20; i < 40; ++i) want.push_back(i);
  for (USIGN32 i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(idents, want);
}

// Lines that can-utils reads: comments (skipped, counted) and candump's raw-DLC suffix (the 8
// bytes arrive).
TEST(Replay, CommentLinesAndRawDlcAreRead) {
  const std::string path = write_trace("comments.log",
                                       "# recorded on the bench\n\n"
                                       "(1700000000.000000) can0 123#1122334455667788_9\n"
                                       "DROPCOUNT: 2\n"
                                       "(1700000000.000100) can0 124#R8_F\n");
  setenv("TALVERO_SIM_REPLAY1", path.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  ::testing::internal::CaptureStderr();
  start_board();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("3 comment or blank lines"), std::string::npos) << said;
  const auto got = read_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, TALVERO_EV_DATA);
  EXPECT_EQ(got[0].length, 8);
  EXPECT_EQ(got[0].data[7], 0x88);
  EXPECT_EQ(got[1].kind, TALVERO_EV_REMOTE);
  EXPECT_EQ(got[1].length, 8);
}

struct Unreadable {
  const char *name;
  std::string (*path)();
  const char *reason;
};
void PrintTo(const Unreadable &u, std::ostream *os) { *os << u.name; }
class UnreadableTrace : public ::testing::TestWithParam<Unreadable> {};

// Refused at the open, with a clear message, before anything is replayed or read for ever.
TEST_P(UnreadableTrace, FailsTheOpenWithItsReason) {
  const Unreadable u = GetParam();
  const std::string path = u.path();
  setenv("TALVERO_SIM_REPLAY2", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(INIPC_initialize_board(nullptr), TALVERO_E_TRACE);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(path + u.reason), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableTrace,
    ::testing::Values(
        Unreadable{"directory", [] { return Scratch::folder().path(); }, ": cannot be read: a directory"},
        Unreadable{"endless_device", [] { return std::string("/dev/zero"); }, ": cannot be read: not a regular file"},
        Unreadable{"endless_line", [] { return write_trace("endless.log", std::string(1 << 20, '(')); },
                   ":1: line longer than 4096 bytes"},
        Unreadable{"no_frame_line", [] { return write_trace("candump.txt", "  can0  123   [2]  11 22\n"); },
                   ": no frame line in its 1 lines"},
        Unreadable{"missing", [] { return std::string("/nonexistent/trace.log"); }, ": cannot be read"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- One time line in fast pace ------------------------------------------------------------

bool not_before(USIGN32 a, USIGN32 b) { return static_cast<int32_t>(a - b) >= 0; }

// The board's clock follows the replay: after 449 s of replayed traffic it reads at least the
// last stamp, and a frame sent then is stamped after every replayed one. Where the application
// was given a later time mid-replay, the rest of the replay comes after it. The frames are a
// second apart, so that the replay runs ahead of the clock however slowly the machine delivers
// them (a FIFO's half at a time): a time given out then shifts none of them.
TEST(Replay, FastPaceClockFollowsTheReplay) {
  std::string text;
  for (int i = 0; i < 450; ++i) text += line_at(1700000000000000ull + static_cast<uint64_t>(i) * 1000000u, "100#");
  // 300 frames more, all at one instant after the rest.
  for (int i = 0; i < 300; ++i) text += "(1700000450.000000) can0 200#\n";
  const std::string path = write_trace("fastclock.log", text);
  setenv("TALVERO_SIM_REPLAY1", path.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  start_board();
  param_struct p;
  std::vector<USIGN32> stamps;
  USIGN32 first = 0;
  for (size_t i = 0; i < 450; ++i) {
    ASSERT_EQ(CANPC_read_ac(&p), TALVERO_EV_DATA) << i;
    if (i == 0) first = p.Time;
    stamps.push_back(p.Time);
  }
  EXPECT_EQ(stamps.back() - first, 449000000u) << "the recorded spacing";
  USIGN32 now = 0;
  ASSERT_EQ(CANPC_get_time(&now), 0);
  EXPECT_TRUE(not_before(now, stamps.back())) << now << " is before " << stamps.back();
  USIGN8 d[1] = {0x55};
  ASSERT_EQ(CANPC_send_data2(0x300, 0, 1, d), 0);  // arrives on channel 1, behind the FIFO
  // Read some of the 300 at one instant, ask the time, then read the rest: none delivered
  // after the time was given out is stamped before it, and the live frame sits among them in
  // stamp order.
  for (int i = 0; i < 100; ++i) {
    ASSERT_NE(CANPC_read_ac(&p), 0);
    stamps.push_back(p.Time);
  }
  ASSERT_EQ(CANPC_get_time(&now), 0);
  // What was in the FIFOs then, and the one event of look-ahead, came before; the rest after.
  const INT32 waiting = CANPC_read_rcv_fifo_level();
  const size_t given_out = stamps.size() + static_cast<size_t>(waiting) + 1;
  for (INT32 r; (r = CANPC_read_ac(&p)) != 0;) stamps.push_back(p.Time);
  ASSERT_EQ(stamps.size(), 450u + 300u + 1u);
  ASSERT_LT(given_out, stamps.size());
  for (size_t i = 1; i < stamps.size(); ++i)
    ASSERT_TRUE(not_before(stamps[i], stamps[i - 1])) << "stamp " << i << " goes back";
  for (size_t i = given_out; i < stamps.size(); ++i)
    ASSERT_TRUE(not_before(stamps[i], now)) << "stamp " << i << " is before the time given out";
}

// ---- Record, then replay --------------------------------------------------------------------

struct Seen {
  INT32 kind, can;
  USIGN32 ident;
  int length;
  USIGN32 time;
  std::string data;
  bool operator==(const Seen &o) const {
    return kind == o.kind && can == o.can && ident == o.ident && length == o.length && data == o.data;
  }
};
std::ostream &operator<<(std::ostream &os, const Seen &s) {
  return os << "{kind " << s.kind << " ch" << s.can << " " << std::hex << s.ident << std::dec
            << " len " << s.length << "}";
}

std::vector<Seen> frames_received() {
  std::vector<Seen> out;
  param_struct p;
  for (INT32 r; (r = CANPC_read_ac(&p)) != 0;) {
    const INT32 base = r & ~TALVERO_EV_EXTENDED;
    if (base != TALVERO_EV_DATA && base != TALVERO_EV_REMOTE) continue;
    out.push_back({r, p.Can, p.Ident, p.DataLength, p.Time,
                   std::string(reinterpret_cast<const char *>(p.RCV_data), base == TALVERO_EV_DATA ? static_cast<size_t>(p.DataLength) : 0)});
  }
  return out;
}

// What the application received while recording, it receives again from the recording: the same
// frames on the same channels at the same spacing (acknowledgements are not frames on the bus).
TEST(Replay, ARecordingReplaysAsWhatTheApplicationReceived) {
  const std::string log = scratch("recorded.log");
  const std::string seen_file = log + ".seen";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // the recording session, a process of its own
    setenv("TALVERO_SIM_RECORD", log.c_str(), 1);
    start_board(/*ack1=*/true);
    USIGN8 d[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bool ok = CANPC_send_data(0x123, 0, 8, d) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ok = ok && CANPC_send_data2(0x1234567, 1, 3, d) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok = ok && CANPC_send_remote(0x7DF, 0, 8) == 0 && CANPC_send_remote2(0x18DA00F1, 1, 0) == 0;
    {
      std::ofstream out(seen_file);
      for (const Seen &s : frames_received())
        out << s.kind << ' ' << s.can << ' ' << s.ident << ' ' << s.length << ' ' << s.time << ' '
            << s.data.size() << ' ' << s.data << '\n';
    }
    INIPC_close_board();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<Seen> recorded;
  {
    std::ifstream in(seen_file);
    Seen s;
    size_t n;
    while (in >> s.kind >> s.can >> s.ident >> s.length >> s.time >> n) {
      in.get();
      s.data.resize(n);
      in.read(s.data.data(), static_cast<std::streamsize>(n));
      recorded.push_back(s);
    }
  }
  ASSERT_EQ(recorded.size(), 4u) << std::ifstream(seen_file).rdbuf();

  setenv("TALVERO_SIM_REPLAY", log.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  start_board();
  const std::vector<Seen> replayed = frames_received();
  ASSERT_EQ(replayed, recorded);
  for (size_t i = 1; i < replayed.size(); ++i)
    EXPECT_EQ(replayed[i].time - replayed[0].time, recorded[i].time - recorded[0].time) << i;
}

}  // namespace

// ---- Fast pace whatever the application does ------------------------------------------------

struct Pause {
  const char *name;
  const char *bus;
  int read_before_pause;  // events read between pauses (0: one pause before reading at all)
  int pause_ms;
  bool both = false;  // the frames alternate between the channels, else all on channel 2
};
void PrintTo(const Pause &p, std::ostream *os) { *os << p.name; }
class FastPace : public ::testing::TestWithParam<Pause> {};

// Four bursts of 420 frames, a second apart, each frame 10 us after the one before (on one
// channel, or on each in turn): however the application sleeps or pauses between reads, every frame arrives once, in
// order, at its recorded spacing, though the reads fall far behind the stamps in time. Fast pace delivers as the
// FIFO has room, so a pause only delays what comes next.
TEST_P(FastPace, EveryFrameArrivesInOrderWhateverThePauses) {
  const Pause p = GetParam();
  std::string text;
  constexpr int kBursts = 4, kPerBurst = 420;
  for (int b = 0; b < kBursts; ++b)
    for (int i = 0; i < kPerBurst; ++i) {
      char frame[32];
      std::snprintf(frame, sizeof frame, "%03X#%02X%02X", 0x100 + b, i >> 8, i & 0xFF);
      std::string line = line_at(1700000000000000ull + static_cast<uint64_t>(b) * 1000000u + static_cast<uint64_t>(i) * 10u, frame);
      if (p.both && i % 2) line.replace(line.find("can0"), 4, "can1");
      text += line;
    }
  const std::string path = write_trace(std::string("bursts-") + p.name + ".log", text);
  // On one channel, the one that starts last: its start is stamped before the replay begins, so
  // that no time given out moves the replay however slowly the machine starts the board.
  setenv(p.both ? "TALVERO_SIM_REPLAY" : "TALVERO_SIM_REPLAY2", path.c_str(), 1);
  setenv("TALVERO_SIM_PACE", "fast", 1);
  setenv("TALVERO_SIM_BUS", p.bus, 1);
  start_board();
  std::vector<Got> got;
  param_struct e;
  if (p.read_before_pause == 0) std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
  for (INT32 r; (r = CANPC_read_ac(&e)) != 0;) {
    ASSERT_EQ(r, TALVERO_EV_DATA) << "after " << got.size() << " frames";
    ASSERT_EQ(e.RCV_fifo_lost_msg, 0) << "after " << got.size() << " frames";
    Got g{r, e.Can, e.Ident, e.Time, e.DataLength, {}};
    std::memcpy(g.data, e.RCV_data, 8);
    got.push_back(g);
    if (p.read_before_pause > 0 && got.size() % static_cast<size_t>(p.read_before_pause) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kBursts * kPerBurst));
  for (size_t n = 0; n < got.size(); ++n) {
    const size_t b = n / kPerBurst, i = n % kPerBurst;
    ASSERT_EQ(got[n].ident, 0x100u + b) << n;
    ASSERT_EQ(got[n].data[0] * 256u + got[n].data[1], i) << n;
    ASSERT_EQ(got[n].can, !p.both || i % 2 ? 2 : 1) << n;
    ASSERT_EQ(got[n].time - got[0].time, b * 1000000u + i * 10u) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, FastPace,
    ::testing::Values(Pause{"sleeps_first_ideal", "ideal", 0, 150}, Pause{"sleeps_first_timed", "timed", 0, 150},
                      Pause{"pauses_ideal", "ideal", 100, 5}, Pause{"pauses_timed", "timed", 100, 5},
                      Pause{"both_sleep_first", "timed", 0, 150, true}, Pause{"both_pause", "timed", 100, 5, true}),
    [](const auto &p) { return std::string(p.param.name); });
