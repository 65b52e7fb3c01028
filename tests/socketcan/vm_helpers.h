// Helpers of the SocketCAN tests, which run in a VM with the kernel's CAN stack and can-utils:
// shell commands, programs beside the test, the kernel's receivers, reading events and
// candump lines, and a raw socket of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <linux/can.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_setup.h"
#include "candump_frame.h"
#include "card_can.h"
#include "needs.h"
#include "scratch.h"
#include "talvero_standins.h"

namespace vm {

using namespace std::chrono_literals;


// Emulated in the VM and slow: waits are generous.
constexpr auto kSettle = 400ms;

// The tests run on vcan, and again with an emulated controller named vcan0
// (on_controllers.sh), where what the emulation lacks is skipped.
inline bool on_controllers() { return std::getenv("TALVERO_TEST_ON_CONTROLLERS") != nullptr; }
#define SKIP_ON_CONTROLLERS(why) \
  if (vm::on_controllers()) GTEST_SKIP() << "not on the emulated controllers: " << why

inline void sh(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A change to the VM's interfaces that the test makes with `make` and that `undo` takes back
// when the test ends, however it ends: the tests share a VM, and the next one must find it as
// this one did.
class Change {
 public:
  Change(const std::string &make, std::string undo) : undo_(std::move(undo)) { sh(make); }
  ~Change() { EXPECT_EQ(std::system(undo_.c_str()), 0) << undo_; }
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;

 private:
  std::string undo_;
};
// The vxcan pair vxcanA and vxcanB, up.
inline const char *const kVxcanPair =
    "ip link add vxcanA type vxcan peer name vxcanB && ip link set vxcanA up && ip link set vxcanB up";
inline const char *const kNoVxcanPair = "ip link del vxcanA";

// The kernel's receivers (sockets, filters) on an interface, as /proc/net/can lists them.
inline size_t receivers(const std::string &iface) {
  size_t n = 0;
  for (const char *list : {"all", "fil", "inv", "sff", "eff", "err"}) {
    std::ifstream in(std::string("/proc/net/can/rcvlist_") + list);
    for (std::string word, line; std::getline(in, line);)
      if (std::istringstream(line) >> word && word == iface) ++n;
  }
  return n;
}

// A command of can-utils (or a program under test) running beside the test, stopped by its
// process id. The constructor returns once the kernel has the command's receiver on the
// interface it listens on, however slow the machine.
class Background {
 public:
  Background(const std::string &cmd, const std::string &listens_on) {
    const size_t before = receivers(listens_on);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    for (auto until = std::chrono::steady_clock::now() + 10s;
         receivers(listens_on) <= before && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_GT(receivers(listens_on), before) << cmd << " never listened on " << listens_on;
  }
  ~Background() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Reads events until `n` have come or none has for `quiet`.
inline std::vector<Ev> wait_events(size_t n, std::chrono::milliseconds quiet = 2000ms) {
  return ::read_events(n, quiet);
}

inline void use(const char *can1, const char *can2) {
  setenv("TALVERO_CAN1", can1, 1);
  setenv("TALVERO_CAN2", can2, 1);
}

// "(1700000000.000100) vcan0 123#11" -> its stamp as the 32-bit counter, and its frame.
inline std::pair<USIGN32, std::string> stamp_and_frame(const std::string &line) {
  unsigned long long s = 0, us = 0;
  char iface[32], frame[64];
  EXPECT_EQ(std::sscanf(line.c_str(), "(%llu.%llu) %31s %63s", &s, &us, iface, frame), 4) << line;
  return {static_cast<USIGN32>(s * 1000000ull + us), frame};
}

inline std::string frame_text(const Ev &e) {
  talvero_frame f{};
  const INT32 base = e.kind & ~TALVERO_EV_EXTENDED;
  f.id = e.p.Ident;
  f.ext = (e.kind & TALVERO_EV_EXTENDED) != 0;
  f.rtr = base == TALVERO_EV_REMOTE;
  f.len = static_cast<unsigned char>(e.p.DataLength);
  std::memcpy(f.data, e.p.RCV_data, 8);
  char text[TALVERO_FRAME_TEXT];
  talvero_format_frame(&f, text);
  return text;
}

// A raw socket of this test's own on an interface, writing frames as another program would.
class RawSocket {
 public:
  explicit RawSocket(const char *iface) : fd_(::socket(PF_CAN, SOCK_RAW, CAN_RAW)) {
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(if_nametoindex(iface));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << iface;
  }
  ~RawSocket() { ::close(fd_); }
  void send(canid_t id, std::vector<uint8_t> data) {
    can_frame cf{};
    cf.can_id = id;
    cf.len = static_cast<uint8_t>(data.size());
    std::memcpy(cf.data, data.data(), data.size());
    EXPECT_EQ(::write(fd_, &cf, sizeof cf), static_cast<ssize_t>(sizeof cf));
  }

 private:
  int fd_;
};

}  // namespace vm
