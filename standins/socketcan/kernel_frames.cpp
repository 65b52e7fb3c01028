/*
 * Converts frames between the board model's form and the kernel's, compares them, and reads bus
 * state and overruns out of error frames. It also turns the acceptance filter into kernel filters.
 */
#include "kernel_frames.h"

#include <linux/can/error.h>

#include <cstring>

#include "talvero_standins.h"

namespace talvero::socketcan {

can_frame to_kernel(const Frame &f) {
  can_frame cf{};
  cf.can_id = f.id | (f.ext ? CAN_EFF_FLAG : 0u) | (f.rtr ? CAN_RTR_FLAG : 0u);
  cf.len = f.len;
  if (f.raw_dlc) cf.len8_dlc = f.raw_dlc;
  if (!f.rtr) std::memcpy(cf.data, f.data, f.len);
  return cf;
}

Frame from_kernel(const can_frame &cf) {
  Frame f{};
  f.ext = (cf.can_id & CAN_EFF_FLAG) != 0;
  f.id = cf.can_id & (f.ext ? CAN_EFF_MASK : CAN_SFF_MASK);
  f.rtr = (cf.can_id & CAN_RTR_FLAG) != 0;
  f.len = cf.len > 8 ? 8 : cf.len;
  // A raw DLC is kept only for 8-byte frames and within 9 to 15; otherwise raw_dlc stays 0, which
  // to_kernel() takes as none.
  if (f.len == 8 && cf.len8_dlc > 8 && cf.len8_dlc <= 15) f.raw_dlc = cf.len8_dlc;
  if (!f.rtr) std::memcpy(f.data, cf.data, f.len);
  return f;
}

bool same_frame(const can_frame &a, const can_frame &b) {
  if (a.can_id != b.can_id || a.len != b.len) return false;
  return (a.can_id & CAN_RTR_FLAG) || std::memcmp(a.data, b.data, a.len > 8 ? 8 : a.len) == 0;
}

INT32 state_of(const can_frame &cf) {
  if (cf.can_id & CAN_ERR_BUSOFF) return TALVERO_BUS_OFF;
  if (cf.can_id & CAN_ERR_CRTL) {
    const uint8_t c = cf.data[1];
    // The most severe state is tested first, since several bits may be set together.
    if (c & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) return TALVERO_BUS_PASSIVE;
    if (c & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) return TALVERO_BUS_WARNING;
    if (c & CAN_ERR_CRTL_ACTIVE) return TALVERO_BUS_ACTIVE;
  }
  if (cf.can_id & CAN_ERR_RESTARTED) return TALVERO_BUS_ACTIVE;
  return -1;
}

bool reports_overflow(const can_frame &cf) {
  return (cf.can_id & CAN_ERR_FLAG) && (cf.can_id & CAN_ERR_CRTL) && (cf.data[1] & CAN_ERR_CRTL_RX_OVERFLOW);
}

std::vector<can_filter> kernel_filters(const Reception &r) {
  std::vector<can_filter> out;
  // A required bit above the 11-bit range rules out standard frames, so no filter is added.
  // Otherwise code 0x123 with mask 0x7F0 gives 0x120, passing 0x120 to 0x12F; CAN_EFF_FLAG in the
  // mask alone keeps extended frames out.
  if ((r.code_std & r.mask_std & ~CAN_SFF_MASK) == 0)
    out.push_back({r.code_std & r.mask_std & CAN_SFF_MASK, (r.mask_std & CAN_SFF_MASK) | CAN_EFF_FLAG});
  if ((r.code_xtd & r.mask_xtd & ~CAN_EFF_MASK) == 0)
    out.push_back({(r.code_xtd & r.mask_xtd & CAN_EFF_MASK) | CAN_EFF_FLAG,
                   (r.mask_xtd & CAN_EFF_MASK) | CAN_EFF_FLAG});
  return out;
}

}  // namespace talvero::socketcan
