// The channel model on its own, without a board: what its counters hold at their limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "channel.h"

namespace {

using talvero::Channel;

// A port that sends nothing anywhere.
struct Nowhere final : Channel::Port {
  INT32 send(Channel &, const talvero::Frame &) override { return 0; }
  INT32 send_at(Channel &, const talvero::Frame &, uint64_t) override { return 0; }
};

Channel started_channel() {
  Channel c;
  c.open(1, 1);
  c.set_interface(/*fifo=*/true, /*tx_ack=*/false);
  EXPECT_EQ(c.initialize(2, 1, 12, 3, 0), 0);
  EXPECT_EQ(c.start(0), 0);
  return c;
}

// A long flood loses more frames than the counter's field holds: it stops at the largest value
// instead of wrapping to a negative count, whether the transport or the full FIFO lost them.
TEST(Channel, LostCounterSaturates) {
  constexpr INT32 kMost = std::numeric_limits<INT32>::max();
  Nowhere port;
  Channel c = started_channel();
  c.lost(0xFFFFFFFFu);
  c.lost(0xFFFFFFFFu);
  talvero::Frame f{};
  f.id = 0x123;
  for (size_t i = 0; i <= TALVERO_RX_FIFO_SIZE; ++i) c.received(f, i, port);  // one too many
  PARAM_STRUCT p{};
  ASSERT_EQ(c.read_event(&p, 0), TALVERO_EV_DATA);
  EXPECT_EQ(p.RCV_fifo_lost_msg, kMost);
  EXPECT_EQ(p.RecOverrun_flag, 1);

  c.reset_lost();
  c.lost(static_cast<uint32_t>(kMost) - 1);
  c.lost(1);
  c.lost(1);
  ASSERT_EQ(c.read_event(&p, 0), TALVERO_EV_DATA);
  EXPECT_EQ(p.RCV_fifo_lost_msg, kMost) << "one short of the limit, then two more";
  c.reset_lost();
  c.lost(5);
  ASSERT_EQ(c.read_event(&p, 0), TALVERO_EV_DATA);
  EXPECT_EQ(p.RCV_fifo_lost_msg, 5) << "counting again after a reset";
}

}  // namespace
