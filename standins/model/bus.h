// What carries frames between the channels and the world: the seam between the board model
// and its transport. The board sends through transmit(); the transport reports back through
// the Sink: a frame that arrived at a channel, and a frame a channel sent that has left (the
// acknowledgement, which may come later than the transmit). Each library of the board model
// links one transport, which names itself and makes its bus (kTransport).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "canL2.h"
#include "talvero_frame.h"
#include "talvero_standins.h"

namespace talvero {

// What the channel model asks of the reception: its acceptance filter, whether it wants error
// frames and its own frames back. A transport may apply it in the kernel; the model filters
// again in software, so the result is the same wherever it is done.
struct Reception {
  USIGN32 code_std = 0, mask_std = 0, code_xtd = 0, mask_xtd = 0;
  bool error_frames = false, tx_ack = false;
  bool operator==(const Reception &) const = default;
};

// The controller's bit timing as the legacy board's 16 MHz controller takes it, and what it
// makes: bits a second and the sample point in tenths of a percent.
struct BitTiming {
  uint32_t presc = 0, sjw = 0, tseg1 = 0, tseg2 = 0;
  bool triple = false;  // three samples a bit
  uint32_t bitrate = 0, sample_point = 0;
  // Ticks of the 16 MHz clock a bit lasts.
  uint64_t bit_ticks() const { return uint64_t{presc} * (1 + tseg1 + tseg2); }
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
  // A replayed frame in real-time pace, for `channel`, due at its recorded stamp: other nodes'
  // traffic, which a bus with time puts on the bus and any other hands on at once.
  virtual void replayed(int channel, const Frame &f, uint64_t due_us) = 0;
  // How long before its recorded end a replayed frame is handed to replayed(): a bus with time
  // must know of a frame before it starts its bits, and before anything that would start after
  // them; any other hands it on at once, at its end.
  virtual uint64_t replay_ahead_us() const { return 0; }
  // The one way in for what happened: reports through the Sink, each event stamped when it
  // happened, what the transport holds for `channel` (1 or 2), which may cost a system call;
  // or, with channel 0, what a bus with time did up to the board's time `now_us`, which costs
  // none. True when it brought anything for the channel.
  virtual bool bring(int /*channel*/, uint64_t /*now_us*/) { return false; }
  // Whether what bring() hands over waited in a buffer of the transport's own that is part of
  // the way in (a socket's receive buffer): the receive FIFO then takes it as it stands now,
  // not as it stood at the event's stamp.
  virtual bool buffers_arrivals() const { return false; }
  // A read of `channel` is to wait for an event if it finds none (TALVERO_WAIT_US): whether it
  // may. A bus in virtual time lets a polling loop's bus time go on only where the loop does not
  // wait by itself between two reads.
  virtual bool idle_read(int /*channel*/) { return true; }
  // When a bus with time next has something to report (board time), else UINT64_MAX.
  virtual uint64_t next_due_us() const { return UINT64_MAX; }
  // The bus state a controller starts in: bus off while it recovers from bus off.
  virtual INT32 start_state(int /*channel*/) { return TALVERO_BUS_ACTIVE; }
  // The channel's reception changed: 0, or why the transport cannot receive so (after a
  // message).
  virtual INT32 configure(int /*channel*/, const Reception & /*r*/) { return 0; }
  // The controller's bit timing was set (checked already): the transport may apply it. 0, or
  // why not (after a message).
  virtual INT32 bit_timing(int /*channel*/, const BitTiming & /*t*/) { return 0; }
  // The controller starts, or is reset: a transport that runs the interface's link may bring it
  // up or take it down. 0, or why not (after a message).
  virtual INT32 controller(int /*channel*/, bool /*run*/) { return 0; }
  // Cyclic transmissions that the transport runs itself, so that they keep their period while
  // the application does not call. Each call is about one object and leaves the channel's
  // others alone.
  // start_cyclic: a new schedule, the first frame due at first_us (board time), then every
  // period_us, `count` frames (0: for ever); true when the transport took it, false leaves it
  // to the model. A transport without bus time may send the first frame at once, unless the
  // application `aligned` it to first_us (talvero_align_cyclic).
  virtual bool start_cyclic(int /*channel*/, int /*object*/, const Frame & /*f*/, uint64_t /*first_us*/,
                            uint64_t /*period_us*/, USIGN32 /*count*/, bool /*aligned*/) {
    return false;
  }
  // The data of a running one changed: the frames still to come carry it, on the same
  // schedule, to the same count.
  virtual void update_cyclic(int /*channel*/, int /*object*/, const Frame & /*f*/) {}
  virtual void stop_cyclic(int /*channel*/, int /*object*/) {}
  // What to wait on for the channels' next events, asked under the board's lock: up to `most`
  // descriptors to poll for input (the board adds its own wake-up and polls them unlocked),
  // each with the channel whose arrivals it brings in `channels` (0: either's), or -1 when the
  // transport holds something already. The in-process bus has none.
  virtual int wait_fds(pollfd * /*fds*/, int * /*channels*/, int /*most*/) { return 0; }
  // The channel's transmit FIFO, where the transport keeps one: the frames not yet on the bus,
  // and dropping those not yet handed on.
  virtual INT32 tx_level(int /*channel*/) { return 0; }
  virtual void reset_tx(int /*channel*/) {}
  // Microseconds of the transport's clock, the one its stamps are in; the board truncates to
  // the 32-bit counter.
  virtual uint64_t now_us() const = 0;
};

// The transport this library puts the model on, defined by the transport itself.
struct Transport {
  const char *name;  // the library's name in its messages ("talvero-sim")
  // Reads the transport's own settings and makes its bus: 0, or a failure code after a message.
  INT32 (*make)(Bus::Sink &sink, std::unique_ptr<Bus> &out);
};
extern const Transport kTransport;

}  // namespace talvero
