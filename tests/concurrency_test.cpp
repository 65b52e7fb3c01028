// Opening and closing the board in one thread while another uses it: the other thread's
// calls reach the channel library with handle 0 or a handle that was issued, never a torn or
// stale mix, and (under ThreadSanitizer) without a data race.

#include <atomic>
#include <set>
#include <thread>

#include "board_fixture.h"

namespace {

TEST(Concurrency, OpeningAndClosingAlongsideOtherCalls) {
  recording::reset();
  // Both sides start together and do a fixed share each, so the loops overlap and stay
  // bounded however the threads are scheduled.
  constexpr int kRounds = 2000;
  std::atomic<int> ready{0};
  auto start_together = [&ready] {
    ++ready;
    while (ready < 2) std::this_thread::yield();
  };
  std::thread board([&] {
    start_together();
    for (int i = 0; i < kRounds; ++i) {
      INIPC_initialize_board(nullptr);
      INIPC_close_board();
    }
  });
  std::thread user([&] {
    USIGN8 data[8] = {};
    param_struct p;
    start_together();
    for (int i = 0; i < kRounds; ++i) {
      unsigned long h1, h2;
      CANPC_get_fd(&h1, &h2);
      EXPECT_TRUE(h1 == 0 || recording::channel_of(h1) == 1);
      EXPECT_TRUE(h2 == 0 || recording::channel_of(h2) == 2);
      CANPC_send_data2(0x123, 0, 8, data);
      CANPC_start_chip();
      CANPC_read_rcv_fifo_level();
      CANPC_enable_dyn_obj_buf();
      CANPC_initialize_interface(1, 0, 1, 0, 0, 1, 0, 0, 0, 0);
      CANPC_read_ac(&p);
    }
  });
  board.join();
  user.join();

  const auto issued = recording::issued_handles();
  const std::set<CANL2_HANDLE> known(issued.begin(), issued.end());
  size_t calls = 0;
  for (const auto &c : recording::calls()) {
    if (c.op == "initialize_channel") continue;
    ++calls;
    EXPECT_TRUE(c.handle == 0 || known.count(c.handle)) << c.op << " " << std::hex << c.handle;
  }
  EXPECT_GE(calls, 4u * kRounds);
}

}  // namespace
