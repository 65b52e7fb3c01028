/* The legacy bit timing of a bit rate, for the board's 16 MHz controller clock, shared by the
 * legacy applications: 16 MHz = bitrate * presc * (1 + tseg1 + tseg2), with 8 to 25 time quanta
 * a bit (the most that divide exactly), the sample point near 80 %. Plain C99. */
#ifndef TALVERO_APPS_BIT_TIMING_H
#define TALVERO_APPS_BIT_TIMING_H

#include "BaseTypes.h"

#define TALVERO_APPS_BITRATES "10000 to 1000000 that 16 MHz divides into 8 to 25 time quanta " \
  "(10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000, ...)"

typedef struct {
  INT32 presc, sjw, tseg1, tseg2;
} bit_timing;

/* 1 and the timing, or 0 when the clock cannot make the bit rate exactly. */
static int bit_timing_of(long bitrate, bit_timing *out) {
  long per_bit, quanta;
  if (bitrate < 10000 || bitrate > 1000000 || 16000000L % bitrate != 0) return 0;
  per_bit = 16000000L / bitrate; /* clock cycles a bit */
  for (quanta = 25; quanta >= 8; --quanta) {
    long tseg2 = (quanta + 2) / 5; /* about a fifth of the bit after the sample point */
    if (per_bit % quanta != 0 || per_bit / quanta > 64) continue;
    if (tseg2 < quanta - 17) tseg2 = quanta - 17; /* tseg1 is at most 16 */
    if (tseg2 < 2) tseg2 = 2;
    out->presc = (INT32)(per_bit / quanta);
    out->sjw = 1;
    out->tseg1 = (INT32)(quanta - 1 - tseg2);
    out->tseg2 = (INT32)tseg2;
    return 1;
  }
  return 0;
}

#endif /* TALVERO_APPS_BIT_TIMING_H */
