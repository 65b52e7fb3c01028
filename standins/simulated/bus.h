// What carries frames between the channels and the world: the seam between the board model
// and its transport. The board sends through transmit(); the transport reports back through
// the Sink: a frame that arrived at a channel, and a frame a channel sent that has left (the
// acknowledgement, which may come later than the transmit). Each library of the board model
// makes its own transport (make_bus).
#pragma once

#include <cstdint>
#include <memory>

#include "canL2.h"
#include "frame.h"
#include "settings.h"

namespace sim {

class Bus {
 public:
  class Sink {
   public:
    virtual void arrived(int channel, const Frame &f, uint64_t time_us) = 0;
    virtual void sent(int channel, const Frame &f, uint64_t time_us) = 0;

   protected:
    ~Sink() = default;
  };

  virtual ~Bus() = default;
  // A frame sent by channel `from` (1 or 2) at `time_us`: 0, or why it could not go.
  virtual INT32 transmit(int from, const Frame &f, uint64_t time_us) = 0;
  // Microseconds of a monotonic clock; the board truncates to the 32-bit counter.
  virtual uint64_t now_us() const = 0;
};

// The transport of this library. 0, or a failure code after a message.
INT32 make_bus(const Settings &settings, Bus::Sink &sink, std::unique_ptr<Bus> &out);

}  // namespace sim
