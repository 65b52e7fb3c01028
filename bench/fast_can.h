// Control of the benchmarks' channel library stand-in.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Channel 1 or 2: while on, every CANL2_read_ac of it delivers the next event of its ring.
void fast_can_set_pending(int channel, int on);

#ifdef __cplusplus
}
#endif
