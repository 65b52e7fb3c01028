// Eight threads poll the merged reader over a large stream of queued events on both
// channels while other threads make the unlocked calls alongside. Bounded in count and in
// time: when the deadline comes first, what was delivered must be each channel's first events
// and the rest must still be queued or pending.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "board_fixture.h"

namespace {

// TALVERO_STRESS_EVENTS sets the events per channel (fewer under valgrind and TSan).
const USIGN32 kPerChannel = [] {
  const char *v = std::getenv("TALVERO_STRESS_EVENTS");
  return v ? static_cast<USIGN32>(std::strtoul(v, nullptr, 10)) : USIGN32{500000};
}();
constexpr int kPollers = 8;
constexpr auto kDeadline = std::chrono::seconds(10);

struct Got {
  INT32 can;
  USIGN32 time;
  USIGN32 seq;  // position in its channel's stream
};

TEST_F(OpenBoard, PollersAndUnlockedCallsTogether) {
  recording::set_logging(false);
  USIGN32 t[2] = {0xFFFF0000u, 0xFFFF0000u};  // crosses the counter's wrap
  for (USIGN32 i = 0; i < kPerChannel; ++i)
    for (int c = 0; c < 2; ++c) {
      t[c] += (i * 7 + static_cast<USIGN32>(c)) % 5;  // bursts of equal stamps and gaps
      PARAM_STRUCT p{};
      p.Ident = static_cast<USIGN32>(c + 1) << 24 | i;
      p.Time = t[c];
      recording::queue_event(c + 1, i % 97 == 0 ? -3 : 1, p);  // failure codes mixed in
    }

  const auto stop_at = std::chrono::steady_clock::now() + kDeadline;
  std::atomic<size_t> delivered{0};
  std::atomic<bool> polling{true};
  std::vector<std::vector<Got>> seen(kPollers);
  std::vector<std::thread> pollers, others;
  for (int k = 0; k < kPollers; ++k)
    pollers.emplace_back([&, k] {
      auto &mine = seen[static_cast<size_t>(k)];
      mine.reserve(2 * kPerChannel / kPollers * 2);
      param_struct p;
      while (delivered < 2 * kPerChannel && std::chrono::steady_clock::now() < stop_at) {
        if (CANPC_read_ac(&p) == 0) continue;
        ++delivered;
        mine.push_back({p.Can, p.Time, p.Ident & 0xFFFFFF});
        EXPECT_EQ(static_cast<INT32>(p.Ident >> 24), p.Can);
      }
    });
  others.emplace_back([&] {
    unsigned long h1, h2;
    while (polling) CANPC_get_fd(&h1, &h2);
  });
  others.emplace_back([&] {
    USIGN8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    while (polling) CANPC_send_data(0x123, 0, 8, data);
  });
  others.emplace_back([&] {
    while (polling) CANPC_reset_rcv_fifo();
  });
  others.emplace_back([&] {
    while (polling) CANPC_read_rcv_fifo_level();
  });
  for (auto &th : pollers) th.join();
  polling = false;
  for (auto &th : others) th.join();

  // Each thread's deliveries are in time order; each channel's in its stream's order.
  std::vector<std::vector<bool>> got(2, std::vector<bool>(kPerChannel, false));
  for (const auto &mine : seen) {
    USIGN32 last_seq[2] = {0, 0};
    bool any[2] = {false, false};
    for (size_t i = 0; i < mine.size(); ++i) {
      const Got &g = mine[i];
      ASSERT_TRUE(g.can == 1 || g.can == 2);
      const auto c = static_cast<size_t>(g.can - 1);
      ASSERT_LT(g.seq, kPerChannel) << "an event nobody queued";
      ASSERT_FALSE(got[c][g.seq]) << "delivered twice: channel " << g.can << " #" << g.seq;
      got[c][g.seq] = true;
      if (any[c]) {
        ASSERT_GT(g.seq, last_seq[c]) << "channel order";
      }
      last_seq[c] = g.seq;
      any[c] = true;
      if (i > 0) {
        ASSERT_LE(static_cast<int32_t>(mine[i - 1].time - g.time), 0) << "time order";
      }
    }
  }
  // Nothing lost: each channel delivered a prefix of its stream; the rest is queued, or
  // waiting in the reader's look-ahead slot (at most one).
  for (size_t c = 0; c < 2; ++c) {
    size_t prefix = 0;
    while (prefix < kPerChannel && got[c][prefix]) ++prefix;
    for (size_t i = prefix; i < kPerChannel; ++i) ASSERT_FALSE(got[c][i]) << "gap at " << prefix;
    const size_t queued = recording::queued_events(static_cast<int>(c + 1));
    EXPECT_LE(kPerChannel - prefix - queued, 1u) << "channel " << c + 1;
  }
  RecordProperty("delivered", static_cast<int>(delivered.load()));
  std::printf("delivered %zu of %u events\n", delivered.load(), 2 * kPerChannel);
}

}  // namespace
