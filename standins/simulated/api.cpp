// The channel library's operations on the simulated board. Each one runs under the board's
// lock on the channel its handle names (see Board::with).

#include <cstring>

#include "board.h"

using sim::Board;
using sim::Channel;
using sim::Frame;
using sim::Object;
using State = Channel::State;

namespace {

template <typename Op>
INT32 on(CANL2_HANDLE h, Op op) {
  return sim::board().with(h, op);
}

// A frame from the arguments of a send; the identifier's width comes from Xtd.
INT32 make_frame(USIGN32 ident, bool ext, bool rtr, INT32 length, const USIGN8 *data, Frame &f) {
  if (length < 0 || length > 8) return TALVERO_SIM_E_LENGTH;
  if (!sim::valid_ident(ident, ext)) return TALVERO_SIM_E_IDENT;
  if (!rtr && length > 0 && !data) return TALVERO_SIM_E_ARG;
  f.id = ident;
  f.ext = ext;
  f.rtr = rtr;
  f.len = static_cast<uint8_t>(length);
  if (!rtr && length > 0) std::memcpy(f.data, data, static_cast<size_t>(length));
  return 0;
}

INT32 send_frame(CANL2_HANDLE h, USIGN32 ident, bool ext, bool rtr, INT32 length,
                 const USIGN8 *data) {
  return on(h, [=](Board &b, Channel &c) {
    Frame f;
    const INT32 r = make_frame(ident, ext, rtr, length, data, f);
    return r != 0 ? r : b.send(c, f);
  });
}

// Object numbers are 1 to the number of objects defined.
Object *object(Channel &c, INT32 number) {
  if (number < 1 || static_cast<size_t>(number) > c.objects.size()) return nullptr;
  return &c.objects[static_cast<size_t>(number - 1)];
}

INT32 set_object_data(CANL2_HANDLE h, INT32 number, INT32 length, PUSIGN8 data) {
  return on(h, [=](Board &, Channel &c) {
    Object *o = object(c, number);
    if (!o) return TALVERO_SIM_E_OBJECT;
    if (length < 0 || length > 8) return TALVERO_SIM_E_LENGTH;
    if (length > 0 && !data) return TALVERO_SIM_E_ARG;
    o->frame.len = static_cast<uint8_t>(length);
    if (length > 0) std::memcpy(o->frame.data, data, static_cast<size_t>(length));
    return 0;
  });
}

INT32 send_object(CANL2_HANDLE h, INT32 number, INT32 length, bool remote) {
  return on(h, [=](Board &b, Channel &c) {
    Object *o = object(c, number);
    if (!o) return TALVERO_SIM_E_OBJECT;
    if (length < 0 || length > 8) return TALVERO_SIM_E_LENGTH;
    Frame f = o->frame;
    f.len = static_cast<uint8_t>(length);
    f.rtr = remote;
    return b.send(c, f);
  });
}

INT32 set_flag(CANL2_HANDLE h, bool Channel::*flag) {
  return on(h, [=](Board &, Channel &c) {
    c.*flag = true;
    return 0;
  });
}

}  // namespace

// Only the channel library's operations are exported; the board's C++ stays inside.
#pragma GCC visibility push(default)
extern "C" {

INT32 INIL2_initialize_channel(CANL2_HANDLE *pChannelHandle, const char *pChannelName) {
  return sim::board().open(pChannelHandle, pChannelName);
}

INT32 INIL2_close_channel(CANL2_HANDLE handle) { return sim::board().close(handle); }

// ---- The controller ----------------------------------------------------------------------

INT32 CANL2_reset_chip(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) {
    c.reset_controller();
    return 0;
  });
}

// Back to the state after opening: controller reset, settings and objects forgotten.
INT32 CANL2_reinitialize(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) {
    c = Channel::opened(c.number, c.handle);
    return 0;
  });
}

// Bit timing on a 16 MHz controller clock: bit rate = 16 MHz / (presc * (1 + tseg1 + tseg2)).
// Checked, then not needed further: frames on the simulated bus need no bit rate.
INT32 CANL2_initialize_chip(CANL2_HANDLE h, INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2,
                            INT32 sam) {
  return on(h, [=](Board &, Channel &c) {
    if (c.state == State::Started) return TALVERO_SIM_E_STATE;
    if (presc < 1 || presc > 64 || sjw < 1 || sjw > 4 || tseg1 < 1 || tseg1 > 16 || tseg2 < 1 ||
        tseg2 > 8 || sam < 0 || sam > 1)
      return TALVERO_SIM_E_ARG;
    c.state = State::Initialised;
    return 0;
  });
}

INT32 CANL2_start_chip(CANL2_HANDLE h) {
  return on(h, [](Board &b, Channel &c) {
    if (c.state == State::Reset) return TALVERO_SIM_E_STATE;
    if (c.state == State::Initialised) {
      c.state = State::Started;
      b.started(c);
    }
    return 0;
  });
}

INT32 CANL2_set_acceptance(CANL2_HANDLE h, USIGN32 AccCodeStd, USIGN32 AccMaskStd,
                           USIGN32 AccCodeXtd, USIGN32 AccMaskXtd) {
  return on(h, [=](Board &, Channel &c) {
    c.code_std = AccCodeStd;
    c.mask_std = AccMaskStd;
    c.code_xtd = AccCodeXtd;
    c.mask_xtd = AccMaskXtd;
    return 0;
  });
}

// Accepted; the simulated bus has no output driver to configure.
INT32 CANL2_set_output_control(CANL2_HANDLE h, INT32 /*OutputControl*/) {
  return on(h, [](Board &, Channel &) { return 0; });
}

INT32 CANL2_enable_fifo(CANL2_HANDLE h) { return set_flag(h, &Channel::fifo); }
INT32 CANL2_enable_dyn_obj_buf(CANL2_HANDLE h) { return set_flag(h, &Channel::dyn_obj); }
INT32 CANL2_enable_error_frame_detection(CANL2_HANDLE h) { return set_flag(h, &Channel::error_frames); }
INT32 CANL2_enable_fifo_transmit_ack(CANL2_HANDLE h) { return set_flag(h, &Channel::tx_ack); }

// The switches that change what the simulated board does: the receive FIFO and transmit
// acknowledgements in it. The others are accepted and have no effect here.
INT32 CANL2_initialize_interface(CANL2_HANDLE h, INT32 ReceiveFifoEnable, INT32, INT32, INT32,
                                 INT32, INT32, INT32, INT32, INT32 TransmitAckFifoEnableAll,
                                 INT32) {
  return on(h, [=](Board &, Channel &c) {
    c.fifo = ReceiveFifoEnable != 0;
    c.tx_ack = TransmitAckFifoEnableAll != 0;
    return 0;
  });
}

// ---- Objects -------------------------------------------------------------------------------

// Type 0 is a receive object, 1 a transmit object; an identifier above 0x7FF is extended.
INT32 CANL2_define_object(CANL2_HANDLE h, USIGN32 Ident, PINT32 ObjectNumber, INT32 Type,
                          INT32 /*ReceiveIntEnable*/, INT32 AutoRemoteEnable,
                          INT32 /*TransmitAckEnable*/) {
  return on(h, [=](Board &, Channel &c) {
    if (!ObjectNumber) return TALVERO_SIM_E_ARG;
    if (Type != 0 && Type != 1) return TALVERO_SIM_E_ARG;
    if (!sim::valid_ident(Ident, true)) return TALVERO_SIM_E_IDENT;
    if (c.objects.size() >= TALVERO_SIM_OBJECTS) return TALVERO_SIM_E_OBJECT;
    Object o{};
    o.frame.id = Ident;
    o.frame.ext = Ident > 0x7FF;
    o.transmit = Type == 1;
    o.auto_remote = AutoRemoteEnable != 0;
    c.objects.push_back(o);
    *ObjectNumber = static_cast<INT32>(c.objects.size());
    return 0;
  });
}

// Sends the object every Rate milliseconds, Cycles times (0: until the controller is reset);
// a Rate of 0 stops it.
INT32 CANL2_define_cyclic(CANL2_HANDLE h, INT32 ObjectNumber, USIGN32 Rate, USIGN32 Cycles) {
  return on(h, [=](Board &b, Channel &c) {
    Object *o = object(c, ObjectNumber);
    if (!o || !o->transmit) return TALVERO_SIM_E_OBJECT;
    o->period_us = uint64_t{Rate} * 1000u;
    o->next_us = b.now_us() + o->period_us;
    o->cycles_left = Cycles;
    return 0;
  });
}

INT32 CANL2_write_object(CANL2_HANDLE h, INT32 Ident, INT32 DataLength, PUSIGN8 pData) {
  return set_object_data(h, Ident, DataLength, pData);
}
INT32 CANL2_supply_object_data(CANL2_HANDLE h, INT32 Ident, INT32 DataLength, PUSIGN8 pData) {
  return set_object_data(h, Ident, DataLength, pData);
}
INT32 CANL2_supply_rcv_object_data(CANL2_HANDLE h, INT32 Ident, INT32 DataLength,
                                   PUSIGN8 pData) {
  return set_object_data(h, Ident, DataLength, pData);
}
INT32 CANL2_send_object(CANL2_HANDLE h, INT32 Ident, INT32 DataLength) {
  return send_object(h, Ident, DataLength, false);
}
INT32 CANL2_send_remote_object(CANL2_HANDLE h, INT32 Ident, INT32 DataLength) {
  return send_object(h, Ident, DataLength, true);
}

// Copies the object's data and reception time; returns 1 when it was received since the last
// read, 0 when not.
INT32 CANL2_read_rcv_data(CANL2_HANDLE h, INT32 Ident, PUSIGN8 pData, PUSIGN32 Time) {
  return on(h, [=](Board &, Channel &c) {
    Object *o = object(c, Ident);
    if (!o) return TALVERO_SIM_E_OBJECT;
    if (!pData || !Time) return TALVERO_SIM_E_ARG;
    std::memcpy(pData, o->frame.data, sizeof o->frame.data);
    *Time = o->time;
    const bool fresh = o->fresh;
    o->fresh = false;
    return fresh ? 1 : 0;
  });
}

INT32 CANL2_read_xmt_data(CANL2_HANDLE h, INT32 Ident, PINT32 pDataLength, PUSIGN8 pXMTData) {
  return on(h, [=](Board &, Channel &c) {
    Object *o = object(c, Ident);
    if (!o) return TALVERO_SIM_E_OBJECT;
    if (!pDataLength || !pXMTData) return TALVERO_SIM_E_ARG;
    *pDataLength = o->frame.len;
    std::memcpy(pXMTData, o->frame.data, sizeof o->frame.data);
    return 0;
  });
}

// ---- Transmission --------------------------------------------------------------------------

INT32 CANL2_send_data(CANL2_HANDLE h, USIGN32 Ident, INT32 Xtd, INT32 DataLength, PUSIGN8 pData) {
  return send_frame(h, Ident, Xtd != 0, false, DataLength, pData);
}

INT32 CANL2_send_remote(CANL2_HANDLE h, USIGN32 Ident, INT32 Xtd, INT32 DataLength) {
  return send_frame(h, Ident, Xtd != 0, true, DataLength, nullptr);
}

// ---- Board information ---------------------------------------------------------------------

INT32 CANL2_get_serial_number(CANL2_HANDLE h, PUSIGN32 serial_number) {
  return on(h, [=](Board &, Channel &c) {
    if (!serial_number) return TALVERO_SIM_E_ARG;
    *serial_number = 0x51A00000u + static_cast<USIGN32>(c.number);
    return 0;
  });
}

INT32 CANL2_get_time(CANL2_HANDLE h, PUSIGN32 time) {
  return on(h, [=](Board &b, Channel &) {
    if (!time) return TALVERO_SIM_E_ARG;
    *time = b.now();
    return 0;
  });
}

// Software 1.0, firmware 1.0, hardware 1.2, no licence, controller type 5.
INT32 CANL2_get_version(CANL2_HANDLE h, PINT32 sw_version, PINT32 fw_version, PINT32 hw_version,
                        PINT32 license, PINT32 can_chip_type) {
  return on(h, [=](Board &, Channel &) {
    if (!sw_version || !fw_version || !hw_version || !license || !can_chip_type)
      return TALVERO_SIM_E_ARG;
    *sw_version = 0x100;
    *fw_version = 0x100;
    *hw_version = 0x102;
    *license = 0;
    *can_chip_type = 5;
    return 0;
  });
}

INT32 CANL2_get_bus_state(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) {
    return c.state == State::Started ? TALVERO_SIM_BUS_ACTIVE : TALVERO_SIM_BUS_OFF;
  });
}

// ---- FIFOs and events ----------------------------------------------------------------------

INT32 CANL2_reset_rcv_fifo(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) {
    c.rx.clear();
    return 0;
  });
}

// Frames go out the moment they are sent: nothing ever waits to be transmitted.
INT32 CANL2_reset_xmt_fifo(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &) { return 0; });
}
INT32 CANL2_read_xmt_fifo_level(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &) { return 0; });
}

INT32 CANL2_reset_lost_msg_counter(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) {
    c.lost = 0;
    c.overrun = false;
    return 0;
  });
}

INT32 CANL2_read_rcv_fifo_level(CANL2_HANDLE h) {
  return on(h, [](Board &, Channel &c) { return static_cast<INT32>(c.rx.size()); });
}

// The oldest event; the first one after frames were lost carries RecOverrun_flag, and every
// event carries the count of frames lost so far.
INT32 CANL2_read_ac(CANL2_HANDLE h, PARAM_STRUCT *param) {
  return on(h, [=](Board &, Channel &c) {
    if (!param) return TALVERO_SIM_E_ARG;
    if (c.rx.empty()) return 0;
    sim::Event e = c.rx.front();
    c.rx.pop_front();
    e.record.RecOverrun_flag = c.overrun ? 1 : 0;
    e.record.RCV_fifo_lost_msg = c.lost;
    c.overrun = false;
    std::memcpy(param, &e.record, sizeof *param);
    return e.kind;
  });
}

}  // extern "C"
#pragma GCC visibility pop
