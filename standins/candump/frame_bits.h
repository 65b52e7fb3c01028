/*
 * A classic CAN frame's time on the wire, in bits, as a controller sends it: start of frame
 * through the CRC with bit stuffing (a complement bit after five equal bits, the stuff bit
 * counted in the run that follows), then CRC delimiter, ACK slot, ACK delimiter and seven bits
 * of end of frame. Intermission (three bits) comes after, before the next frame may start.
 * The simulated bus and the monitor's bus load count with it.
 *
 * Valid C (C99 and later) and C++.
 */
#ifndef TALVERO_FRAME_BITS_H
#define TALVERO_FRAME_BITS_H

#include <stdint.h>

#include "talvero_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TALVERO_INTERMISSION_BITS 3

/* Bits of the frame from start of frame through end of frame. */
unsigned talvero_frame_bits(const talvero_frame *f);

/* The frame's place in arbitration: the lower key wins. The identifier's bits as they meet on
 * the wire: the base identifier, then RTR (standard) or SRR, IDE, the extension and its RTR. */
uint64_t talvero_arbitration_key(const talvero_frame *f);

#ifdef __cplusplus
} /* extern "C" */

namespace talvero {
inline constexpr unsigned kIntermissionBits = TALVERO_INTERMISSION_BITS;
inline unsigned frame_bits(const Frame &f) { return talvero_frame_bits(&f); }
inline uint64_t arbitration_key(const Frame &f) { return talvero_arbitration_key(&f); }
}  // namespace talvero
#endif

#endif /* TALVERO_FRAME_BITS_H */
