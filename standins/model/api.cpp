// The channel library's operations on the board model. Each one runs under the board's lock on
// the channel its handle names (see Board::with) and is one call into the channel model.

#include <cstring>

#include "board.h"

using talvero::Board;
using talvero::Channel;
using talvero::Frame;

namespace {

// The way from a handle to its channel: op gets the board and the channel, and its result goes
// back to the caller. An operation that may transmit must pass kSends and one that reads events
// kEvents; everything else runs as kState.
template <typename Op>
INT32 on(CANL2_HANDLE h, Op op, Board::Kind kind = Board::Kind::kState) {
  return talvero::board().with(h, op, kind);
}

// A frame from the arguments of a send; the identifier's width comes from Xtd.
INT32 make_frame(USIGN32 ident, bool ext, bool rtr, INT32 length, const USIGN8 *data, Frame &f) {
  // Length is checked first, then the identifier, then the pointer, so a call with several bad
  // arguments reports the first of these. On failure f is left as it was. A remote frame needs no
  // data pointer, but its length must still be 0 to 8.
  if (length < 0 || length > 8) return TALVERO_E_LENGTH;
  if (!talvero::valid_ident(ident, ext)) return TALVERO_E_IDENT;
  if (!rtr && length > 0 && !data) return TALVERO_E_ARG;
  // Clearing first leaves raw_dlc at 0 and the unused data bytes zero: with length 2, data[2] to
  // data[7] are 0.
  f = Frame{};
  f.id = ident;
  f.ext = ext;
  f.rtr = rtr;
  f.len = static_cast<uint8_t>(length);
  if (!rtr && length > 0) std::memcpy(f.data, data, static_cast<size_t>(length));
  return 0;
}

INT32 send_frame(CANL2_HANDLE h, USIGN32 ident, bool ext, bool rtr, INT32 length,
                 const USIGN8 *data) {
  // The arguments are checked inside the operation, so only once the board has found a channel for
  // the handle. The capture copies the data pointer, not the bytes; make_frame copies those into
  // the frame before the send.
  return on(h, [=](Board &b, Channel &c) {
    Frame f;
    const INT32 r = make_frame(ident, ext, rtr, length, data, f);
    return r != 0 ? r : b.send(c, f);
  }, Board::Kind::kSends);
}

// An operation that only changes the channel's own state, and succeeds.
template <typename Change>
INT32 change(CANL2_HANDLE h, Change change) {
  // The result is 0 whatever the change does, so a call that can fail must use on() and return its
  // own result. The callable is held as a const copy, so it cannot be a mutable lambda.
  return on(h, [=](Board &, Channel &c) {
    change(c);
    return 0;
  });
}

}  // namespace

// Only the channel library's operations are exported; the board's C++ stays inside.
#pragma GCC visibility push(default)
extern "C" {

// Goes straight to the board, not through on(): there is no handle yet to look up.
INT32 INIL2_initialize_channel(CANL2_HANDLE *pChannelHandle, const char *pChannelName) {
  return talvero::board().open(pChannelHandle, pChannelName);
}

INT32 INIL2_close_channel(CANL2_HANDLE handle) { return talvero::board().close(handle); }

// ---- The controller ----------------------------------------------------------------------

INT32 CANL2_reset_chip(CANL2_HANDLE h) {
  return on(h, [](Board &b, Channel &c) { return b.reset(c); });
}

// Back to the state after opening: controller reset, settings and objects forgotten.
INT32 CANL2_reinitialize(CANL2_HANDLE h) { return change(h, [](Channel &c) { c.reinitialize(); }); }

INT32 CANL2_initialize_chip(CANL2_HANDLE h, INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2,
                            INT32 sam) {
  // The timing values are passed on unchecked here; the board's result is what the caller sees.
  return on(h, [=](Board &b, Channel &c) { return b.initialize(c, presc, sjw, tseg1, tseg2, sam); });
}

INT32 CANL2_start_chip(CANL2_HANDLE h) {
  return on(h, [](Board &b, Channel &c) { return b.start(c); });
}

INT32 CANL2_set_acceptance(CANL2_HANDLE h, USIGN32 AccCodeStd, USIGN32 AccMaskStd,
                           USIGN32 AccCodeXtd, USIGN32 AccMaskXtd) {
  return change(h, [=](Channel &c) { c.set_acceptance(AccCodeStd, AccMaskStd, AccCodeXtd, AccMaskXtd); });
}

// Accepted; the board model has no output driver to configure.
INT32 CANL2_set_output_control(CANL2_HANDLE h, INT32 /*OutputControl*/) {
  // The empty change still goes through the handle lookup, though the value itself is ignored.
  return change(h, [](Channel &) {});
}

INT32 CANL2_enable_fifo(CANL2_HANDLE h) { return change(h, [](Channel &c) { c.enable_fifo(); }); }
INT32 CANL2_enable_dyn_obj_buf(CANL2_HANDLE h) {
  return change(h, [](Channel &c) { c.enable_dyn_obj_buf(); });
}
INT32 CANL2_enable_error_frame_detection(CANL2_HANDLE h) {
  return change(h, [](Channel &c) { c.enable_error_frames(); });
}
INT32 CANL2_enable_fifo_transmit_ack(CANL2_HANDLE h) {
  return change(h, [](Channel &c) { c.enable_tx_ack(); });
}

// The switches that change what the board does: the receive FIFO and transmit
// acknowledgements in it. The others are accepted and have no effect here.
INT32 CANL2_initialize_interface(CANL2_HANDLE h, INT32 ReceiveFifoEnable, INT32, INT32, INT32,
                                 INT32, INT32, INT32, INT32, INT32 TransmitAckFifoEnableAll,
                                 INT32) {
  // Both switches are passed on every call, and any nonzero value counts as on.
  return change(h, [=](Channel &c) { c.set_interface(ReceiveFifoEnable != 0, TransmitAckFifoEnableAll != 0); });
}

// ---- Objects -------------------------------------------------------------------------------

INT32 CANL2_define_object(CANL2_HANDLE h, USIGN32 Ident, PINT32 ObjectNumber, INT32 Type,
                          INT32 /*ReceiveIntEnable*/, INT32 AutoRemoteEnable,
                          INT32 /*TransmitAckEnable*/) {
  // The receive interrupt and transmit acknowledge arguments are dropped; ObjectNumber is handed
  // on as a pointer for the channel to deal with.
  return on(h, [=](Board &, Channel &c) { return c.define_object(Ident, ObjectNumber, Type, AutoRemoteEnable); });
}

INT32 CANL2_define_cyclic(CANL2_HANDLE h, INT32 ObjectNumber, USIGN32 Rate, USIGN32 Cycles) {
  // The channel is given the board's current time along with the rate and cycle count, so both use
  // the same clock as CANL2_get_time.
  return on(h, [=](Board &b, Channel &c) { return c.define_cyclic(ObjectNumber, Rate, Cycles, b.now_us()); });
}

INT32 CANL2_write_object(CANL2_HANDLE h, INT32 Ident, INT32 DataLength, PUSIGN8 pData) {
  return on(h, [=](Board &, Channel &c) { return c.set_object_data(Ident, DataLength, pData); });
}
INT32 CANL2_supply_object_data(CANL2_HANDLE h, INT32 Ident, INT32 DataLength, PUSIGN8 pData) {
  // Same operation as CANL2_write_object; neither supply call tells the channel whether a receive
  // or a transmit object is meant.
  return CANL2_write_object(h, Ident, DataLength, pData);
}
INT32 CANL2_supply_rcv_object_data(CANL2_HANDLE h, INT32 Ident, INT32 DataLength,
                                   PUSIGN8 pData) {
  return CANL2_write_object(h, Ident, DataLength, pData);
}
INT32 CANL2_send_object(CANL2_HANDLE h, INT32 Ident, INT32 DataLength) {
  // The flag chooses the frame: false for data, true for remote as in the next function. The
  // channel is handed the board as well, and the call is marked kSends like the direct sends.
  return on(h, [=](Board &b, Channel &c) { return c.send_object(Ident, DataLength, false, b); }, Board::Kind::kSends);
}
INT32 CANL2_send_remote_object(CANL2_HANDLE h, INT32 Ident, INT32 DataLength) {
  return on(h, [=](Board &b, Channel &c) { return c.send_object(Ident, DataLength, true, b); }, Board::Kind::kSends);
}

INT32 CANL2_read_rcv_data(CANL2_HANDLE h, INT32 Ident, PUSIGN8 pData, PUSIGN32 Time) {
  // Returns the channel's answer unchanged: 1 for new data, 0 for none, negative for a failure.
  return on(h, [=](Board &, Channel &c) { return c.read_rcv_data(Ident, pData, Time); });
}

INT32 CANL2_read_xmt_data(CANL2_HANDLE h, INT32 Ident, PINT32 pDataLength, PUSIGN8 pXMTData) {
  return on(h, [=](Board &, Channel &c) { return c.read_xmt_data(Ident, pDataLength, pXMTData); });
}

// ---- Transmission --------------------------------------------------------------------------

INT32 CANL2_send_data(CANL2_HANDLE h, USIGN32 Ident, INT32 Xtd, INT32 DataLength, PUSIGN8 pData) {
  // Any nonzero Xtd means extended. Identifier 0x800 is refused with TALVERO_E_IDENT when Xtd is
  // 0, since it needs 12 bits, but is accepted when Xtd is 1.
  return send_frame(h, Ident, Xtd != 0, false, DataLength, pData);
}

INT32 CANL2_send_remote(CANL2_HANDLE h, USIGN32 Ident, INT32 Xtd, INT32 DataLength) {
  // The null data pointer passes make_frame because the frame is remote; DataLength becomes the
  // requested length and no bytes are copied.
  return send_frame(h, Ident, Xtd != 0, true, DataLength, nullptr);
}

// ---- Board information ---------------------------------------------------------------------

INT32 CANL2_get_serial_number(CANL2_HANDLE h, PUSIGN32 serial_number) {
  return on(h, [=](Board &, Channel &c) {
    // The channel number is added to a fixed base, so channels with different numbers report
    // different serials: number 1 gives 0x51A00001.
    if (!serial_number) return TALVERO_E_ARG;
    *serial_number = 0x51A00000u + static_cast<USIGN32>(c.number());
    return 0;
  });
}

INT32 CANL2_get_time(CANL2_HANDLE h, PUSIGN32 time) {
  return on(h, [=](Board &b, Channel &) {
    // The cast below keeps the low 32 bits, so the value wraps about every 71.6 minutes:
    // 4294967300 microseconds reads as 4. Compare two readings by unsigned 32-bit subtraction, not
    // by which is larger.
    if (!time) return TALVERO_E_ARG;
    *time = static_cast<USIGN32>(b.now_us());
    return 0;
  });
}

// Software 1.0, firmware 1.0, hardware 1.2, no licence, controller type 5.
INT32 CANL2_get_version(CANL2_HANDLE h, PINT32 sw_version, PINT32 fw_version, PINT32 hw_version,
                        PINT32 license, PINT32 can_chip_type) {
  return on(h, [=](Board &, Channel &) {
    // All five pointers are tested before the first write, so a failing call leaves every output
    // untouched.
    if (!sw_version || !fw_version || !hw_version || !license || !can_chip_type)
      return TALVERO_E_ARG;
    *sw_version = 0x100;
    *fw_version = 0x100;
    *hw_version = 0x102;
    *license = 0;
    *can_chip_type = 5;
    return 0;
  });
}

INT32 CANL2_get_bus_state(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) { return c.bus_state(); });
}

// ---- FIFOs and events ----------------------------------------------------------------------

INT32 CANL2_reset_rcv_fifo(CANL2_HANDLE h) {
  return on(h, [](Board &b, Channel &c) {
    c.reset_fifo(b.read_time_us());
    return 0;
  });
}

// On the in-process bus frames go out the moment they are sent: nothing waits there.
INT32 CANL2_reset_xmt_fifo(CANL2_HANDLE h) {
  // Needs the board as well as the channel, so it cannot use change() and returns the 0 itself.
  return on(h, [](Board &b, Channel &c) {
    b.reset_tx(c);
    return 0;
  });
}
INT32 CANL2_read_xmt_fifo_level(CANL2_HANDLE h) {
  // The transmit level is asked of the board, while the receive level below comes from the channel
  // itself.
  return on(h, [](Board &b, Channel &c) { return b.tx_level(c); });
}

INT32 CANL2_reset_lost_msg_counter(CANL2_HANDLE h) {
  return change(h, [](Channel &c) { c.reset_lost(); });
}

INT32 CANL2_read_rcv_fifo_level(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) { return c.fifo_level(); });
}

INT32 CANL2_read_ac(CANL2_HANDLE h, PARAM_STRUCT *param) {
  return on(h, [=](Board &b, Channel &c) { return c.read_event(param, b.read_time_us()); }, Board::Kind::kEvents);
}

int talvero_wait_event(unsigned int timeout_us) { return talvero::board().wait_event(timeout_us); }
int talvero_set_object_limit(unsigned int objects) { return talvero::board().set_object_limit(objects); }
int talvero_align_cyclic(int channel, int object, unsigned int first_us) {
  return talvero::board().align_cyclic(channel, object, first_us);
}

}  // extern "C"
#pragma GCC visibility pop
