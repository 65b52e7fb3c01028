// The measured pairs: each legacy call through the wrapper, and the direct channel library
// calls it makes. Shared by the timed benchmarks and the instruction counter.
#pragma once

#include "canL2.h"
#include "card_can.h"
#include "fast_can.h"

namespace cases {

struct Handles {
  CANL2_HANDLE h1, h2;
};

inline Handles open_board() {
  INIPC_initialize_board(nullptr);
  unsigned long h1, h2;
  CANPC_get_fd(&h1, &h2);
  return {h1, h2};
}

// Events pending on which channels, for the read_ac cases.
inline void set_pending(bool ch1, bool ch2) {
  fast_can_set_pending(1, ch1);
  fast_can_set_pending(2, ch2);
}

struct Case {
  const char *name;
  void (*setup)();
  INT32 (*wrapper)(const Handles &);
  INT32 (*direct)(const Handles &);
};

inline USIGN8 data[8];
inline INT32 object;
inline param_struct legacy_event;
inline PARAM_STRUCT channel_event;

inline void none_pending() { set_pending(false, false); }
inline void one_pending() { set_pending(true, false); }
inline void both_pending() { set_pending(true, true); }

// clang-format off
inline const Case kCases[] = {
  {"send_data", none_pending,
   [](const Handles &) { return CANPC_send_data(0x123, 0, 8, data); },
   [](const Handles &h) { return CANL2_send_data(h.h1, 0x123, 0, 8, data); }},
  {"define_object", none_pending,
   [](const Handles &) { return CANPC_define_object(0x123, &object, 1, 0, 0, 1); },
   [](const Handles &h) { return CANL2_define_object(h.h1, 0x123, &object, 1, 0, 0, 1); }},
  {"start_chip", none_pending,
   [](const Handles &) { return CANPC_start_chip(); },
   [](const Handles &h) { CANL2_start_chip(h.h1); return CANL2_start_chip(h.h2); }},
  {"read_rcv_fifo_level", none_pending,
   [](const Handles &) { return CANPC_read_rcv_fifo_level(); },
   [](const Handles &h) { CANL2_read_rcv_fifo_level(h.h1); return CANL2_read_rcv_fifo_level(h.h2); }},
  // With both channels pending the look-ahead holds one event: each call reads one channel.
  {"read_ac_both_pending", both_pending,
   [](const Handles &) { return CANPC_read_ac(&legacy_event); },
   [](const Handles &h) { return CANL2_read_ac(h.h1, &channel_event); }},
  {"read_ac_one_pending", one_pending,
   [](const Handles &) { return CANPC_read_ac(&legacy_event); },
   [](const Handles &h) { CANL2_read_ac(h.h1, &channel_event); return CANL2_read_ac(h.h2, &channel_event); }},
  {"read_ac_none_pending", none_pending,
   [](const Handles &) { return CANPC_read_ac(&legacy_event); },
   [](const Handles &h) { CANL2_read_ac(h.h1, &channel_event); return CANL2_read_ac(h.h2, &channel_event); }},
};
// clang-format on

}  // namespace cases
