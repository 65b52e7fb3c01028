// The recording test double of the channel library: see recording.h.

#include "recording.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace recording {
namespace {

// High bits set, so a handle cut to 32 bits or swapped between channels shows in the log.
constexpr CANL2_HANDLE kHandleTag = 0xC0DE5A1700000000ull;

// An event waiting for CANL2_read_ac: the value that read returns, and the record it copies out
// when that value is not 0.
struct Event {
  INT32 result;
  PARAM_STRUCT record;
};

// Everything the double remembers, shared by the control functions and the library's entry points
// under the one mutex. That mutex is not recursive, so code already holding it must use the
// _locked helpers and never a public control function, which would lock it again.
struct State {
  std::mutex m;
  bool logging = true;
  std::vector<Call> log;
  // The key's channel is 0 for every handle or name that is not channel 1 or 2, because
  // result_locked folds -1 into 0 before it looks here.
  std::map<std::pair<std::string, int>, std::deque<INT32>> scripts;
  std::deque<Event> events[3];
  Version version{};
  // Counts successful opens of both channels together. It becomes part of each handle, so
  // reopening a channel gives a different value until reset() starts the count again.
  uint32_t opens = 0;
  std::vector<CANL2_HANDLE> issued;
};

State &state() {
  static State s;
  return s;
}

// Decodes the bits alone and touches no shared state, which is why channel_of can call it without
// the lock. The upper 32 bits must equal the tag and the low byte must be 1 or 2; the open count
// between them is not checked. So 0xC0DE5A1700000302 gives 2, while the same handle cut to 0x302
// gives -1.
int channel_locked(CANL2_HANDLE h) {
  if (h == 0) return 0;
  if ((h & 0xFFFFFFFF00000000ull) != kHandleTag) return -1;
  const auto ch = static_cast<int>(h & 0xFF);
  return ch == 1 || ch == 2 ? ch : -1;
}

// Takes the next scripted result but leaves the last one in place, so a script of 5, 7 returns 5,
// 7, 7 and so on. An empty script counts as none and gives 0. The caller must hold the lock, since
// this changes the queue.
INT32 result_locked(State &s, const std::string &op, int ch) {
  auto it = s.scripts.find({op, ch < 0 ? 0 : ch});
  if (it == s.scripts.end() || it->second.empty()) return 0;
  const INT32 r = it->second.front();
  if (it->second.size() > 1) it->second.pop_front();
  return r;
}

// Logs the call and returns its scripted result; `body` runs under the lock with the result.
template <typename Body, typename... A>
INT32 call_with(const char *op, CANL2_HANDLE h, Body body, A... a) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  const int ch = channel_locked(h);
  // Logged before the result is chosen and before the body runs, so the log keeps call order even
  // for calls that fail.
  if (s.logging) s.log.push_back(Call{op, ch, h, args(a...), {}});
  const INT32 r = result_locked(s, op, ch);
  return body(s, ch, r);
}

// For operations with no effect beyond the log entry and the scripted result.
template <typename... A>
INT32 call(const char *op, CANL2_HANDLE h, A... a) {
  return call_with(op, h, [](State &, int, INT32 r) { return r; }, a...);
}

}  // namespace

int channel_of(CANL2_HANDLE h) { return channel_locked(h); }

// Clears the state field by field, since the mutex held here lives in the same struct. With the
// open count back at 0, handle values repeat: the first open of Talvero1 gives 0xC0DE5A1700000101
// again.
void reset() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.m);
  s.logging = true;
  s.log.clear();
  s.scripts.clear();
  for (auto &q : s.events) q.clear();
  s.version = {};
  s.opens = 0;
  s.issued.clear();
}

// The copy is made while the lock is held, so the caller can walk it while other threads go on
// logging.
std::vector<Call> calls() {
  std::lock_guard<std::mutex> lock(state().m);
  return state().log;
}

// Leaves scripts, events and issued handles as they are, so a test can open and set up first, then
// examine just the calls that follow.
void clear_calls() {
  std::lock_guard<std::mutex> lock(state().m);
  state().log.clear();
}

void set_logging(bool on) {
  std::lock_guard<std::mutex> lock(state().m);
  state().logging = on;
}

// Replaces whatever was left of an earlier script for the same operation and channel; it does not
// append.
void script(const std::string &op, int channel, std::vector<INT32> results) {
  std::lock_guard<std::mutex> lock(state().m);
  state().scripts[{op, channel}] = std::deque<INT32>(results.begin(), results.end());
}

// The channel indexes the queues directly and is not checked. It must be 1 or 2 for CANL2_read_ac
// to deliver the event.
void queue_event(int channel, INT32 result, const PARAM_STRUCT &event) {
  std::lock_guard<std::mutex> lock(state().m);
  state().events[channel].push_back(Event{result, event});
}

size_t queued_events(int channel) {
  std::lock_guard<std::mutex> lock(state().m);
  return state().events[channel].size();
}

void set_version(const Version &v) {
  std::lock_guard<std::mutex> lock(state().m);
  state().version = v;
}

std::vector<CANL2_HANDLE> issued_handles() {
  std::lock_guard<std::mutex> lock(state().m);
  return state().issued;
}

}  // namespace recording

using recording::State;

extern "C" {

// Both pointers are read straight away, so the name must be a valid string and the handle variable
// must be initialised. An unknown name is logged as channel -1, uses up a result scripted for
// channel 0, and returns -1 whatever that result was.
INT32 INIL2_initialize_channel(CANL2_HANDLE *pChannelHandle, const char *pChannelName) {
  State &s = recording::state();
  std::lock_guard<std::mutex> lock(s.m);
  const std::string name = pChannelName;
  const int ch = name == "Talvero1" ? 1 : name == "Talvero2" ? 2 : -1;
  if (s.logging)
    s.log.push_back(recording::Call{"initialize_channel", ch, *pChannelHandle,
                                    recording::args(pChannelHandle), name});
  const INT32 r = recording::result_locked(s, "initialize_channel", ch);
  // A scripted failure leaves the caller's handle untouched and the count unchanged. Opening
  // Talvero1 and then Talvero2 gives handles ending in 0101 and 0202.
  if (r == 0 && ch > 0) {
    *pChannelHandle = recording::kHandleTag | (CANL2_HANDLE{++s.opens} << 8) |
                      static_cast<CANL2_HANDLE>(ch);
    s.issued.push_back(*pChannelHandle);
  }
  return ch > 0 ? r : -1;
}

// clang-format off
INT32 INIL2_close_channel(CANL2_HANDLE h)                  { return recording::call("close_channel", h); }
INT32 CANL2_reinitialize(CANL2_HANDLE h)                   { return recording::call("reinitialize", h); }
INT32 CANL2_reset_chip(CANL2_HANDLE h)                     { return recording::call("reset_chip", h); }
INT32 CANL2_start_chip(CANL2_HANDLE h)                     { return recording::call("start_chip", h); }
INT32 CANL2_enable_fifo(CANL2_HANDLE h)                    { return recording::call("enable_fifo", h); }
INT32 CANL2_enable_dyn_obj_buf(CANL2_HANDLE h)             { return recording::call("enable_dyn_obj_buf", h); }
INT32 CANL2_enable_error_frame_detection(CANL2_HANDLE h)   { return recording::call("enable_error_frame_detection", h); }
INT32 CANL2_enable_fifo_transmit_ack(CANL2_HANDLE h)       { return recording::call("enable_fifo_transmit_ack", h); }
INT32 CANL2_reset_rcv_fifo(CANL2_HANDLE h)                 { return recording::call("reset_rcv_fifo", h); }
INT32 CANL2_reset_xmt_fifo(CANL2_HANDLE h)                 { return recording::call("reset_xmt_fifo", h); }
INT32 CANL2_reset_lost_msg_counter(CANL2_HANDLE h)         { return recording::call("reset_lost_msg_counter", h); }
// The level is simply the scripted result; it does not follow the events queued for CANL2_read_ac.
INT32 CANL2_read_rcv_fifo_level(CANL2_HANDLE h)            { return recording::call("read_rcv_fifo_level", h); }
INT32 CANL2_read_xmt_fifo_level(CANL2_HANDLE h)            { return recording::call("read_xmt_fifo_level", h); }
INT32 CANL2_get_bus_state(CANL2_HANDLE h)                  { return recording::call("get_bus_state", h); }
INT32 CANL2_initialize_chip(CANL2_HANDLE h, INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam) { return recording::call("initialize_chip", h, presc, sjw, tseg1, tseg2, sam); }
INT32 CANL2_set_acceptance(CANL2_HANDLE h, USIGN32 a, USIGN32 b, USIGN32 c, USIGN32 d) { return recording::call("set_acceptance", h, a, b, c, d); }
INT32 CANL2_set_output_control(CANL2_HANDLE h, INT32 oc)   { return recording::call("set_output_control", h, oc); }
INT32 CANL2_initialize_interface(CANL2_HANDLE h, INT32 a, INT32 b, INT32 c, INT32 d, INT32 e, INT32 f, INT32 g, INT32 i, INT32 j, INT32 k) { return recording::call("initialize_interface", h, a, b, c, d, e, f, g, i, j, k); }
// The object number is not written through obj, whose address is only logged. A caller that uses
// the number afterwards sees what its variable held before.
INT32 CANL2_define_object(CANL2_HANDLE h, USIGN32 id, PINT32 obj, INT32 type, INT32 rie, INT32 are, INT32 tae) { return recording::call("define_object", h, id, obj, type, rie, are, tae); }
INT32 CANL2_define_cyclic(CANL2_HANDLE h, INT32 obj, USIGN32 rate, USIGN32 cycles) { return recording::call("define_cyclic", h, obj, rate, cycles); }
INT32 CANL2_send_object(CANL2_HANDLE h, INT32 id, INT32 len)        { return recording::call("send_object", h, id, len); }
INT32 CANL2_send_remote_object(CANL2_HANDLE h, INT32 id, INT32 len) { return recording::call("send_remote_object", h, id, len); }
// The log keeps the address of the data, not its bytes, so the contents have to be checked while
// the caller's buffer still holds them.
INT32 CANL2_supply_object_data(CANL2_HANDLE h, INT32 id, INT32 len, PUSIGN8 p)     { return recording::call("supply_object_data", h, id, len, p); }
INT32 CANL2_supply_rcv_object_data(CANL2_HANDLE h, INT32 id, INT32 len, PUSIGN8 p) { return recording::call("supply_rcv_object_data", h, id, len, p); }
INT32 CANL2_write_object(CANL2_HANDLE h, INT32 id, INT32 len, PUSIGN8 p)           { return recording::call("write_object", h, id, len, p); }
// Neither the data nor the time is written, even when the scripted result reports success.
INT32 CANL2_read_rcv_data(CANL2_HANDLE h, INT32 id, PUSIGN8 p, PUSIGN32 t)         { return recording::call("read_rcv_data", h, id, p, t); }
INT32 CANL2_read_xmt_data(CANL2_HANDLE h, INT32 id, PINT32 len, PUSIGN8 p)         { return recording::call("read_xmt_data", h, id, len, p); }
INT32 CANL2_send_data(CANL2_HANDLE h, USIGN32 id, INT32 xtd, INT32 len, PUSIGN8 p) { return recording::call("send_data", h, id, xtd, len, p); }
INT32 CANL2_send_remote(CANL2_HANDLE h, USIGN32 id, INT32 xtd, INT32 len)          { return recording::call("send_remote", h, id, xtd, len); }
INT32 CANL2_get_serial_number(CANL2_HANDLE h, PUSIGN32 p)  { return recording::call("get_serial_number", h, p); }
INT32 CANL2_get_time(CANL2_HANDLE h, PUSIGN32 p)           { return recording::call("get_time", h, p); }
// clang-format on

INT32 CANL2_get_version(CANL2_HANDLE h, PINT32 sw, PINT32 fw, PINT32 hw, PINT32 license,
                        PINT32 chip) {
  // The values are written whatever the result is, so all five pointers must be valid.
  return recording::call_with(
      "get_version", h,
      [=](State &s, int, INT32 r) {
        *sw = s.version.sw;
        *fw = s.version.fw;
        *hw = s.version.hw;
        *license = s.version.license;
        *chip = s.version.chip;
        return r;
      },
      sw, fw, hw, license, chip);
}

// A queued event takes precedence over the scripted result, but call_with has already consumed
// that result. With a script of 5, 7 and one event queued with result 3, the first read returns 3
// and the second 7.
INT32 CANL2_read_ac(CANL2_HANDLE h, PARAM_STRUCT *param) {
  return recording::call_with(
      "read_ac", h,
      [=](State &s, int ch, INT32 r) {
        // The channel test must come first: an unknown handle gives -1, which must not index the
        // queues.
        if (ch < 1 || s.events[ch].empty()) return r;
        const recording::Event e = s.events[ch].front();
        s.events[ch].pop_front();
        if (e.result != 0) std::memcpy(param, &e.record, sizeof *param);
        return e.result;
      },
      param);
}

}  // extern "C"
