// The merged event reader: one event of look-ahead per channel, the older event first.

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include "board_fixture.h"

namespace {

// Queues events on the recording double, polls CANPC_read_ac and checks what comes out, in which
// order, and which channels were read to get it. Each record is built from a stamp and an ident,
// so the expected record can be rebuilt from what was delivered. The reader holds an undelivered
// event between calls, so the results depend on the number of polls as well as on the queued
// stamps.
constexpr INT32 kEvent = 1;  // any non-zero result is an event

// An event whose every field tells it apart; Can holds a value the reader must not pass on.
PARAM_STRUCT event(USIGN32 time, USIGN32 ident) {
  PARAM_STRUCT p{};
  p.Ident = ident;
  p.DataLength = static_cast<INT32>(ident % 9);
  p.RecOverrun_flag = static_cast<INT32>(ident + 1);
  p.RCV_fifo_lost_msg = static_cast<INT32>(ident + 2);
  for (int i = 0; i < 8; ++i) p.RCV_data[i] = static_cast<USIGN8>(ident * 8 + static_cast<USIGN32>(i));
  p.AckOverrun_flag = static_cast<INT32>(ident + 3);
  p.XMT_ack_fifo_lost_acks = static_cast<INT32>(ident + 4);
  p.XMT_rmt_fifo_lost_remotes = static_cast<INT32>(ident + 5);
  p.Bus_state = static_cast<INT32>(ident + 6);
  p.Error_state = static_cast<INT32>(ident + 7);
  p.Can = 0xDEADBEEFCAFEF00Dull;
  p.Time = time;
  return p;
}

void queue(int channel, USIGN32 time, USIGN32 ident, INT32 result = kEvent) {
  recording::queue_event(channel, result, event(time, ident));
}

struct Delivered {
  INT32 result;
  INT32 can;
  USIGN32 time;
  USIGN32 ident;
  bool operator==(const Delivered &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Delivered &d) {
  return os << "{r=" << d.result << " can=" << d.can << " t=" << d.time << " id=" << d.ident << "}";
}

// Reads until the reader reports nothing; checks each delivered record field by field.
std::vector<Delivered> drain() {
  std::vector<Delivered> out;
  for (;;) {
    param_struct p;
    // Filled with a pattern so that a field the reader leaves unwritten shows up in the comparison
    // below.
    std::memset(&p, 0xA5, sizeof p);
    const INT32 r = CANPC_read_ac(&p);
    if (r == 0) return out;
    const PARAM_STRUCT expect = event(p.Time, p.Ident);
    // The comparison stops before Can, which the reader sets itself; the callers check the channel
    // through Delivered.
    EXPECT_EQ(std::memcmp(&p, &expect, offsetof(param_struct, Can)), 0) << "fields of " << p.Ident;
    out.push_back({r, p.Can, p.Time, p.Ident});
  }
}

int reads_of(int channel) {
  const auto log = recording::calls();
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const auto &c) {
    return c.op == "read_ac" && c.channel == channel;
  }));
}

TEST_F(OpenBoard, NothingPendingReturnsZeroAndLeavesTheRecord) {
  param_struct p, before;
  std::memset(&p, 0x5A, sizeof p);
  before = p;
  EXPECT_EQ(CANPC_read_ac(&p), 0);
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
  EXPECT_EQ(reached(), (std::vector<Reached>{{"read_ac", 1}, {"read_ac", 2}}));
}

TEST_F(OpenBoard, OnlyChannelTwoPendingIsDeliveredAsChannelTwo) {
  // The unusual result 0x33 shows that the double's result is handed on as it is, not turned into
  // a plain 1.
  queue(2, 77, 0x222, 0x33);
  EXPECT_EQ(drain(), (std::vector<Delivered>{{0x33, 2, 77, 0x222}}));
}

// The first call fills both slots with 10 and 20 and delivers 10. The second refills channel 1
// with 30, so channel 2's 20 is now the older one and goes first.
TEST_F(OpenBoard, DeliversBothChannelsInTimeOrder) {
  queue(1, 10, 0x101);
  queue(1, 30, 0x103);
  queue(2, 20, 0x202);
  EXPECT_EQ(drain(), (std::vector<Delivered>{
                         {kEvent, 1, 10, 0x101}, {kEvent, 2, 20, 0x202}, {kEvent, 1, 30, 0x103}}));
}

// Channel 1 wins the tie at 5 twice, as its slot is refilled with another 5. Once it offers 6,
// channel 2's 5 is older and is delivered.
TEST_F(OpenBoard, EqualStampsGoToChannelOneWhileItOffersNoLaterEvent) {
  queue(1, 5, 0x101);
  queue(1, 5, 0x102);
  queue(1, 6, 0x103);
  queue(2, 5, 0x201);
  EXPECT_EQ(drain(), (std::vector<Delivered>{{kEvent, 1, 5, 0x101},
                                             {kEvent, 1, 5, 0x102},
                                             {kEvent, 2, 5, 0x201},
                                             {kEvent, 1, 6, 0x103}}));
}

struct Order {
  USIGN32 t1, t2;
  int first;
};
std::ostream &operator<<(std::ostream &os, const Order &o) {
  return os << std::hex << "0x" << o.t1 << "_vs_0x" << o.t2;
}
class TimeOrder : public OpenBoard, public ::testing::WithParamInterface<Order> {};

// Stamps are compared as serial numbers: the counter's wrap keeps the order.
TEST_P(TimeOrder, OlderPendingEventFirst) {
  const Order o = GetParam();
  queue(1, o.t1, 0x101);
  queue(2, o.t2, 0x201);
  const auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].can, o.first);
  // The channels are 1 and 2, so 3 minus one of them gives the other.
  EXPECT_EQ(got[1].can, 3 - o.first);
}

// For 0xFFFFFFF0 against 0x10 the 32-bit difference is 0xFFFFFFE0, which is -32 as a signed
// number, so channel 1 is older. A plain unsigned comparison fails on the wrap pairs, and a
// comparison of the stamps as signed numbers fails on the pairs around 0x80000000.
INSTANTIATE_TEST_SUITE_P(
    Stamps, TimeOrder,
    ::testing::Values(Order{100, 200, 1}, Order{200, 100, 2}, Order{7, 7, 1},
                      Order{0xFFFFFFF0u, 0x10u, 1},  // channel 1 just before the wrap
                      Order{0x10u, 0xFFFFFFF0u, 2},  // channel 2 just before the wrap
                      Order{0xFFFFFFFFu, 0u, 1}, Order{0u, 0xFFFFFFFFu, 2},
                      Order{0x7FFFFFFFu, 0x80000000u, 1}, Order{0x80000000u, 0x7FFFFFFFu, 2}));

TEST_F(OpenBoard, ChannelWithAPendingEventIsNotReadAgain) {
  queue(2, 50, 0x201);
  queue(2, 60, 0x202);
  for (USIGN32 t = 10; t <= 40; t += 10) queue(1, t, 0x100 + t);
  param_struct p;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(CANPC_read_ac(&p), kEvent);
    EXPECT_EQ(p.Can, 1);
  }
  // Channel 2's event at 50 waits in its slot through all four calls, while channel 1 is refilled
  // before each. The event at 60 is therefore still in the double's queue.
  EXPECT_EQ(reads_of(2), 1);
  EXPECT_EQ(reads_of(1), 4);
  EXPECT_EQ(recording::queued_events(2), 1u);
}

TEST_F(OpenBoard, FailureCodesAreDeliveredAsEventsInTimeOrder) {
  queue(1, 50, 0x101, -9);
  queue(2, 40, 0x201);
  EXPECT_EQ(drain(), (std::vector<Delivered>{{kEvent, 2, 40, 0x201}, {-9, 1, 50, 0x101}}));
  // The failure emptied its slot: channel 1 is read again afterwards.
  recording::clear_calls();
  param_struct p;
  EXPECT_EQ(CANPC_read_ac(&p), 0);
  EXPECT_EQ(reads_of(1), 1);
}

// The first call reads both channels but delivers only the event at 10, so the one at 20 is in the
// reader's slot, no longer in the double, when the board closes.
TEST_F(OpenBoard, PendingEventSurvivesClosingAndReopening) {
  queue(1, 10, 0x101);
  queue(2, 20, 0x201);
  param_struct p;
  ASSERT_EQ(CANPC_read_ac(&p), kEvent);
  ASSERT_EQ(p.Can, 1);
  INIPC_close_board();
  ASSERT_EQ(INIPC_initialize_board(nullptr), 0);
  recording::clear_calls();
  EXPECT_EQ(drain(), (std::vector<Delivered>{{kEvent, 2, 20, 0x201}}));
  const auto log = recording::calls();
  ASSERT_FALSE(log.empty());
  // Each opening issues two handles, channel 1's first, so index 2 is channel 1's after the second
  // opening. Channel 2's slot is still full, which makes channel 1's read the first call logged.
  EXPECT_EQ(log[0].handle, recording::issued_handles().at(2)) << "channel 1 read by its new handle";
}

// Several threads poll one merged stream: every event reaches exactly one of them, and what
// each thread receives is in time order, with each channel's events in their queue order.
TEST_F(OpenBoard, ThreadsPollingShareTheStreamWithoutLossOrReordering) {
  constexpr int kPerChannel = 3000;
  constexpr int kThreads = 4;
  recording::set_logging(false);
  // The wrap is 4096 ticks ahead. Over 3000 events channel 2's stamps advance by 12000 and pass
  // it, while channel 1's advance by 3000.
  USIGN32 t1 = 0xFFFFF000u, t2 = 0xFFFFF000u;  // crosses the counter's wrap
  for (USIGN32 i = 0; i < kPerChannel; ++i) {
    t1 += i % 3;        // bursts of equal stamps
    t2 += (i % 5) * 2;  // and gaps
    queue(1, t1, 0x100000 + i);
    queue(2, t2, 0x200000 + i);
  }
  // Sized before the threads start, so each thread appends to its own vector without a lock and
  // the outer one never moves.
  std::vector<std::vector<Delivered>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&seen, k] {
      param_struct p;
      // Empty polls are counted in total, not in a row: a thread ends after 1000 of them.
      for (int idle = 0; idle < 1000;) {
        const INT32 r = CANPC_read_ac(&p);
        if (r == 0) { ++idle; std::this_thread::yield(); continue; }
        seen[static_cast<size_t>(k)].push_back({r, p.Can, p.Time, p.Ident});
      }
    });
  for (auto &t : threads) t.join();

  std::map<USIGN32, int> count;
  for (const auto &mine : seen) {
    for (size_t i = 0; i < mine.size(); ++i) {
      ++count[mine[i].ident];
      // The idents start at 0x100000 and 0x200000 and grow by less than 3000, so the bits from 20
      // up give the channel.
      EXPECT_EQ(mine[i].can, static_cast<INT32>(mine[i].ident >> 20));
      if (i == 0) continue;
      // The signed difference keeps the order across the wrap: 0xFFFFFFFE - 2 is -4, so the
      // earlier stamp still counts as older.
      EXPECT_LE(static_cast<int32_t>(mine[i - 1].time - mine[i].time), 0) << "time order";
      for (size_t j = i; j-- > 0;)
        if (mine[j].can == mine[i].can) {
          EXPECT_LT(mine[j].ident, mine[i].ident) << "channel order";
          break;
        }
    }
  }
  // 6000 distinct idents mean that none was lost; the counts below rule out one delivered twice.
  EXPECT_EQ(count.size(), 2u * kPerChannel);
  for (const auto &[ident, n] : count) EXPECT_EQ(n, 1) << "event " << ident;
}

}  // namespace
