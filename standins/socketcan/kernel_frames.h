// The board model's frames and filters as the kernel's CAN records: pure functions, no socket.
#pragma once

#include <linux/can.h>

#include <vector>

#include "bus.h"
#include "canL2.h"
#include "talvero_frame.h"

namespace talvero::socketcan {

can_frame to_kernel(const Frame &f);
// A classic frame off a raw socket; a length above 8 is taken as 8.
Frame from_kernel(const can_frame &cf);
// Identifier, flags, length and the data bytes within the length are equal.
bool same_frame(const can_frame &a, const can_frame &b);

// The bus state an error frame tells (TALVERO_BUS_...), or -1 when it tells none.
INT32 state_of(const can_frame &cf);

// Whether an error frame reports frames lost in the controller (its receive FIFO overran).
bool reports_overflow(const can_frame &cf);

// The legacy acceptance filter (a mask bit of 1: the identifier bit must equal the code's) as
// kernel filters (CAN_RAW_FILTER), exactly: one for standard frames, one for extended ones,
// none for a kind that no identifier can pass.
std::vector<can_filter> kernel_filters(const Reception &r);

}  // namespace talvero::socketcan
