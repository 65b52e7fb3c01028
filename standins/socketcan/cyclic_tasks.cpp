/*
 * Runs cyclic frames as kernel tasks over one connected socket and picks their loopbacks out of
 * the received frames. A start opens the socket if needed, records the frame and start time for
 * matching, then writes the setup message; a change or stop finds the task by object number and
 * succeeds without effect when there is none. A stopped task moves to a retired list, searched
 * after the running ones when a frame is claimed. After an interface returns, the tasks are set up
 * again on a new socket.
 */
#include "cyclic_tasks.h"

#include <linux/can/bcm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kernel_frames.h"

namespace talvero::socketcan {
namespace {

// The head of a broadcast manager message as the kernel lays it out: bcm_msg_head without its
// flexible array of frames, which standard C++ does not have.
struct BcmHead {
  uint32_t opcode = 0, flags = 0, count = 0;
  bcm_timeval ival1{}, ival2{};
  canid_t can_id = 0;
  uint32_t nframes = 0;
};
// write() copies BcmHead byte for byte in front of the frame, so a differing size or offset would
// make the kernel misread the message; the build stops instead.
static_assert(sizeof(BcmHead) == offsetof(bcm_msg_head, frames) &&
                  offsetof(BcmHead, can_id) == offsetof(bcm_msg_head, can_id) &&
                  offsetof(BcmHead, ival2) == offsetof(bcm_msg_head, ival2),
              "BcmHead is laid out as bcm_msg_head");

}  // namespace

void EchoMatch::start(const can_frame &f, uint64_t period, uint32_t frames, uint64_t now_us) {
  *this = EchoMatch{};
  frame = previous = f;
  period_us = period;
  count = frames;
  started_us = changed_us = now_us;
}

void EchoMatch::change(const can_frame &f, uint64_t now_us) {
  previous = frame;
  frame = f;
  changed_us = now_us;
}

bool EchoMatch::take(const can_frame &cf, uint64_t stamp_us) {
  // With a period of 10000 and a change at 500000, the previous frame still matches on stamps
  // below 505000.
  const bool same = same_frame(cf, frame) ||
                    (same_frame(cf, previous) && stamp_us < changed_us + period_us / 2);
  if (!same || (count && echoes >= count)) return false;
  // The first echo may be stamped up to half a period before the recorded start; later ones must
  // keep half a period from the last. With a period of 10000 and an echo at 700000, the next
  // counts from 705000 on. Adding on the left keeps the unsigned arithmetic from wrapping below
  // zero.
  if (echoes == 0 ? stamp_us + period_us / 2 < started_us : stamp_us < last_us + period_us / 2)
    return false;
  ++echoes;
  last_us = stamp_us;
  return true;
}

BroadcastManager::Task *BroadcastManager::find(int object) {
  for (Task &t : tasks_)
    if (t.object == object) return &t;
  return nullptr;
}

// The task is named by the object's number (the head's can_id); its frame has its own.
bool BroadcastManager::write(uint32_t opcode, uint32_t flags, int object, const can_frame *f,
                             uint64_t period_us, uint32_t count, std::string &error) {
  BcmHead head;
  head.opcode = opcode;
  head.flags = flags;
  head.can_id = static_cast<canid_t>(object);
  head.nframes = f ? 1 : 0;
  if (flags & SETTIMER) {
    const bcm_timeval period{static_cast<long>(period_us / 1000000u), static_cast<long>(period_us % 1000000u)};
    // Counted: `count` frames at ival1, then nothing; for ever: ival2.
    if (count) head.count = count, head.ival1 = period;
    else head.ival2 = period;
  }
  alignas(8) unsigned char buf[sizeof(BcmHead) + sizeof(can_frame)];
  std::memcpy(buf, &head, sizeof head);
  if (f) std::memcpy(buf + sizeof head, f, sizeof *f);
  const size_t size = f ? sizeof buf : sizeof head;
  if (::write(fd_, buf, size) == static_cast<ssize_t>(size)) return true;
  error = std::strerror(errno);
  return false;
}

bool BroadcastManager::start(int ifindex, int object, const can_frame &f, uint64_t period_us,
                             uint32_t count, uint64_t now_us, std::string &error) {
  // ifindex matters only when the socket is opened: later starts reuse the connection, so moving
  // to another interface needs close() first, as restart() does.
  if (fd_ < 0) {
    fd_ = ::socket(PF_CAN, SOCK_DGRAM | SOCK_CLOEXEC, CAN_BCM);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      error = std::string("no broadcast manager: ") + std::strerror(errno);
      close();
      return false;
    }
  }
  Task *t = find(object);
  if (!t) t = &tasks_.emplace_back(Task{object, {}});
  t->echo.start(f, period_us, count, now_us);
  if (write(TX_SETUP, SETTIMER | STARTTIMER, object, &f, period_us, count, error)) return true;
  tasks_.erase(tasks_.begin() + (t - tasks_.data()));
  return false;
}

bool BroadcastManager::update(int object, const can_frame &f, uint64_t now_us, std::string &error) {
  Task *t = find(object);
  if (!t) return true;
  t->echo.change(f, now_us);
  return write(TX_SETUP, 0, object, &f, 0, 0, error);
}

bool BroadcastManager::stop(int object, uint64_t now_us, std::string &error) {
  Task *t = find(object);
  if (!t) return true;
  // Keeps at most one retired entry per object, the latest stop.
  std::erase_if(retired_, [&](const Task &r) { return r.object == object; });
  retired_.push_back(*t);
  retired_.back().stopped_us = now_us;
  tasks_.erase(tasks_.begin() + (t - tasks_.data()));
  return write(TX_DELETE, 0, object, nullptr, 0, 0, error);
}

void BroadcastManager::close() {
  if (fd_ >= 0) ::close(fd_);  // the kernel deletes the socket's tasks with it
  fd_ = -1;
  tasks_.clear();
  retired_.clear();
}

bool BroadcastManager::restart(int ifindex, uint64_t now_us, std::string &error) {
  // Moved out first, because close() clears tasks_ and start() fills it again.
  std::vector<Task> tasks = std::move(tasks_);
  close();
  bool ok = true;
  for (const Task &t : tasks) {
    const EchoMatch &e = t.echo;
    // A finished task must be skipped: its remainder of 0 would mean for ever. With a count of 10
    // and 4 echoes seen, 6 frames are left to send.
    if (e.count && e.echoes >= e.count) continue;  // it had sent them all
    const uint32_t left = e.count ? e.count - e.echoes : 0;
    ok = start(ifindex, t.object, e.frame, e.period_us, left, now_us, error) && ok;
  }
  return ok;
}

bool BroadcastManager::own(const can_frame &cf, uint64_t stamp_us) {
  for (Task &t : tasks_)
    if (t.echo.take(cf, stamp_us)) return true;
  // take() counts what it accepts, so the search ends at the first match and a frame is counted
  // for one task only.
  for (Task &t : retired_)
    if (stamp_us < t.stopped_us + t.echo.period_us / 2 && t.echo.take(cf, stamp_us)) return true;
  return false;
}

}  // namespace talvero::socketcan
