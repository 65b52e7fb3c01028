#include "frame_bits.h"

/* The unstuffed bits from start of frame through the data, then the CRC-15 over them. */
typedef struct {
  unsigned char bit[160]; /* 0 dominant, 1 recessive */
  unsigned count;
} bits;

static void put(bits *b, uint32_t value, unsigned width) {
  while (width-- > 0) b->bit[b->count++] = (unsigned char)(value >> width & 1u);
}

static unsigned crc15(const bits *b) {
  unsigned crc = 0, i;
  for (i = 0; i < b->count; ++i) {
    const unsigned next = b->bit[i] ^ (crc >> 14 & 1u);
    crc = crc << 1 & 0x7FFFu;
    if (next) crc ^= 0x4599u;
  }
  return crc;
}

unsigned talvero_frame_bits(const talvero_frame *f) {
  bits b;
  const unsigned dlc = f->raw_dlc ? f->raw_dlc : f->len;
  const unsigned bytes = f->rtr ? 0 : (f->len > 8 ? 8 : f->len);
  unsigned i, stuffed = 0, run = 0, last = 2;
  b.count = 0;
  put(&b, 0, 1); /* start of frame */
  if (f->ext) {
    put(&b, f->id >> 18 & 0x7FFu, 11);
    put(&b, 1, 1); /* SRR */
    put(&b, 1, 1); /* IDE */
    put(&b, f->id & 0x3FFFFu, 18);
    put(&b, f->rtr ? 1u : 0u, 1);
    put(&b, 0, 2); /* r1, r0 */
  } else {
    put(&b, f->id & 0x7FFu, 11);
    put(&b, f->rtr ? 1u : 0u, 1);
    put(&b, 0, 2); /* IDE, r0 */
  }
  put(&b, dlc, 4);
  for (i = 0; i < bytes; ++i) put(&b, f->data[i], 8);
  put(&b, crc15(&b), 15);
  /* After five equal bits, one of the other level, which starts the next run. */
  for (i = 0; i < b.count; ++i) {
    run = b.bit[i] == last ? run + 1 : 1;
    last = b.bit[i];
    if (run == 5) {
      ++stuffed;
      last ^= 1u;
      run = 1;
    }
  }
  return b.count + stuffed + 10; /* CRC delimiter, ACK slot, ACK delimiter, end of frame */
}

uint64_t talvero_arbitration_key(const talvero_frame *f) {
  /* 32 bits as on the wire: base identifier 11, RTR or SRR 1, IDE 1, extension 18, RTR 1. A
   * standard frame's dominant IDE has won before its remaining bits meet anything. */
  const uint64_t base = f->ext ? (f->id >> 18 & 0x7FFu) : (f->id & 0x7FFu);
  uint64_t key = base << 21;
  if (f->ext) {
    key |= (uint64_t)1 << 20 | (uint64_t)1 << 19; /* SRR, IDE */
    key |= (uint64_t)(f->id & 0x3FFFFu) << 1;
    key |= f->rtr ? 1u : 0u;
  } else {
    key |= (uint64_t)(f->rtr ? 1u : 0u) << 20;
  }
  return key;
}
