// A classic CAN frame's time on the wire, in bits, as a controller sends it: start of frame
// through the CRC with bit stuffing (a complement bit after five equal bits, the stuff bit
// counted in the run that follows), then CRC delimiter, ACK slot, ACK delimiter and seven bits
// of end of frame. Intermission (three bits) comes after, before the next frame may start.
#pragma once

#include <cstdint>

#include "talvero_frame.h"

namespace talvero {

inline constexpr unsigned kIntermissionBits = 3;

// The unstuffed bits from start of frame through the data, and the CRC-15 over them.
struct FrameBits {
  uint8_t bit[128];  // 0 dominant, 1 recessive
  unsigned count = 0;
};
FrameBits frame_head(const Frame &f);
uint16_t crc15(const FrameBits &b);

// Bits of the frame from start of frame through end of frame.
unsigned frame_bits(const Frame &f);

// How far the frame wins arbitration: the lower key wins. The identifier's bits as they
// meet on the wire (the base identifier, then RTR or SRR, IDE, the extension and its RTR).
uint64_t arbitration_key(const Frame &f);

}  // namespace talvero
