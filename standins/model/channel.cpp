#include "channel.h"

#include <cstring>

namespace talvero {

void Channel::open(int number, CANL2_HANDLE handle) {
  Channel fresh;
  fresh.number_ = number;
  fresh.open_ = true;
  fresh.handle_ = handle;
  *this = std::move(fresh);
}

void Channel::close() {
  reset();
  open_ = false;
}

// The counters of cyclic changes and schedules go on, so that the board sees the change.
void Channel::reinitialize() {
  const uint32_t changes = cyclic_changes_, schedules = schedules_;
  open(number_, handle_);
  cyclic_changes_ = changes + 1;
  schedules_ = schedules;
}

// Bit timing on a 16 MHz controller clock: bit rate = 16 MHz / (presc * (1 + tseg1 + tseg2)).
// The transport may apply it (a SocketCAN interface, when set to); the in-process bus needs none.
INT32 Channel::initialize(INT32 presc, INT32 sjw, INT32 tseg1, INT32 tseg2, INT32 sam) {
  if (started()) return TALVERO_E_STATE;
  if (presc < 1 || presc > 64 || sjw < 1 || sjw > 4 || tseg1 < 1 || tseg1 > 16 || tseg2 < 1 ||
      tseg2 > 8 || sam < 0 || sam > 1)
    return TALVERO_E_ARG;
  const auto quanta = static_cast<uint32_t>(1 + tseg1 + tseg2);
  timing_.presc = static_cast<uint32_t>(presc), timing_.sjw = static_cast<uint32_t>(sjw);
  timing_.tseg1 = static_cast<uint32_t>(tseg1), timing_.tseg2 = static_cast<uint32_t>(tseg2);
  timing_.triple = sam == 1;
  timing_.bitrate = 16000000u / (timing_.presc * quanta);
  timing_.sample_point = 1000u * static_cast<uint32_t>(1 + tseg1) / quanta;
  timed_ = true;
  state_ = State::Initialised;
  return 0;
}

// Cyclic objects defined before the start send their first frame one period after it.
INT32 Channel::start(uint64_t now_us, INT32 bus_state) {
  if (state_ == State::Reset) return TALVERO_E_STATE;
  if (state_ == State::Started) return 0;
  state_ = State::Started;
  bus_ = bus_state;
  ++cyclic_changes_;
  for (Object &o : objects_)
    if (o.period_us) o.next_us = now_us + o.period_us, o.schedule = ++schedules_;
  if (error_frames_) queue(TALVERO_EV_BUS_STATE, Frame{}, now_us, bus_state);
  return 0;
}

// The bit timing stays, as the SJA1000's registers do in reset mode: a start after a reset
// (the way back from bus off) needs no new initialize.
void Channel::reset() {
  state_ = timed_ ? State::Initialised : State::Reset;
  rx_.clear();
  reset_lost();
  for (Object &o : objects_) o.period_us = 0, o.in_transport = false;
  cyclic_ = 0;
  ++cyclic_changes_;
}

void Channel::bus_changed(INT32 state, INT32 errors, uint64_t time_us) {
  if (!started()) return;
  bus_ = state;
  if (error_frames_) {
    queue(TALVERO_EV_BUS_STATE, Frame{}, time_us, state, errors);
  }
}

void Channel::set_acceptance(USIGN32 code_std, USIGN32 mask_std, USIGN32 code_xtd, USIGN32 mask_xtd) {
  code_std_ = code_std, mask_std_ = mask_std, code_xtd_ = code_xtd, mask_xtd_ = mask_xtd;
}

void Channel::set_interface(bool fifo, bool tx_ack) { fifo_ = fifo, tx_ack_ = tx_ack; }

INT32 Channel::may_send(const Frame &f) const {
  if (!started()) return TALVERO_E_STATE;
  if (f.len > 8) return TALVERO_E_LENGTH;
  if (!valid_ident(f.id, f.ext)) return TALVERO_E_IDENT;
  return 0;
}

bool Channel::accepts(const Frame &f) const {
  return f.ext ? ((f.id ^ code_xtd_) & mask_xtd_) == 0 : ((f.id ^ code_std_) & mask_std_) == 0;
}

void Channel::received(const Frame &f, uint64_t time_us, Port &port, bool now) {
  if (!accepts(f)) return;
  const auto t = static_cast<USIGN32>(time_us);
  bool known = false;
  for (size_t i = 0; i < objects_.size(); ++i) {
    Object &o = objects_[i];
    if (o.frame.id != f.id || o.frame.ext != f.ext) continue;
    known = true;
    if (!o.transmit && !f.rtr) {
      o.frame = f;
      o.fresh = true;
      o.time = t;
    } else if (o.transmit && o.auto_remote && f.rtr) {
      const Frame answer = o.frame;  // sending may reach back into this channel
      port.send(*this, answer);
    }
  }
  if (!known && dyn_obj_ && !f.rtr && objects_.size() < object_limit_) {
    Object o;
    o.frame = f;
    o.fresh = true;
    o.time = t;
    objects_.push_back(o);
  }
  if (fifo_) queue(f.rtr ? TALVERO_EV_REMOTE : TALVERO_EV_DATA, f, time_us, 0, 0, now);
}

void Channel::sent(const Frame &f, uint64_t time_us) {
  if (tx_ack_) queue(TALVERO_EV_TX_ACK, f, time_us, 0);
}

void Channel::send_cyclic(uint64_t now_us, Port &port) {
  if (!hears() || !cyclic_) return;
  for (size_t i = 0; i < objects_.size(); ++i) {
    while (objects_[i].period_us && !objects_[i].in_transport && objects_[i].next_us <= now_us) {
      Object &o = objects_[i];
      const Frame f = o.frame;
      const uint64_t at = o.next_us;
      o.next_us += o.period_us;
      if (o.cycles_left && --o.cycles_left == 0) o.period_us = 0, --cyclic_;
      port.send_at(*this, f, at);  // stamped on schedule, as a board's timer fires
    }
  }
}

const Object *Channel::running_cyclic(INT32 number) const {
  if (!started() || number < 1 || static_cast<size_t>(number) > objects_.size()) return nullptr;
  const Object &o = objects_[static_cast<size_t>(number - 1)];
  return o.period_us ? &o : nullptr;
}

uint64_t Channel::next_cyclic_us() const {
  uint64_t next = UINT64_MAX;
  if (!hears() || !cyclic_) return next;
  for (const Object &o : objects_)
    if (o.period_us && !o.in_transport) next = std::min(next, o.next_us);
  return next;
}

Object *Channel::object(INT32 number) {
  if (number < 1 || static_cast<size_t>(number) > objects_.size()) return nullptr;
  return &objects_[static_cast<size_t>(number - 1)];
}

// Type 0 is a receive object, 1 a transmit object; an identifier above 0x7FF is extended.
INT32 Channel::define_object(USIGN32 ident, PINT32 number, INT32 type, INT32 auto_remote) {
  if (!number) return TALVERO_E_ARG;
  if (type != 0 && type != 1) return TALVERO_E_ARG;
  if (!valid_ident(ident, true)) return TALVERO_E_IDENT;
  if (objects_.size() >= object_limit_) return TALVERO_E_OBJECT;
  Object o;
  o.frame.id = ident;
  o.frame.ext = ident > 0x7FF;
  o.transmit = type == 1;
  o.auto_remote = auto_remote != 0;
  objects_.push_back(o);
  *number = static_cast<INT32>(objects_.size());
  return 0;
}

// Every rate_ms milliseconds, `cycles` times (0: until the controller is reset), counted from
// now or, on a controller not yet started, from its start. A rate of 0 stops it.
INT32 Channel::define_cyclic(INT32 number, USIGN32 rate_ms, USIGN32 cycles, uint64_t now_us) {
  Object *o = object(number);
  if (!o || !o->transmit) return TALVERO_E_OBJECT;
  cyclic_ -= o->period_us != 0;
  o->period_us = uint64_t{rate_ms} * 1000u;
  cyclic_ += o->period_us != 0;
  ++cyclic_changes_;
  o->next_us = now_us + o->period_us;
  o->cycles_left = cycles;
  o->schedule = ++schedules_;
  o->in_transport = false;
  o->aligned = false;
  return 0;
}

INT32 Channel::align_cyclic(INT32 number, uint64_t first_us) {
  Object *o = object(number);
  if (!o || !o->transmit || !o->period_us) return TALVERO_E_OBJECT;
  ++cyclic_changes_;
  o->next_us = first_us;
  o->schedule = ++schedules_;
  o->in_transport = false;
  o->aligned = true;
  return 0;
}

INT32 Channel::set_object_data(INT32 number, INT32 length, const USIGN8 *data) {
  Object *o = object(number);
  if (!o) return TALVERO_E_OBJECT;
  if (length < 0 || length > 8) return TALVERO_E_LENGTH;
  if (length > 0 && !data) return TALVERO_E_ARG;
  o->frame.len = static_cast<uint8_t>(length);
  o->frame.raw_dlc = 0;
  if (length > 0) std::memcpy(o->frame.data, data, static_cast<size_t>(length));
  if (o->period_us) ++cyclic_changes_;  // a transport running it needs the new data
  return 0;
}

INT32 Channel::send_object(INT32 number, INT32 length, bool remote, Port &port) {
  Object *o = object(number);
  if (!o) return TALVERO_E_OBJECT;
  if (length < 0 || length > 8) return TALVERO_E_LENGTH;
  Frame f = o->frame;
  f.len = static_cast<uint8_t>(length);
  f.rtr = remote;
  f.raw_dlc = 0;
  return port.send(*this, f);
}

// Copies the object's data and reception time; 1 when it was received since the last read,
// else 0.
INT32 Channel::read_rcv_data(INT32 number, PUSIGN8 data, PUSIGN32 time) {
  Object *o = object(number);
  if (!o) return TALVERO_E_OBJECT;
  if (!data || !time) return TALVERO_E_ARG;
  std::memcpy(data, o->frame.data, sizeof o->frame.data);
  *time = o->time;
  const bool fresh = o->fresh;
  o->fresh = false;
  return fresh ? 1 : 0;
}

INT32 Channel::read_xmt_data(INT32 number, PINT32 length, PUSIGN8 data) {
  Object *o = object(number);
  if (!o) return TALVERO_E_OBJECT;
  if (!length || !data) return TALVERO_E_ARG;
  *length = o->frame.len;
  std::memcpy(data, o->frame.data, sizeof o->frame.data);
  return 0;
}

void Channel::queue(INT32 kind, const Frame &f, uint64_t time_us, INT32 bus_state, INT32 error_state, bool now) {
  if (at_stamp_ && !now ? rx_.full_at(time_us) : rx_.size() == EventFifo::kSize) {
    count_lost(1);
    overrun_ = true;
    return;
  }
  Event e{kind | (f.ext ? TALVERO_EV_EXTENDED : 0), PARAM_STRUCT{}};
  e.record.Ident = f.id;
  e.record.DataLength = f.len;
  std::memcpy(e.record.RCV_data, f.data, sizeof f.data);
  e.record.Bus_state = bus_state;
  e.record.Error_state = error_state;
  e.record.Can = static_cast<uint64_t>(number_);
  e.record.Time = static_cast<USIGN32>(time_us);
  rx_.push(e);
}

// The oldest event; the first one after frames were lost carries RecOverrun_flag, and every
// event carries the count of frames lost so far.
INT32 Channel::read_event(PARAM_STRUCT *param, uint64_t now_us) {
  if (!param) return TALVERO_E_ARG;
  if (rx_.size() == 0) return 0;
  Event e = rx_.pop(now_us);
  e.record.RecOverrun_flag = overrun_ ? 1 : 0;
  e.record.RCV_fifo_lost_msg = lost_;
  overrun_ = false;
  std::memcpy(param, &e.record, sizeof *param);
  return e.kind;
}

}  // namespace talvero
