// A CAN controller's fault confinement (ISO 11898-1): its transmit and receive error counters
// and the bus state they make, as Linux reports it: error active, warning from 96 (the
// SJA1000's warning limit), error passive from 128, bus off above 255 transmit errors.
#pragma once

#include <cstdint>

#include "canL2.h"
#include "talvero_standins.h"

namespace talvero {

struct ErrorCounters {
  uint32_t tec = 0, rec = 0;

  INT32 state() const {
    if (tec > 255) return TALVERO_BUS_OFF;
    if (tec >= 128 || rec >= 128) return TALVERO_BUS_PASSIVE;
    if (tec >= 96 || rec >= 96) return TALVERO_BUS_WARNING;
    return TALVERO_BUS_ACTIVE;
  }
  bool bus_off() const { return tec > 255; }
  bool passive() const { return tec >= 128 || rec >= 128; }

  // A transmitter that sends an error flag: +8, except an error-passive one whose error is a
  // missing acknowledgement (it sees no dominant bit in its passive flag), so that a node alone
  // on the bus stays error passive and retries for ever.
  void transmit_error(bool ack_error) {
    if (ack_error && passive()) return;
    tec += 8;
  }
  void transmitted() {
    if (tec > 0 && !bus_off()) --tec;
  }
  void receive_error() {
    if (rec < 255) ++rec;
  }
  // A frame received: down by one from 1 to 127; from above 127 back to 119 to 127 (119 here).
  void received() {
    if (rec > 127) rec = 119;
    else if (rec > 0) --rec;
  }
  void go_bus_off() { tec = 256; }
  void clear() { tec = rec = 0; }
};

}  // namespace talvero
