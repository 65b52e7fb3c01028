// Named buses shared by several programs: each program here is a child process with a board of
// its own, through the wrapper as an application uses it. The buses live in the test's scratch
// folder (XDG_RUNTIME_DIR), and every test checks that its bus is gone once its programs left.
// Every time asserted is a board stamp, never the wall clock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
};
constexpr Rate k125k{8, 12, 3, 125000}, k250k{4, 12, 3, 250000}, k500k{2, 12, 3, 500000};

std::string folder() { return Scratch::folder().path() + "/talvero"; }

// The address of bus `name`'s socket in the test's folder.
sockaddr_un address_of(const std::string &name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (folder() + "/" + name + ".bus").c_str());
  return addr;
}

// One program on the bus: a child that sets its settings, runs `body` and exits with its
// result. It talks to the test through two pipes: it says a byte (ready, a round's result), and
// waits for one (go).
class Program {
 public:
  Program(std::vector<std::pair<std::string, std::string>> env, std::function<int(Program &)> body) {
    int up[2], down[2], err[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0 || ::pipe(err) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]), ::close(down[1]), ::close(err[0]);
      up_ = up[1], down_ = down[0];
      ::dup2(err[1], 2);
      for (const auto &[k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::_exit(body(*this));
    }
    ::close(up[1]), ::close(down[0]), ::close(err[1]);
    up_ = up[0], down_ = down[1], err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {up_, down_, err_}) ::close(fd);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  // In the child.
  void say(char c) const {
    if (::write(up_, &c, 1) != 1) ::_exit(90);
  }
  char wait_go() const {
    char c = 0;
    if (::read(down_, &c, 1) != 1) ::_exit(91);
    return c;
  }

  // In the test.
  char heard() const {
    char c = 0;
    return ::read(up_, &c, 1) == 1 ? c : '\0';
  }
  void go(char c = 'g') const { EXPECT_EQ(::write(down_, &c, 1), 1); }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Its exit status (or 128 + the signal), and what it wrote on stderr.
  int finish() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) errors_.append(buf, static_cast<size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string &errors() const { return errors_; }

 private:
  pid_t pid_ = -1;
  int up_ = -1, down_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string errors_;
};

// In a child: a failed check prints why and makes the child's exit status 1.
#define CHILD_CHECK(cond, what)                                 \
  do {                                                          \
    if (!(cond)) {                                              \
      std::cerr << "check failed: " << #cond << ": " << what << "\n"; \
      return 1;                                                 \
    }                                                           \
  } while (0)

int open_board(const Rate &one, const Rate &two, bool acks = false) {
  if (INIPC_initialize_board(nullptr) != 0) return 1;
  if (CANPC_initialize_chip(one.presc, 1, one.tseg1, one.tseg2, 0) != 0) return 1;
  if (CANPC_initialize_chip2(two.presc, 1, two.tseg1, two.tseg2, 0) != 0) return 1;
  if (CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) != 0) return 1;
  if (acks && CANPC_enable_fifo_transmit_ack() != 0) return 1;
  return CANPC_start_chip();
}

int send(int channel, USIGN32 id, std::vector<USIGN8> data) {
  return channel == 1 ? CANPC_send_data(id, 0, static_cast<INT32>(data.size()), data.data())
                      : CANPC_send_data2(id, 0, static_cast<INT32>(data.size()), data.data());
}

std::vector<Ev> frames(const std::vector<Ev> &evs, INT32 can) {
  std::vector<Ev> out;
  for (const Ev &e : evs)
    if ((e.kind & 0xFF) == TALVERO_EV_DATA && e.p.Can == can) out.push_back(e);
  return out;
}

talvero::Frame frame_of(const Ev &e) {
  talvero::Frame f{};
  f.id = e.p.Ident;
  f.len = static_cast<unsigned char>(e.p.DataLength);
  std::memcpy(f.data, e.p.RCV_data, 8);
  return f;
}

// Microseconds between two frames sent back to back at `rate`: the second's bits and the
// intermission.
uint32_t back_to_back(const Ev &second, const Rate &rate) {
  return (talvero::frame_bits(frame_of(second)) + talvero::kIntermissionBits) * (1000000u / rate.bitrate);
}

bool bus_gone(const std::string &name) {
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    if (::lstat((folder() + "/" + name + ".bus").c_str(), &st) != 0 &&
        ::lstat((folder() + "/" + name + ".lock").c_str(), &st) != 0)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SharedBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("XDG_RUNTIME_DIR", Scratch::folder().path().c_str(), 1); }
};

// ---- One bus, many programs -------------------------------------------------------------------

class Many : public SharedBus, public ::testing::WithParamInterface<int> {};

// Each program sends a burst on channel 1. Every frame reaches every node once, in one order that
// is the same at every node, each sender's frames in its own order, with the same spacing in
// every board's stamps: the bus's.
TEST_P(Many, EveryFrameReachesEveryNodeOnceInOneOrder) {
  const int n = GetParam();
  constexpr int kBurst = 12;
  std::vector<std::unique_ptr<Program>> programs;
  for (int i = 0; i < n; ++i)
    programs.push_back(std::make_unique<Program>(
        std::vector<std::pair<std::string, std::string>>{{"TALVERO_SIM_BUS_NAME", "many"}, {"TALVERO_WAIT_US", "2000"}},
        [i, n](Program &p) {
          CHILD_CHECK(open_board(k125k, k125k) == 0, "open");
          p.say('r');
          p.wait_go();
          for (int k = 0; k < kBurst; ++k)
            CHILD_CHECK(send(1, 0x100 + static_cast<USIGN32>(i), {static_cast<USIGN8>(i), static_cast<USIGN8>(k)}) == 0, k);
          const auto evs = read_events(static_cast<size_t>((2 * n - 1) * kBurst), 3000ms);
          const auto one = frames(evs, 1), two = frames(evs, 2);
          CHILD_CHECK(one.size() == static_cast<size_t>((n - 1) * kBurst), one.size());
          CHILD_CHECK(two.size() == static_cast<size_t>(n * kBurst), two.size());
          std::ofstream out(scratch("order-" + std::to_string(i)));
          for (const Ev &e : two) {
            CHILD_CHECK(!e.p.RecOverrun_flag, "nothing lost");
            out << int{e.p.RCV_data[0]} << ' ' << int{e.p.RCV_data[1]} << ' ' << e.p.Time << ' '
                << talvero::frame_bits(frame_of(e)) << '\n';
          }
          return INIPC_close_board();
        }));
  for (auto &p : programs) ASSERT_EQ(p->heard(), 'r');
  for (auto &p : programs) p->go();
  for (auto &p : programs) {
    EXPECT_EQ(p->finish(), 0) << p->errors();
  }
  struct Seen {
    int from, k;
    uint32_t time, bits;
  };
  std::vector<std::vector<Seen>> orders(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::ifstream in(scratch("order-" + std::to_string(i)));
    for (Seen s{}; in >> s.from >> s.k >> s.time >> s.bits;) orders[static_cast<size_t>(i)].push_back(s);
    ASSERT_EQ(orders[static_cast<size_t>(i)].size(), static_cast<size_t>(n * kBurst)) << "program " << i;
  }
  std::vector<int> next(static_cast<size_t>(n), 0);
  for (size_t j = 0; j < orders[0].size(); ++j) {
    const Seen &s = orders[0][j];
    EXPECT_EQ(s.k, next[static_cast<size_t>(s.from)]++) << "a sender's frames in its order";
    for (int i = 1; i < n; ++i) {
      const Seen &o = orders[static_cast<size_t>(i)][j];
      ASSERT_TRUE(o.from == s.from && o.k == s.k) << "program " << i << " heard another order at frame " << j;
      if (j > 0) {
        EXPECT_EQ(o.time - orders[static_cast<size_t>(i)][j - 1].time, s.time - orders[0][j - 1].time)
            << "the same spacing at every board, frame " << j;
      }
    }
    if (j > 0) {
      EXPECT_GE(s.time - orders[0][j - 1].time, (s.bits + talvero::kIntermissionBits) * 8u - 1) << "frame " << j;
    }
  }
  EXPECT_TRUE(bus_gone("many")) << "the bus goes with its last program";
}

INSTANTIATE_TEST_SUITE_P(Programs, Many, ::testing::Values(4, 16));

// A program that only sends, and never reads, still learns when its frames left: it sends far
// more than its transmit FIFO holds, trying again whenever the FIFO is full, closing and opening
// its board half way, and every frame reaches the other program, in order.
TEST_F(SharedBus, ASenderThatNeverReadsGoesOn) {
  const std::vector<std::pair<std::string, std::string>> env{{"TALVERO_SIM_BUS_NAME", "sender"}};
  constexpr int kFrames = 3 * TALVERO_TX_FIFO_SIZE;
  // The reader, were it descheduled for long on a loaded machine, may lose frames in its own
  // receive FIFO: those are counted, and every frame is read or counted, in order.
  Program reader(env, [](Program &p) {
    CHILD_CHECK(open_board(k125k, k125k) == 0, "open");
    p.say('r');
    std::vector<Ev> got;
    auto number = [](const Ev &e) { return e.p.RCV_data[0] | e.p.RCV_data[1] << 8; };
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         (got.empty() || number(got.back()) != kFrames - 1) && std::chrono::steady_clock::now() < deadline;)
      for (const Ev &e : frames(read_events(64, 50ms), 1)) got.push_back(e);
    CHILD_CHECK(!got.empty() && number(got.back()) == kFrames - 1, "the last frame came");
    const INT32 lost = got.back().p.RCV_fifo_lost_msg;
    CHILD_CHECK(got.size() + static_cast<size_t>(lost) == kFrames, got.size() << " read and " << lost << " lost");
    for (size_t k = 1; k < got.size(); ++k) CHILD_CHECK(number(got[k]) > number(got[k - 1]), "in order at " << k);
    return INIPC_close_board();
  });
  ASSERT_EQ(reader.heard(), 'r');
  // Half of them, then the board is closed and opened again, as a program may, for the rest.
  Program sender(env, [](Program &) {
    CHILD_CHECK(open_board(k125k, k125k) == 0, "open");
    for (int k = 0, refused = 0; k < kFrames;) {
      if (k == kFrames / 2 && refused == 0) {
        CHILD_CHECK(INIPC_close_board() == 0 && open_board(k125k, k125k) == 0, "opened again");
        refused = 1;
      }
      if (send(1, 0x123, {static_cast<USIGN8>(k), static_cast<USIGN8>(k >> 8)}) == 0) {
        ++k, refused = 0;
        continue;
      }
      CHILD_CHECK(++refused < 5000, "the FIFO stays full at frame " << k);
      std::this_thread::sleep_for(1ms);
    }
    return INIPC_close_board();
  });
  EXPECT_EQ(sender.finish(), 0) << sender.errors();
  EXPECT_EQ(reader.finish(), 0) << reader.errors();
  EXPECT_TRUE(bus_gone("sender"));
}

// ---- Killed and stopped programs ---------------------------------------------------------------

// Again and again, a program is killed in the middle of its burst, which holds the bus (its
// identifier wins every arbitration): its frames go, and the frames of a steady program, which
// waited behind them, all reach the steady program's other channel, in order, once.
TEST_F(SharedBus, AProgramKilledAtAnyMomentStopsNoOne) {
  const std::vector<std::pair<std::string, std::string>> env{{"TALVERO_SIM_BUS_NAME", "kill"}, {"TALVERO_WAIT_US", "2000"}};
  constexpr int kRounds = 8, kFrames = 20;
  Program steady(env, [](Program &p) {
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    p.say('r');
    for (int round = 0; p.wait_go() == 'g'; ++round) {
      for (int k = 0; k < kFrames; ++k)
        CHILD_CHECK(send(1, 0x300, {static_cast<USIGN8>(round), static_cast<USIGN8>(k)}) == 0, k);
      std::vector<Ev> mine;
      for (const auto deadline = std::chrono::steady_clock::now() + 5s;
           mine.size() < kFrames && std::chrono::steady_clock::now() < deadline;)
        for (const Ev &e : frames(read_events(1, 50ms), 2))
          if (e.p.Ident == 0x300) mine.push_back(e);
      CHILD_CHECK(mine.size() == kFrames, "round " << round << ": " << mine.size());
      for (int k = 0; k < kFrames; ++k)
        CHILD_CHECK(mine[static_cast<size_t>(k)].p.RCV_data[0] == round && mine[static_cast<size_t>(k)].p.RCV_data[1] == k,
                    "round " << round << " frame " << k);
      p.say('k');
    }
    return INIPC_close_board();
  });
  ASSERT_EQ(steady.heard(), 'r');
  std::mt19937 random(28);
  for (int round = 0; round < kRounds; ++round) {
    Program victim(env, [](Program &p) {
      if (open_board(k500k, k500k) != 0) return 1;
      p.say('r');
      for (int k = 0; k < 200; ++k) send(1, 0x050, {1, 2, 3, 4, 5, 6, 7, 8});
      for (;;) read_events(1, 10ms);
    });
    ASSERT_EQ(victim.heard(), 'r');
    steady.go();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    victim.signal(SIGKILL);
    EXPECT_EQ(victim.finish(), 128 + SIGKILL);
    ASSERT_EQ(steady.heard(), 'k') << "round " << round;
  }
  steady.go('q');
  EXPECT_EQ(steady.finish(), 0) << steady.errors();
  EXPECT_TRUE(bus_gone("kill"));
}

// A stopped program holds no one back: the frames sent meanwhile keep their bus times. When it
// goes on, it finds what reached it meanwhile, in order, as far as its receive FIFO held it, and
// the rest counted as lost: none is lost uncounted, none comes twice.
TEST_F(SharedBus, AStoppedProgramHoldsNoOneBackAndFindsItsOverrunCounted) {
  const std::vector<std::pair<std::string, std::string>> env{{"TALVERO_SIM_BUS_NAME", "stop"}};
  constexpr int kFrames = 500;  // within the sender's transmit FIFO, twice the receive FIFO
  Program stopped(env, [](Program &p) {
    CHILD_CHECK(open_board(k125k, k125k) == 0, "open");
    p.say('r');
    p.wait_go();
    std::vector<Ev> one = frames(read_events(4 * kFrames, 300ms), 1);
    p.say('e');  // read all: the sender's last frame comes now
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         (one.empty() || one.back().p.Ident != 0x7FF) && std::chrono::steady_clock::now() < deadline;)
      for (const Ev &e : frames(read_events(1, 50ms), 1)) one.push_back(e);
    CHILD_CHECK(!one.empty() && one.back().p.Ident == 0x7FF, "the frame sent after it went on");
    one.pop_back();
    const INT32 lost = one.empty() ? 0 : one.back().p.RCV_fifo_lost_msg;
    // All of them came while it was stopped: its FIFO held the first TALVERO_RX_FIFO_SIZE, as a
    // halted board's would, whatever it read since it went on.
    CHILD_CHECK(one.size() == TALVERO_RX_FIFO_SIZE && lost == kFrames - TALVERO_RX_FIFO_SIZE,
                one.size() << " read and " << lost << " lost");
    for (size_t k = 1; k < one.size(); ++k) {
      const int at = one[k].p.RCV_data[0] | one[k].p.RCV_data[1] << 8, before = one[k - 1].p.RCV_data[0] | one[k - 1].p.RCV_data[1] << 8;
      CHILD_CHECK(at > before, "in order, once: " << at << " after " << before);
    }
    CHILD_CHECK(std::any_of(one.begin(), one.end(), [](const Ev &e) { return e.p.RecOverrun_flag != 0; }),
                "the overrun is flagged");
    return INIPC_close_board();
  });
  ASSERT_EQ(stopped.heard(), 'r');
  stopped.signal(SIGSTOP);
  Program sender(env, [](Program &p) {
    CHILD_CHECK(open_board(k125k, k125k) == 0, "open");
    std::vector<USIGN32> sent_by;  // the board's time just after each send
    for (int k = 0; k < kFrames; ++k) {
      CHILD_CHECK(send(1, 0x123, {static_cast<USIGN8>(k), static_cast<USIGN8>(k >> 8)}) == 0, k);
      sent_by.push_back(0);
      CANPC_get_time(&sent_by.back());
    }
    // Its own frames, heard on its channel 2: read, or counted as lost should this program be
    // descheduled for long itself.
    const auto two = frames(read_events(kFrames, 2000ms), 2);
    CHILD_CHECK(!two.empty() && two.size() + static_cast<size_t>(two.back().p.RCV_fifo_lost_msg) == kFrames, two.size());
    auto number = [](const Ev &e) { return static_cast<size_t>(e.p.RCV_data[0] | e.p.RCV_data[1] << 8); };
    size_t waited = 0;
    for (size_t k = 1; k < two.size(); ++k) {
      const size_t n = number(two[k]);
      if (n != number(two[k - 1]) + 1) continue;  // one lost between them
      if (static_cast<int32_t>(sent_by[n] - two[k - 1].p.Time) > 0) continue;  // sent after the one before ended
      ++waited;
      CHILD_CHECK(two[k].p.Time - two[k - 1].p.Time == back_to_back(two[k], k125k), "frame " << n << " kept its bus time");
    }
    CHILD_CHECK(waited > kFrames / 2, "the burst outran the bus: " << waited);
    p.say('d');
    p.wait_go();
    CHILD_CHECK(send(1, 0x7FF, {}) == 0, "the last");
    read_events(1, 1000ms);
    return INIPC_close_board();
  });
  EXPECT_EQ(sender.heard(), 'd');
  stopped.signal(SIGCONT);
  stopped.go();
  EXPECT_EQ(stopped.heard(), 'e');
  sender.go();
  EXPECT_EQ(sender.finish(), 0) << sender.errors();
  EXPECT_EQ(stopped.finish(), 0) << stopped.errors();
  EXPECT_TRUE(bus_gone("stop"));
}

// A program's cyclic objects are its board's: they keep their periods on the bus while the
// program is stopped, and another program hears every frame, each exactly a period after the one
// before.
TEST_F(SharedBus, AStoppedProgramsCyclicObjectsKeepTheirPeriods) {
  const std::vector<std::pair<std::string, std::string>> env{{"TALVERO_SIM_BUS_NAME", "cyclic"}};
  Program stopped(env, [](Program &p) {
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    INT32 fast = 0, slow = 0;
    USIGN8 d[2] = {0x11, 0x22};
    CHILD_CHECK(CANPC_define_object(0x100, &fast, 1, 0, 0, 0) == 0 && CANPC_write_object(fast, 2, d) == 0, "fast");
    CHILD_CHECK(CANPC_define_object(0x1A0, &slow, 1, 0, 0, 0) == 0 && CANPC_write_object(slow, 1, d) == 0, "slow");
    CHILD_CHECK(CANPC_define_cyclic(fast, 10, 0) == 0 && CANPC_define_cyclic(slow, 20, 0) == 0, "cyclic");
    p.say('r');
    p.wait_go();
    return INIPC_close_board();
  });
  ASSERT_EQ(stopped.heard(), 'r');
  stopped.signal(SIGSTOP);
  Program listener(env, [](Program &p) {
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    p.say('r');
    std::vector<Ev> got;
    for (const auto until = std::chrono::steady_clock::now() + 700ms; std::chrono::steady_clock::now() < until;)
      for (const Ev &e : frames(read_events(1, 10ms), 1)) got.push_back(e);
    for (const auto &[ident, period] : {std::pair{0x100u, 10000u}, std::pair{0x1A0u, 20000u}}) {
      std::vector<USIGN32> at;
      for (const Ev &e : got)
        if (e.p.Ident == ident) at.push_back(e.p.Time);
      CHILD_CHECK(at.size() >= 600000 / period, std::hex << ident << ": " << std::dec << at.size());
      for (size_t i = 1; i < at.size(); ++i) CHILD_CHECK(at[i] - at[i - 1] == period, std::hex << ident << " frame " << i);
    }
    CHILD_CHECK(!got.empty() && got.back().p.RCV_fifo_lost_msg == 0, "nothing lost");
    return INIPC_close_board();
  });
  EXPECT_EQ(listener.heard(), 'r');
  EXPECT_EQ(listener.finish(), 0) << listener.errors();
  stopped.signal(SIGCONT);
  stopped.go();
  EXPECT_EQ(stopped.finish(), 0) << stopped.errors();
  EXPECT_TRUE(bus_gone("cyclic"));
}

// Faults on cue run from the board's start to the microsecond on a named bus too, whenever its
// host happens to read the start: the bus-off event is stamped exactly its time after the
// error-active event that stamps the start. Three programs, each starting at another moment.
TEST_F(SharedBus, AFaultRunsFromTheBoardsStartToTheMicrosecond) {
  const std::string faults = scratch("bus-off.txt");
  std::ofstream(faults) << "0.05 1 bus-off\n";
  Program steady({{"TALVERO_SIM_BUS_NAME", "cue"}}, [](Program &p) {  // keeps the host busy meanwhile
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    p.say('r');
    for (int k = 0; k < 400; ++k) CHILD_CHECK(send(1, 0x7F0, {1, 2, 3, 4}) == 0, k);
    p.wait_go();
    return INIPC_close_board();
  });
  ASSERT_EQ(steady.heard(), 'r');
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 5));
    Program cued({{"TALVERO_SIM_BUS_NAME", "cue"}, {"TALVERO_SIM_FAULTS", faults}}, [](Program &) {
      CHILD_CHECK(INIPC_initialize_board(nullptr) == 0 && CANPC_enable_error_frame_detection() == 0, "open");
      CHILD_CHECK(CANPC_initialize_chip(k500k.presc, 1, k500k.tseg1, k500k.tseg2, 0) == 0, "timing");
      CHILD_CHECK(CANPC_initialize_chip2(k500k.presc, 1, k500k.tseg1, k500k.tseg2, 0) == 0, "timing");
      CHILD_CHECK(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) == 0 && CANPC_start_chip() == 0, "start");
      std::vector<Ev> states;
      for (const auto until = std::chrono::steady_clock::now() + 300ms; std::chrono::steady_clock::now() < until;)
        for (const Ev &e : read_events(64, 10ms))
          if ((e.kind & 0xFF) == TALVERO_EV_BUS_STATE && e.p.Can == 1) states.push_back(e);
      CHILD_CHECK(states.size() == 2 && states[1].p.Bus_state == TALVERO_BUS_OFF, "states: " << states.size());
      CHILD_CHECK(states[1].p.Time - states[0].p.Time == 50000u, "bus off " << states[1].p.Time - states[0].p.Time
                                                                             << " us after the start");
      return INIPC_close_board();
    });
    EXPECT_EQ(cued.finish(), 0) << "round " << round << ": " << cued.errors();
  }
  steady.go();
  EXPECT_EQ(steady.finish(), 0) << steady.errors();
  EXPECT_TRUE(bus_gone("cue"));
}

// A program that sleeps still records: what another program sent meanwhile is in its recording
// before it calls its board again, in order, each frame once.
TEST_F(SharedBus, AProgramThatSleepsStillRecords) {
  const std::string record = scratch("sleeper.log");
  const std::vector<std::pair<std::string, std::string>> env{{"TALVERO_SIM_BUS_NAME", "sleep"}};
  auto with_record = env;
  with_record.emplace_back("TALVERO_SIM_RECORD", record);
  Program sleeper(with_record, [](Program &p) {
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    p.say('r');
    p.wait_go();  // asleep: no call of the board until then
    return INIPC_close_board();
  });
  ASSERT_EQ(sleeper.heard(), 'r');
  Program sender(env, [](Program &) {
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    for (int k = 0; k < 50; ++k) CHILD_CHECK(send(1, 0x321, {static_cast<USIGN8>(k)}) == 0, k);
    read_events(100, 200ms);
    return INIPC_close_board();
  });
  EXPECT_EQ(sender.finish(), 0) << sender.errors();
  std::vector<std::string> lines;
  for (const auto until = std::chrono::steady_clock::now() + 2s;
       lines.size() < 100 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(record);
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 100u) << "both channels' 50, written while it slept";
  for (size_t k = 0; k < lines.size(); ++k) {
    char data[16];
    std::snprintf(data, sizeof data, "321#%02X", static_cast<unsigned>(k / 2));
    EXPECT_NE(lines[k].find(data), std::string::npos) << lines[k];
  }
  sleeper.go();
  EXPECT_EQ(sleeper.finish(), 0) << sleeper.errors();
  EXPECT_TRUE(bus_gone("sleep"));
}

// The host of bus `name`: the process whose arguments name its socket.
pid_t host_of(const std::string &name) {
  const std::string socket = folder() + "/" + name + ".bus";
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (args.find(socket) != std::string::npos) return static_cast<pid_t>(std::stol(entry.path().filename()));
  }
  return -1;
}

// A host that is stopped does not hang a board: a send that finds no room is refused after a
// while, with a message, and the board sends again once the host goes on.
TEST_F(SharedBus, AStoppedHostHangsNoBoard) {
  Program sender({{"TALVERO_SIM_BUS_NAME", "frozen"}}, [](Program &p) {
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    p.say('r');
    p.wait_go();  // the host is stopped now
    int refused = 0;
    for (int k = 0; k < 20000 && refused == 0; ++k) refused = send(1, 0x123, {1}) != 0;
    CHILD_CHECK(refused, "a send is refused once the host takes nothing");
    p.say('s');
    p.wait_go();  // the host goes on
    for (int tries = 0; send(1, 0x124, {2}) != 0; ++tries) {
      CHILD_CHECK(tries < 3000, "sends again");
      std::this_thread::sleep_for(1ms);
    }
    return INIPC_close_board();
  });
  ASSERT_EQ(sender.heard(), 'r');
  const pid_t host = host_of("frozen");
  ASSERT_GT(host, 0);
  ::kill(host, SIGSTOP);
  sender.go();
  EXPECT_EQ(sender.heard(), 's');
  ::kill(host, SIGCONT);
  sender.go();
  EXPECT_EQ(sender.finish(), 0) << sender.errors();
  EXPECT_NE(sender.errors().find("its host takes nothing"), std::string::npos) << sender.errors();
  EXPECT_TRUE(bus_gone("frozen"));
}

// A bus whose host died (its socket left behind) is taken over by the next program.
TEST_F(SharedBus, ABusLeftBehindIsTakenOver) {
  ::mkdir(folder().c_str(), 0700);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const sockaddr_un addr = address_of("left");
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  ::close(fd);  // bound and never listening: what a killed host leaves
  const std::vector<std::pair<std::string, std::string>> env{{"TALVERO_SIM_BUS_NAME", "left"}};
  Program a(env, [](Program &p) {
    CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
    p.say('r');
    CHILD_CHECK(send(1, 0x42, {1}) == 0, "send");
    CHILD_CHECK(frames(read_events(1, 2000ms), 2).size() == 1, "heard on its bus");
    return INIPC_close_board();
  });
  EXPECT_EQ(a.heard(), 'r');
  EXPECT_EQ(a.finish(), 0) << a.errors();
  EXPECT_TRUE(bus_gone("left"));
}

// ---- Two buses ---------------------------------------------------------------------------------

// A gateway: channel 1 on one bus at 500 kbit/s, channel 2 on another at 250 kbit/s. Each hears
// only its own bus, at its own rate.
TEST_F(SharedBus, AGatewaysChannelsSitOnTwoBuses) {
  Program gateway({{"TALVERO_SIM_BUS1_NAME", "gw-a"}, {"TALVERO_SIM_BUS2_NAME", "gw-b"}}, [](Program &p) {
    CHILD_CHECK(open_board(k500k, k250k) == 0, "open");
    p.say('r');
    const auto evs = read_events(10, 2000ms);
    const auto one = frames(evs, 1), two = frames(evs, 2);
    CHILD_CHECK(one.size() == 5 && two.size() == 5, one.size() << " and " << two.size());
    for (size_t k = 0; k < 5; ++k) CHILD_CHECK(one[k].p.Ident == 0x111 && two[k].p.Ident == 0x222, k);
    for (size_t k = 1; k < 5; ++k) {  // at least a frame's time at each bus's rate apart
      CHILD_CHECK(one[k].p.Time - one[k - 1].p.Time >= back_to_back(one[k], k500k), k);
      CHILD_CHECK(two[k].p.Time - two[k - 1].p.Time >= back_to_back(two[k], k250k), k);
    }
    return INIPC_close_board();
  });
  ASSERT_EQ(gateway.heard(), 'r');
  auto node = [](const char *bus, const Rate &rate, USIGN32 id) {
    return std::make_unique<Program>(std::vector<std::pair<std::string, std::string>>{{"TALVERO_SIM_BUS_NAME", bus}},
                                     [rate, id](Program &) {
                                       CHILD_CHECK(open_board(rate, rate) == 0, "open");
                                       for (USIGN8 k = 0; k < 5; ++k) CHILD_CHECK(send(1, id, {k, k, k, k}) == 0, k);
                                       const auto two = frames(read_events(5, 1000ms), 2);
                                       CHILD_CHECK(two.size() == 5, "its own frames only: " << two.size());
                                       return INIPC_close_board();
                                     });
  };
  auto a = node("gw-a", k500k, 0x111), b = node("gw-b", k250k, 0x222);
  EXPECT_EQ(a->finish(), 0) << a->errors();
  EXPECT_EQ(b->finish(), 0) << b->errors();
  EXPECT_EQ(gateway.finish(), 0) << gateway.errors();
  EXPECT_TRUE(bus_gone("gw-a") && bus_gone("gw-b"));
}

// A two-interface trace replayed by a gateway puts each interface's frames on the bus of its
// channel, where every other node hears them, ending at their recorded stamps: the recorded
// spacing comes back exactly.
TEST_F(SharedBus, ATwoInterfaceTraceReplaysOntoTwoBuses) {
  const std::string trace = scratch("two.log");
  {
    std::ofstream out(trace);
    for (int k = 0; k < 10; ++k)
      out << "(1700000000." << 100000 + k * 1537 << ") can" << k % 2 << " " << (k % 2 ? "2A0#" : "1A0#")
          << std::string(static_cast<size_t>(2 + k % 7 * 2), 'A') << "\n";
  }
  auto listener = [](const char *bus, USIGN32 id, int gap_us) {
    return std::make_unique<Program>(std::vector<std::pair<std::string, std::string>>{{"TALVERO_SIM_BUS_NAME", bus}},
                                     [id, gap_us](Program &p) {
                                       CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
                                       p.say('r');
                                       const auto one = frames(read_events(10, 1500ms), 1);
                                       CHILD_CHECK(one.size() == 5, one.size());
                                       for (size_t k = 0; k < 5; ++k) CHILD_CHECK(one[k].p.Ident == id, k);
                                       for (size_t k = 1; k < 5; ++k)
                                         CHILD_CHECK(static_cast<int>(one[k].p.Time - one[k - 1].p.Time) == gap_us,
                                                     "the recorded spacing at frame " << k << ": "
                                                                                      << one[k].p.Time - one[k - 1].p.Time);
                                       return INIPC_close_board();
                                     });
  };
  // Three times over, each gateway starting at another moment: the same spacing every time.
  for (int round = 0; round < 3; ++round) {
    auto a = listener("rp-a", 0x1A0, 2 * 1537), b = listener("rp-b", 0x2A0, 2 * 1537);
    ASSERT_EQ(a->heard(), 'r');
    ASSERT_EQ(b->heard(), 'r');
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7));
    Program gateway({{"TALVERO_SIM_BUS1_NAME", "rp-a"}, {"TALVERO_SIM_BUS2_NAME", "rp-b"}, {"TALVERO_SIM_REPLAY", trace}},
                    [](Program &) {
                      CHILD_CHECK(open_board(k500k, k500k) == 0, "open");
                      read_events(20, 500ms);
                      return INIPC_close_board();
                    });
    EXPECT_EQ(gateway.finish(), 0) << gateway.errors();
    EXPECT_EQ(a->finish(), 0) << "round " << round << ": " << a->errors();
    EXPECT_EQ(b->finish(), 0) << "round " << round << ": " << b->errors();
  }
}

// Faults on cue act on the bus of the channel that names them, on every node there: error
// frames from a gateway's faults destroy the frames of a program on that bus, whose transmit
// error counter takes it to warning and error passive, while the gateway's other bus is
// untouched.
TEST_F(SharedBus, ErrorFramesOfOneProgramsFaultsReachEveryNodeOfThatBus) {
  constexpr Rate k10k{64, 16, 8, 10000};
  const std::string faults = scratch("faults.txt");
  std::ofstream(faults) << "0.2 1 errors 20   # on bus flt-a, channel 1's\n";
  Program node({{"TALVERO_SIM_BUS_NAME", "flt-a"}}, [&](Program &p) {
    CHILD_CHECK(INIPC_initialize_board(nullptr) == 0 && CANPC_enable_error_frame_detection() == 0, "open");
    CHILD_CHECK(CANPC_initialize_chip(k10k.presc, 1, k10k.tseg1, k10k.tseg2, 0) == 0, "timing");
    CHILD_CHECK(CANPC_initialize_chip2(k10k.presc, 1, k10k.tseg1, k10k.tseg2, 0) == 0, "timing");
    CHILD_CHECK(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) == 0 && CANPC_start_chip() == 0, "start");
    for (int k = 0; k < 150; ++k) CHILD_CHECK(send(1, 0x100, {1, 2, 3, 4, 5, 6, 7, 8}) == 0, k);  // 1.8 s of bus
    p.say('r');
    std::vector<INT32> states;
    for (const Ev &e : read_events(1000, 1500ms))
      if ((e.kind & 0xFF) == TALVERO_EV_BUS_STATE && e.p.Can == 1) states.push_back(e.p.Bus_state);
    // Started active; the error frames take it to warning and passive; its successes later bring
    // it back.
    CHILD_CHECK(states.size() >= 3 && (std::vector<INT32>(states.begin(), states.begin() + 3) ==
                                       std::vector<INT32>{TALVERO_BUS_ACTIVE, TALVERO_BUS_WARNING, TALVERO_BUS_PASSIVE}),
                "states: " << states.size());
    return INIPC_close_board();
  });
  ASSERT_EQ(node.heard(), 'r');
  Program gateway({{"TALVERO_SIM_BUS1_NAME", "flt-a"}, {"TALVERO_SIM_BUS2_NAME", "flt-b"}, {"TALVERO_SIM_FAULTS", faults}},
                  [&](Program &) {
                    CHILD_CHECK(INIPC_initialize_board(nullptr) == 0 && CANPC_enable_error_frame_detection() == 0, "open");
                    CHILD_CHECK(CANPC_initialize_chip(k10k.presc, 1, k10k.tseg1, k10k.tseg2, 0) == 0, "timing");
                    CHILD_CHECK(CANPC_initialize_chip2(k10k.presc, 1, k10k.tseg1, k10k.tseg2, 0) == 0, "timing");
                    CHILD_CHECK(CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) == 0 && CANPC_start_chip() == 0,
                                "start");
                    int on_b = 0;
                    for (const Ev &e : read_events(1000, 1500ms))
                      if ((e.kind & 0xFF) == TALVERO_EV_BUS_STATE && e.p.Can == 2) ++on_b;
                    CHILD_CHECK(on_b == 1, "channel 2, on the other bus, only starts error active: " << on_b);
                    return INIPC_close_board();
                  });
  EXPECT_EQ(gateway.finish(), 0) << gateway.errors();
  EXPECT_EQ(node.finish(), 0) << node.errors();
}

// ---- Refusals ----------------------------------------------------------------------------------

struct Refusal {
  const char *what;
  std::vector<std::pair<std::string, std::string>> env;
  std::function<void()> prepare;  // in the test, before the program opens
  const char *says;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.what; }

pid_t answerer = -1;  // a listener's process, waited for at the end of its test

class Refused : public SharedBus, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
  }
  void TearDown() override {
    if (answerer > 0) ::waitpid(answerer, nullptr, 0);
  }
};

// Each opens the board in vain, with a message that says why; nothing is left running.
TEST_P(Refused, TheOpenFailsWithAMessage) {
  const Refusal &r = GetParam();
  if (r.prepare) r.prepare();
  Program p(r.env, [](Program &) { return INIPC_initialize_board(nullptr) == TALVERO_E_ARG ? 0 : 1; });
  EXPECT_EQ(p.finish(), 0) << r.what << ": " << p.errors();
  EXPECT_NE(p.errors().find(r.says), std::string::npos) << p.errors();
}

// A listener at the bus's place that answers a Hello with `answer` (48 bytes), once.
void answering(const std::string &name, std::vector<uint32_t> answer) {
  ::mkdir(folder().c_str(), 0700);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const sockaddr_un addr = address_of(name);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  answer.resize(12);
  if ((answerer = ::fork()) == 0) {  // a process, not a thread: the board's process forks after it
    const int c = ::accept(fd, nullptr, nullptr);
    char hello[48];
    if (c >= 0 && ::recv(c, hello, sizeof hello, 0) > 0) ::send(c, answer.data(), 48, 0);
    ::recv(c, hello, sizeof hello, 0);  // until the board hangs up
    ::_exit(0);
  }
  ::close(fd);
}

const std::vector<Refusal> kRefusals = {
    {"a bad name", {{"TALVERO_SIM_BUS_NAME", "../x"}}, nullptr, "bus name '../x'"},
    {"an empty name", {{"TALVERO_SIM_BUS_NAME", ""}}, nullptr, "bus name '': 1 to 64"},
    {"an empty name for channel 2", {{"TALVERO_SIM_BUS2_NAME", ""}}, nullptr, "bus name '': 1 to 64"},
    {"a name on the ideal bus", {{"TALVERO_SIM_BUS_NAME", "x"}, {"TALVERO_SIM_BUS", "ideal"}}, nullptr,
     "TALVERO_SIM_BUS_NAME needs the timed bus"},
    {"a file in the bus's place", {{"TALVERO_SIM_BUS_NAME", "file"}},
     [] {
       ::mkdir(folder().c_str(), 0700);
       std::ofstream(folder() + "/file.bus") << "not a bus";
     },
     "file.bus is not a bus; remove it"},
    {"a bus of another version", {{"TALVERO_SIM_BUS_NAME", "old"}},
     [] { answering("old", {32, 0, 0, 0, 0, 0, 0, 0, 0x54425553, 99}); }, "made by another version of this library"},
    {"a socket that is no bus", {{"TALVERO_SIM_BUS_NAME", "alien"}},
     [] { answering("alien", {0x12345678, 1, 2, 3}); }, "does not answer as a bus does"},
    {"a folder open to others", {{"TALVERO_SIM_BUS_NAME", "x"}},
     [] {
       ::mkdir(folder().c_str(), 0700);
       ::chmod(folder().c_str(), 0755);
     },
     "others may enter it"},
    {"a link in the folder's place", {{"TALVERO_SIM_BUS_NAME", "x"}},
     [] {
       ::rmdir(folder().c_str());
       ::symlink("/tmp", folder().c_str());
     },
     "not a folder"},
};
INSTANTIATE_TEST_SUITE_P(Places, Refused, ::testing::ValuesIn(kRefusals), [](const auto &p) {
  std::string s;
  for (const char *c = p.param.what; *c; ++c) s += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return s;
});

// A bus keeps the bit rate it was made with: a program that asks another is refused.
TEST_F(SharedBus, AnotherBitRateIsRefused) {
  Program first({{"TALVERO_SIM_BUS_NAME", "rate"}, {"TALVERO_SIM_BITRATE", "500000"}}, [](Program &p) {
    CHILD_CHECK(INIPC_initialize_board(nullptr) == 0, "open");
    p.say('r');
    p.wait_go();
    return INIPC_close_board();
  });
  ASSERT_EQ(first.heard(), 'r');
  Program second({{"TALVERO_SIM_BUS_NAME", "rate"}, {"TALVERO_SIM_BITRATE", "250000"}},
                 [](Program &) { return INIPC_initialize_board(nullptr) == TALVERO_E_ARG ? 0 : 1; });
  EXPECT_EQ(second.finish(), 0);
  EXPECT_NE(second.errors().find("bus rate runs at 500000 bit/s"), std::string::npos) << second.errors();
  first.go();
  EXPECT_EQ(first.finish(), 0) << first.errors();
}

// A bus is its user's alone: another user can neither enter its folder nor join it by name.
TEST_F(SharedBus, AnotherUserCannotJoin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  ASSERT_EQ(::chmod(Scratch::folder().path().c_str(), 0711), 0);
  Program owner({{"TALVERO_SIM_BUS_NAME", "mine"}}, [](Program &p) {
    CHILD_CHECK(INIPC_initialize_board(nullptr) == 0, "open");
    p.say('r');
    p.wait_go();
    return INIPC_close_board();
  });
  ASSERT_EQ(owner.heard(), 'r');
  Program other({{"TALVERO_SIM_BUS_NAME", "mine"}}, [](Program &) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un addr = address_of("mine");
    CHILD_CHECK(::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 && errno == EACCES,
                "the socket is out of reach");
    return INIPC_initialize_board(nullptr) == TALVERO_E_ARG ? 0 : 1;
  });
  EXPECT_EQ(other.finish(), 0) << other.errors();
  EXPECT_NE(other.errors().find("belongs to user 0"), std::string::npos) << other.errors();
  owner.go();
  EXPECT_EQ(owner.finish(), 0) << owner.errors();
  EXPECT_TRUE(bus_gone("mine"));
}

}  // namespace
