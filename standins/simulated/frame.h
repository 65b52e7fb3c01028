// A classic CAN frame as the board model handles it: the record of the candump frame syntax,
// so that frames read from a trace, sent by the application and written to a recording are
// one type.
#pragma once

#include "candump_frame.h"

namespace sim {

using Frame = talvero_frame;

inline bool valid_ident(uint32_t id, bool ext) { return talvero_valid_ident(id, ext ? 1 : 0) != 0; }

}  // namespace sim
