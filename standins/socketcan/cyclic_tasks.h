// A channel's cyclic objects as tasks of the kernel's broadcast manager (CAN_BCM), which keeps
// their period while the application does not call. Each object is a task of its own, named by
// the object's number; a change to one is written to that task alone:
//   start   TX_SETUP with SETTIMER|STARTTIMER: the kernel sends the first frame at once, then
//           one a period, `count` in all (0: for ever);
//   update  TX_SETUP without timer flags: the frames still to come carry the new data, on the
//           running schedule, to the same count;
//   stop    TX_DELETE.
// The broadcast manager's frames loop back to the channel's raw socket like a frame from any
// other program on this machine; which of those are a task's own is told by EchoMatch.
#pragma once

#include <linux/can.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvero::socketcan {

// What a task sends, and how its own frames are told from the same frame sent by another
// program. An own frame is the task's frame (or the one before its last change, until half a
// period after it), no more of them than the task sends, and not sooner than half a period
// after the last one: the kernel re-arms its timer a period after each frame. So a frame from
// elsewhere is taken for the task's own only when it is the same frame and comes when the
// task's own is due (it is then delivered in the place of the own frame that follows).
struct EchoMatch {
  can_frame frame{}, previous{};
  uint64_t period_us = 0;
  uint32_t count = 0;  // frames in all, 0 for ever
  uint64_t started_us = 0, changed_us = 0;
  uint32_t echoes = 0;  // own frames seen so far
  uint64_t last_us = 0; // the stamp of the last one

  void start(const can_frame &f, uint64_t period, uint32_t frames, uint64_t now_us);
  void change(const can_frame &f, uint64_t now_us);
  // Whether cf, stamped stamp_us, is the task's own frame; counts it when it is.
  bool take(const can_frame &cf, uint64_t stamp_us);
};

class BroadcastManager {
 public:
  BroadcastManager() = default;
  BroadcastManager(const BroadcastManager &) = delete;
  BroadcastManager &operator=(const BroadcastManager &) = delete;
  ~BroadcastManager() { close(); }

  // Each returns false with `error` set when the kernel refused.
  bool start(int ifindex, int object, const can_frame &f, uint64_t period_us, uint32_t count,
             uint64_t now_us, std::string &error);
  bool update(int object, const can_frame &f, uint64_t now_us, std::string &error);
  // A stopped task's frames already sent may loop back after the stop: until half a period after
  // it, those are still told as its own.
  bool stop(int object, uint64_t now_us, std::string &error);
  void close();
  // The interface came back under a new index: every task again, a counted one with what it
  // had left to send.
  bool restart(int ifindex, uint64_t now_us, std::string &error);

  // Whether cf, looped back from a local socket, is one of the tasks' own frames.
  bool own(const can_frame &cf, uint64_t stamp_us);

 private:
  struct Task {
    int object;
    EchoMatch echo;
    uint64_t stopped_us = 0;  // retired tasks: when they were stopped
  };
  Task *find(int object);
  bool write(uint32_t opcode, uint32_t flags, int object, const can_frame *f, uint64_t period_us,
             uint32_t count, std::string &error);

  int fd_ = -1;
  std::vector<Task> tasks_, retired_;
};

}  // namespace talvero::socketcan
