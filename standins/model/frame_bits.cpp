#include "frame_bits.h"

namespace talvero {
namespace {

void put(FrameBits &b, uint32_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) b.bit[b.count++] = static_cast<uint8_t>(value >> i & 1);
}

}  // namespace

FrameBits frame_head(const Frame &f) {
  FrameBits b;
  const unsigned dlc = f.raw_dlc ? f.raw_dlc : f.len;
  const unsigned bytes = f.rtr ? 0 : (f.len > 8 ? 8 : f.len);
  put(b, 0, 1);  // start of frame
  if (f.ext) {
    put(b, f.id >> 18 & 0x7FF, 11);
    put(b, 1, 1);  // SRR
    put(b, 1, 1);  // IDE
    put(b, f.id & 0x3FFFF, 18);
    put(b, f.rtr ? 1 : 0, 1);
    put(b, 0, 2);  // r1, r0
  } else {
    put(b, f.id & 0x7FF, 11);
    put(b, f.rtr ? 1 : 0, 1);
    put(b, 0, 2);  // IDE, r0
  }
  put(b, dlc, 4);
  for (unsigned i = 0; i < bytes; ++i) put(b, f.data[i], 8);
  return b;
}

uint16_t crc15(const FrameBits &b) {
  uint16_t crc = 0;
  for (unsigned i = 0; i < b.count; ++i) {
    const bool next = (b.bit[i] ^ (crc >> 14 & 1)) != 0;
    crc = static_cast<uint16_t>(crc << 1 & 0x7FFF);
    if (next) crc ^= 0x4599;
  }
  return crc;
}

unsigned frame_bits(const Frame &f) {
  FrameBits b = frame_head(f);
  put(b, crc15(b), 15);
  // Stuffing over start of frame through the CRC: after five equal bits, one of the other level,
  // which starts the next run.
  unsigned stuffed = 0, run = 0;
  uint8_t last = 2;
  for (unsigned i = 0; i < b.count; ++i) {
    run = b.bit[i] == last ? run + 1 : 1;
    last = b.bit[i];
    if (run == 5) {
      ++stuffed;
      last ^= 1;
      run = 1;
    }
  }
  return b.count + stuffed + 10;  // CRC delimiter, ACK slot, ACK delimiter, end of frame
}

uint64_t arbitration_key(const Frame &f) {
  // 32 bits as on the wire: base identifier 11, RTR/SRR 1, IDE 1, extension 18, RTR 1; a
  // standard frame's bits after IDE never meet anything, and its dominant IDE has already won.
  const uint64_t base = f.ext ? f.id >> 18 & 0x7FF : f.id & 0x7FF;
  uint64_t key = base << 21;
  if (f.ext) {
    key |= uint64_t{1} << 20 | uint64_t{1} << 19;  // SRR, IDE
    key |= uint64_t{f.id & 0x3FFFF} << 1;
    key |= f.rtr ? 1u : 0u;
  } else {
    key |= uint64_t{f.rtr ? 1u : 0u} << 20;
  }
  return key;
}

}  // namespace talvero
