// Control of the recording test double of the channel library (libTalveroCan.so.5).
//
// The double records every call in order (operation, channel, handle, every argument),
// returns results scripted per operation and channel, serves per-channel event queues to
// CANL2_read_ac and hands out handles with high bits set. It is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "canL2.h"

namespace recording {

// Channel of a handle: 1 or 2 for a handle this double issued, 0 for handle 0, -1 otherwise.
int channel_of(CANL2_HANDLE handle);

struct Call {
  std::string op;        // operation name without its prefix: "send_data", "initialize_channel"
  int channel;           // as channel_of(handle); for initialize_channel, the channel named
  CANL2_HANDLE handle;   // as passed; for initialize_channel, the handle value found on entry
  std::vector<int64_t> args;  // integers sign- or zero-extended from their type; pointers as addresses
  std::string name;      // initialize_channel only: the name passed
};

// How the double records an argument; tests build expected argument lists with it.
template <typename T>
int64_t arg(T v) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(v));
  else
    return static_cast<int64_t>(v);
}
template <typename... T>
std::vector<int64_t> args(T... v) {
  return {arg(v)...};
}

void reset();                   // forget calls, scripts, events, version; handles start over
std::vector<Call> calls();      // a copy of the log
void clear_calls();
void set_logging(bool on);      // off for long runs; scripts and events still work

// Results of `op` on `channel` (0 for calls with an unknown handle): consumed in order, the
// last one repeats. Unscripted operations return 0; so does read_ac with an empty queue.
void script(const std::string &op, int channel, std::vector<INT32> results);

// An event for CANL2_read_ac on `channel`, delivered with `result` in queue order. A result
// of 0 is an empty poll: that read reports nothing and leaves the record alone.
void queue_event(int channel, INT32 result, const PARAM_STRUCT &event);
size_t queued_events(int channel);

// What CANL2_get_version writes through its pointers, also when it returns a failure.
struct Version {
  INT32 sw, fw, hw, license, chip;
};
void set_version(const Version &v);

// Every handle handed out since reset(), in order.
std::vector<CANL2_HANDLE> issued_handles();

}  // namespace recording
