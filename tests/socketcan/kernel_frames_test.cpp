// The SocketCAN library's plain functions, without a CAN stack: frames to the kernel's record
// and back, error frames to bus states, the legacy acceptance filter as kernel filters, and the
// controller's bit timing.

#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/error.h>

#include <cstring>
#include <vector>

#include "candump_frame.h"
#include "channel.h"
#include "kernel_frames.h"
#include "link.h"

namespace {

using talvero::Frame;
using namespace talvero::socketcan;
using talvero::BitTiming;

// Reads one frame in candump's notation. A text that is not a data or remote frame fails the check
// but does not stop the test: the caller still gets the frame, zeroed at the start and filled as
// far as the parser got.
Frame parse(const char *text) {
  Frame f{};
  const char *why = nullptr;
  EXPECT_EQ(talvero_parse_frame(text, std::strlen(text), &f, &why), TALVERO_FRAME_DATA) << text;
  return f;
}

// The record expected for a frame's text. can_id carries the kernel's flag bits beside the
// identifier; len8_dlc is nonzero only where a frame of 8 bytes was sent with a length code above
// 8.
struct Translation {
  const char *frame;
  canid_t can_id;
  uint8_t len, len8_dlc;
};

// Each frame as the kernel's record, exactly, and back to the same frame.
TEST(KernelFrames, TranslateBothWays) {
  // The digits, not the value, decide the width: 00000005# is extended although 5 would fit 11
  // bits, so the record needs CAN_EFF_FLAG. The last case has 8 data bytes and raw length code C,
  // which gives len 8 and len8_dlc 12.
  for (const Translation &t : {Translation{"000#", 0x000, 0, 0},
                               Translation{"7FF#1122", 0x7FF, 2, 0},
                               Translation{"00000005#AA", 0x5 | CAN_EFF_FLAG, 1, 0},
                               Translation{"1FFFFFFF#0102030405060708", 0x1FFFFFFF | CAN_EFF_FLAG, 8, 0},
                               Translation{"456#R", 0x456 | CAN_RTR_FLAG, 0, 0},
                               Translation{"12345678#R8", 0x12345678 | CAN_EFF_FLAG | CAN_RTR_FLAG, 8, 0},
                               Translation{"123#1122334455667788_C", 0x123, 8, 12}}) {
    SCOPED_TRACE(t.frame);
    const Frame f = parse(t.frame);
    const can_frame cf = to_kernel(f);
    EXPECT_EQ(cf.can_id, t.can_id);
    EXPECT_EQ(cf.len, t.len);
    EXPECT_EQ(cf.len8_dlc, t.len8_dlc);
    // A remote frame may ask for a length, as R8 does, but carries no bytes to compare.
    if (!f.rtr) {
      EXPECT_EQ(std::memcmp(cf.data, f.data, f.len), 0);
    }
    const Frame back = from_kernel(cf);
    // This compares the whole struct, unused data bytes and any padding included, so from_kernel
    // must leave those as the parser does.
    EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0);
  }
}

TEST(KernelFrames, AKernelRecordLongerThanEightBytesIsCutToEight) {
  can_frame cf{};
  cf.can_id = 0x100;
  // can_frame has room for 8 data bytes, so a length of 12 taken at its word would run past the
  // array.
  cf.len = 12;
  EXPECT_EQ(from_kernel(cf).len, 8);
}

struct ErrorCase {
  canid_t can_id;
  uint8_t controller;  // data[1]
  INT32 state;
};

TEST(KernelFrames, ErrorFramesTellBusStates) {
  // With a passive bit and a warning bit in one frame the worse state wins. An overflow or a
  // missing acknowledgement says nothing about the bus state and gives -1.
  for (const ErrorCase &e : {ErrorCase{CAN_ERR_BUSOFF, 0, TALVERO_BUS_OFF},
                             ErrorCase{CAN_ERR_CRTL, CAN_ERR_CRTL_RX_WARNING, TALVERO_BUS_WARNING},
                             ErrorCase{CAN_ERR_CRTL, CAN_ERR_CRTL_TX_PASSIVE, TALVERO_BUS_PASSIVE},
                             ErrorCase{CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_WARNING, TALVERO_BUS_PASSIVE},
                             ErrorCase{CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, TALVERO_BUS_ACTIVE},
                             ErrorCase{CAN_ERR_RESTARTED, 0, TALVERO_BUS_ACTIVE},
                             ErrorCase{CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, -1},
                             ErrorCase{CAN_ERR_ACK, 0, -1}}) {
    can_frame cf{};
    cf.can_id = CAN_ERR_FLAG | e.can_id;
    cf.len = 8;
    cf.data[1] = e.controller;
    EXPECT_EQ(state_of(cf), e.state) << std::hex << e.can_id << " " << int{e.controller};
  }
}

TEST(KernelFrames, ControllerOverrunsAreToldApart) {
  // Unlike ErrorCase, can_id is the full value here, so that a case can leave out CAN_ERR_FLAG.
  struct Case {
    canid_t can_id;
    uint8_t controller;
    bool overflow;
  };
  // data[1] counts only when CAN_ERR_FLAG and CAN_ERR_CRTL are both set; other classes or status
  // bits beside them do not hide the overrun. The bus-off case has the overflow bit in data[1] but
  // not the class that gives it meaning.
  for (const Case &c : {Case{CAN_ERR_FLAG | CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, true},
                        Case{CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_CNT, CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_RX_WARNING, true},
                        Case{CAN_ERR_FLAG | CAN_ERR_CRTL, CAN_ERR_CRTL_TX_OVERFLOW, false},
                        Case{CAN_ERR_FLAG | CAN_ERR_BUSOFF, CAN_ERR_CRTL_RX_OVERFLOW, false},
                        Case{CAN_ERR_CRTL, CAN_ERR_CRTL_RX_OVERFLOW, false}}) {  // a data frame 004#
    can_frame cf{};
    cf.can_id = c.can_id;
    cf.len = 8;
    cf.data[1] = c.controller;
    EXPECT_EQ(reports_overflow(cf), c.overflow) << std::hex << c.can_id << " " << int{c.controller};
  }
}

// The kernel's rule: a filter passes a frame when (can_id & mask) == (filter id & mask).
bool kernel_passes(const std::vector<can_filter> &filters, canid_t can_id) {
  // One match is enough, and an empty list passes nothing.
  for (const can_filter &f : filters)
    if ((can_id & f.can_mask) == (f.can_id & f.can_mask)) return true;
  return false;
}

struct Acceptance {
  const char *name;
  USIGN32 code_std, mask_std, code_xtd, mask_xtd;
};

// For every acceptance setting, the kernel's filters pass exactly the frames the channel model
// accepts, of either width, data and remote alike.
TEST(KernelFrames, FiltersPassWhatTheModelAccepts) {
  // 123# and 00000123# share a number but not a width, so a filter that ignored CAN_EFF_FLAG would
  // be caught by the case one_each.
  const std::vector<Frame> frames = [] {
    std::vector<Frame> out;
    for (const char *t : {"000#", "120#", "123#01", "12F#", "130#", "223#", "7FF#", "123#R", "7F0#R",
                          "00000123#", "18DAF110#05", "18DBF110#", "1FFFFFFF#", "18DA0000#R"})
      out.push_back(parse(t));
    return out;
  }();
  // Mask bits set to 1 must match: under 0x120/0x7F0, 0x123 gives 0x120 and passes, while 0x130
  // does not. The last three cases demand bits that no identifier of that width has. In can_id,
  // bits 29 to 31 are the kernel's flags, so such a code must not be taken for them.
  for (const Acceptance &a : {Acceptance{"everything", 0, 0, 0, 0},
                              Acceptance{"a_range", 0x120, 0x7F0, 0x18DA0000, 0x1FFF0000},
                              Acceptance{"one_each", 0x123, 0x7FF, 0x18DAF110, 0x1FFFFFFF},
                              Acceptance{"code_outside_mask", 0xFFF, 0x00F, 0xFFFFFFFF, 0x0000000F},
                              Acceptance{"no_standard", 0x800, 0x800, 0, 0},
                              Acceptance{"no_extended", 0, 0, 0x20000000, 0x20000000},
                              Acceptance{"none", 0x800, 0xFFFFFFFF, 0xE0000000, 0xFFFFFFFF}}) {
    talvero::Channel c;
    c.set_acceptance(a.code_std, a.mask_std, a.code_xtd, a.mask_xtd);
    const std::vector<can_filter> filters = kernel_filters(c.reception());
    // At most one filter for each width.
    EXPECT_LE(filters.size(), 2u) << a.name;
    for (const Frame &f : frames)
      EXPECT_EQ(kernel_passes(filters, to_kernel(f).can_id), c.accepts(f))
          << a.name << ": frame " << std::hex << f.id << (f.ext ? " extended" : "") << (f.rtr ? " remote" : "");
  }
}

// The first row is the input, the second the expected result; exact is false where brp had to be
// rounded.
struct Timing {
  uint32_t presc, sjw, tseg1, tseg2, clock_hz;
  uint32_t brp, tq, prop_seg, phase_seg1, phase_seg2;
  bool exact;
};

// The legacy registers on a controller's clock: the same time quantum and segments.
TEST(ControllerTiming, ScalesThePrescalerToTheControllersClock) {
  // The legacy prescaler counts a 16 MHz clock, so brp is presc * clock / 16 MHz: 64 at 80 MHz
  // gives 320. At 8 MHz, 1 and 3 give 0.5 and 1.5, which round up to 1 and 2, and tq follows the
  // rounded brp: 2 / 8 MHz is 250 ns. tseg1 is split in half with the odd quantum in phase_seg1:
  // 13 becomes 6 and 7.
  for (const Timing &t : {Timing{2, 1, 12, 3, 8000000, 1, 125, 6, 6, 3, true},   // 500 kbit/s on 8 MHz
                          Timing{2, 1, 12, 3, 16000000, 2, 125, 6, 6, 3, true},  // the board's own clock
                          Timing{8, 2, 13, 2, 8000000, 4, 500, 6, 7, 2, true},   // 125 kbit/s
                          Timing{2, 1, 12, 3, 24000000, 3, 125, 6, 6, 3, true},
                          Timing{64, 4, 16, 8, 80000000, 320, 4000, 8, 8, 8, true},
                          Timing{1, 1, 12, 3, 8000000, 1, 125, 6, 6, 3, false},  // half a step: the nearest
                          Timing{3, 1, 5, 2, 8000000, 2, 250, 2, 3, 2, false}}) {
    BitTiming legacy;
    legacy.presc = t.presc, legacy.sjw = t.sjw, legacy.tseg1 = t.tseg1, legacy.tseg2 = t.tseg2;
    const ControllerTiming c = controller_timing(legacy, t.clock_hz);
    SCOPED_TRACE(testing::Message() << "presc " << t.presc << " at " << t.clock_hz << " Hz");
    EXPECT_EQ(c.bt.brp, t.brp);
    EXPECT_EQ(c.bt.tq, t.tq);
    EXPECT_EQ(c.bt.prop_seg, t.prop_seg);
    EXPECT_EQ(c.bt.phase_seg1, t.phase_seg1);
    EXPECT_EQ(c.bt.phase_seg2, t.phase_seg2);
    // sjw is counted in time quanta, so the change of clock leaves it as it was.
    EXPECT_EQ(c.bt.sjw, t.sjw);
    EXPECT_EQ(c.exact, t.exact);
  }
}

}  // namespace
