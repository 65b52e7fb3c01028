// A classic CAN frame as it travels on the simulated bus.
#pragma once

#include <cstdint>

namespace sim {

struct Frame {
  uint32_t id = 0;
  bool ext = false;  // 29-bit identifier
  bool rtr = false;  // remote frame
  uint8_t len = 0;   // 0 to 8
  uint8_t data[8] = {};
};

inline bool valid_ident(uint32_t id, bool ext) { return id <= (ext ? 0x1FFFFFFFu : 0x7FFu); }

}  // namespace sim
