// What carries frames between the channels and the world: the seam between the board model
// and its transport. The board sends through transmit(); the transport reports back through
// the Sink: a frame that arrived at a channel, and a frame a channel sent that has left (the
// acknowledgement, which may come later than the transmit). Each library of the board model
// makes its own transport (make_bus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "canL2.h"
#include "frame.h"
#include "settings.h"

namespace sim {

// What the channel model asks of the reception: its acceptance filter, whether it wants error
// frames and its own frames back. A transport may apply it in the kernel; the model filters
// again in software, so the result is the same wherever it is done.
struct Reception {
  USIGN32 code_std = 0, mask_std = 0, code_xtd = 0, mask_xtd = 0;
  bool error_frames = false, tx_ack = false;
  bool operator==(const Reception &) const = default;
};

class Bus {
 public:
  class Sink {
   public:
    virtual void arrived(int channel, const Frame &f, uint64_t time_us) = 0;
    virtual void sent(int channel, const Frame &f, uint64_t time_us) = 0;
    // Frames dropped before the channel saw them (a full socket buffer).
    virtual void lost(int channel, uint32_t frames) = 0;
    // How many more events the channel can take now: a transport that can hold frames back
    // leaves the rest where it is, so that a flood is lost (and counted) in one place.
    virtual size_t room(int channel) = 0;
    // The bus's state changed; `errors` are the error frame's classes, if one told it.
    virtual void bus_state(int channel, INT32 state, INT32 errors, uint64_t time_us) = 0;

   protected:
    ~Sink() = default;
  };

  virtual ~Bus() = default;
  // The channel's end of the transport, at its opening and closing: 0, or why it cannot open
  // (after a message).
  virtual INT32 open(int /*channel*/) { return 0; }
  virtual void close(int /*channel*/) {}
  // A frame sent by channel `from` (1 or 2) at `time_us`: 0, or why it could not go.
  virtual INT32 transmit(int from, const Frame &f, uint64_t time_us) = 0;
  // Whether arrivals have to be asked for (poll); the in-process bus delivers them at once.
  virtual bool polls() const { return false; }
  // Reports through the Sink what has happened at the channel since the last poll; true when
  // there was anything.
  virtual bool poll(int /*channel*/) { return false; }
  virtual void configure(int /*channel*/, const Reception & /*r*/) {}
  // The controller's bit timing was set (checked already): the transport may apply it, as a
  // bit rate and a sample point in tenths of a percent. 0, or why not (after a message).
  virtual INT32 bit_timing(int /*channel*/, uint32_t /*bitrate*/, uint32_t /*sample_point*/) { return 0; }
  // Runs a cyclic transmission in the transport itself (true), the first frame one period
  // from now, `count` frames (0: for ever); or leaves it to the model (false).
  virtual bool run_cyclic(int /*channel*/, int /*object*/, const Frame & /*f*/,
                          uint64_t /*period_us*/, USIGN32 /*count*/) {
    return false;
  }
  virtual void stop_cyclic(int /*channel*/, int /*object*/) {}
  // Microseconds of the transport's clock, the one its stamps are in; the board truncates to
  // the 32-bit counter.
  virtual uint64_t now_us() const = 0;
};

// The transport of this library. 0, or a failure code after a message.
INT32 make_bus(const Settings &settings, Bus::Sink &sink, std::unique_ptr<Bus> &out);

}  // namespace sim
