// The SocketCAN library's own settings, read when its bus is made (at the first open):
//   TALVERO_CAN1=IF, TALVERO_CAN2=IF  each channel's interface (default can0 and can1; both
//                                     may name one)
//   TALVERO_CAN_BITTIMING=keep|apply  keep (default): the interface keeps the bit timing it
//                                     was set up with; apply: initialize_chip sets the legacy
//                                     timing's bit rate and sample point through netlink
//   TALVERO_CAN_RCVBUF=BYTES          each raw socket's receive buffer (1024 to 1073741823),
//                                     where a flood waits before it is lost
#pragma once

#include <cstdint>
#include <string>

#include "canL2.h"

namespace talvero::socketcan {

struct Settings {
  std::string interfaces[2] = {"can0", "can1"};
  bool apply_bit_timing = false;
  uint32_t receive_buffer = 0;  // 0: the system's default

  // 0, or a failure code after a message naming the setting.
  static INT32 from_environment(Settings &out);
};

}  // namespace talvero::socketcan
