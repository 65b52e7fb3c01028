// A channel library stand-in for measuring the wrapper's own cost: every operation returns at
// once; CANL2_read_ac serves events from a fixed ring without allocation or locking of its
// own beyond one relaxed load, while a channel is set pending.

#include <atomic>

#include "canL2.h"
#include "fast_can.h"

namespace {

// Keeps a ring of prepared events for each channel, so a read costs a flag test, an index step and
// a struct copy. fast_can_set_pending fills the ring and sets the flag; INIL2_initialize_channel
// puts the channel's number into the handle, and CANL2_read_ac takes it out again to find the
// ring. The other calls keep no state and return a constant.
constexpr unsigned kRing = 256;

struct Channel {
  std::atomic<int> pending{0};
  // Counts reads without being reset; its wrap at 2^32 is a multiple of 256, so the ring order
  // continues unbroken.
  std::atomic<unsigned> next{0};
  PARAM_STRUCT ring[kRing];
};

// Indexed by the channel number itself, 1 or 2, which spares a subtraction; as statics they start
// with nothing pending.
Channel channels[3];

int channel_of(CANL2_HANDLE h) { return static_cast<int>(h & 3); }

}  // namespace

extern "C" {

// Call it while no other thread reads the channel: the ring is written with plain stores, and the
// relaxed flag does not order them.
void fast_can_set_pending(int channel, int on) {
  Channel &c = channels[channel];
  for (unsigned i = 0; i < kRing; ++i) {
    c.ring[i] = PARAM_STRUCT{};
    c.ring[i].Ident = 0x100u * static_cast<unsigned>(channel) + i;
    c.ring[i].DataLength = 8;
    // Channel 1 gets 1, 3, 5 and channel 2 gets 2, 4, 6, so a merge by time switches channel at
    // each event; after 256 events the times start over.
    c.ring[i].Time = 2 * i + static_cast<unsigned>(channel);  // the channels alternate
  }
  c.pending.store(on, std::memory_order_relaxed);
}

// The name needs its channel digit, 1 or 2, as the eighth character; the constant's low bits are
// zero, so the digit lands where channel_of masks it out.
INT32 INIL2_initialize_channel(CANL2_HANDLE *h, const char *name) {
  *h = CANL2_HANDLE{0xF00D000000000000u} | static_cast<CANL2_HANDLE>(name[7] - '0');
  return 0;
}
INT32 INIL2_close_channel(CANL2_HANDLE) { return 0; }

INT32 CANL2_read_ac(CANL2_HANDLE h, PARAM_STRUCT *param) {
  Channel &c = channels[channel_of(h)];
  // Returns before next moves, so an idle poll uses up no event.
  if (!c.pending.load(std::memory_order_relaxed)) return 0;
  *param = c.ring[c.next.fetch_add(1, std::memory_order_relaxed) % kRing];
  return 1;
}

// clang-format off
INT32 CANL2_reinitialize(CANL2_HANDLE) { return 0; }
INT32 CANL2_reset_chip(CANL2_HANDLE) { return 0; }
INT32 CANL2_start_chip(CANL2_HANDLE) { return 0; }
INT32 CANL2_initialize_chip(CANL2_HANDLE, INT32, INT32, INT32, INT32, INT32) { return 0; }
INT32 CANL2_set_acceptance(CANL2_HANDLE, USIGN32, USIGN32, USIGN32, USIGN32) { return 0; }
INT32 CANL2_set_output_control(CANL2_HANDLE, INT32) { return 0; }
INT32 CANL2_enable_fifo(CANL2_HANDLE) { return 0; }
INT32 CANL2_enable_dyn_obj_buf(CANL2_HANDLE) { return 0; }
INT32 CANL2_enable_error_frame_detection(CANL2_HANDLE) { return 0; }
INT32 CANL2_enable_fifo_transmit_ack(CANL2_HANDLE) { return 0; }
INT32 CANL2_initialize_interface(CANL2_HANDLE, INT32, INT32, INT32, INT32, INT32, INT32, INT32, INT32, INT32, INT32) { return 0; }
// Writes nothing through its pointer, so the caller's variable keeps its value; the read and get
// calls below do the same.
INT32 CANL2_define_object(CANL2_HANDLE, USIGN32, PINT32, INT32, INT32, INT32, INT32) { return 0; }
INT32 CANL2_define_cyclic(CANL2_HANDLE, INT32, USIGN32, USIGN32) { return 0; }
INT32 CANL2_send_object(CANL2_HANDLE, INT32, INT32) { return 0; }
INT32 CANL2_send_remote_object(CANL2_HANDLE, INT32, INT32) { return 0; }
INT32 CANL2_supply_object_data(CANL2_HANDLE, INT32, INT32, PUSIGN8) { return 0; }
INT32 CANL2_supply_rcv_object_data(CANL2_HANDLE, INT32, INT32, PUSIGN8) { return 0; }
INT32 CANL2_write_object(CANL2_HANDLE, INT32, INT32, PUSIGN8) { return 0; }
INT32 CANL2_read_rcv_data(CANL2_HANDLE, INT32, PUSIGN8, PUSIGN32) { return 0; }
INT32 CANL2_read_xmt_data(CANL2_HANDLE, INT32, PINT32, PUSIGN8) { return 0; }
INT32 CANL2_send_data(CANL2_HANDLE, USIGN32, INT32, INT32, PUSIGN8) { return 0; }
INT32 CANL2_send_remote(CANL2_HANDLE, USIGN32, INT32, INT32) { return 0; }
INT32 CANL2_get_serial_number(CANL2_HANDLE, PUSIGN32) { return 0; }
INT32 CANL2_get_time(CANL2_HANDLE, PUSIGN32) { return 0; }
INT32 CANL2_get_version(CANL2_HANDLE, PINT32, PINT32, PINT32, PINT32, PINT32) { return 0; }
INT32 CANL2_reset_rcv_fifo(CANL2_HANDLE) { return 0; }
INT32 CANL2_reset_xmt_fifo(CANL2_HANDLE) { return 0; }
INT32 CANL2_reset_lost_msg_counter(CANL2_HANDLE) { return 0; }
INT32 CANL2_read_rcv_fifo_level(CANL2_HANDLE) { return 1; }
INT32 CANL2_read_xmt_fifo_level(CANL2_HANDLE) { return 1; }
INT32 CANL2_get_bus_state(CANL2_HANDLE) { return 0; }
// clang-format on

}  // extern "C"
