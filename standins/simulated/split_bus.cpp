// The board's two channels on two buses of their own, a gateway's wiring: each call goes to the
// bus of the channel it names, and what concerns the board as a whole (its clock, running the
// buses, what to wait on) to both. Both buses keep the same board clock.

#include <algorithm>

#include "buses.h"

namespace talvero {
namespace {

class SplitBus final : public Bus {
 public:
  SplitBus(std::unique_ptr<Bus> one, std::unique_ptr<Bus> two) : buses_{std::move(one), std::move(two)} {}

  INT32 open(int channel) override { return of(channel).open(channel); }
  void close(int channel) override { of(channel).close(channel); }
  INT32 transmit(int from, const Frame &f, uint64_t time_us) override { return of(from).transmit(from, f, time_us); }
  bool start_cyclic(int channel, int object, const Frame &f, uint64_t first_us, uint64_t period_us,
                    USIGN32 count, bool aligned) override {
    return of(channel).start_cyclic(channel, object, f, first_us, period_us, count, aligned);
  }
  void update_cyclic(int channel, int object, const Frame &f) override { of(channel).update_cyclic(channel, object, f); }
  void stop_cyclic(int channel, int object) override { of(channel).stop_cyclic(channel, object); }
  void replayed(int channel, const Frame &f, uint64_t due_us) override { of(channel).replayed(channel, f, due_us); }
  uint64_t replay_ahead_us() const override {
    return std::max(buses_[0]->replay_ahead_us(), buses_[1]->replay_ahead_us());
  }
  bool bring(int channel, uint64_t now_us) override {
    if (channel) return of(channel).bring(channel, now_us);
    const bool one = buses_[0]->bring(0, now_us), two = buses_[1]->bring(0, now_us);
    return one || two;
  }
  // A bus in virtual time decides for both: the other, the program's own, keeps its time.
  bool idle_read(int channel) override { return buses_[0]->idle_read(channel) && buses_[1]->idle_read(channel); }
  uint64_t next_due_us() const override { return std::min(buses_[0]->next_due_us(), buses_[1]->next_due_us()); }
  INT32 start_state(int channel) override { return of(channel).start_state(channel); }
  INT32 configure(int channel, const Reception &r) override { return of(channel).configure(channel, r); }
  INT32 bit_timing(int channel, const BitTiming &t) override { return of(channel).bit_timing(channel, t); }
  INT32 controller(int channel, bool run) override { return of(channel).controller(channel, run); }
  int wait_fds(pollfd *fds, int *channels, int most) override {
    const int n = buses_[0]->wait_fds(fds, channels, most);
    if (n < 0) return n;
    for (int i = 0; i < n; ++i) channels[i] = 1;
    const int m = buses_[1]->wait_fds(fds + n, channels + n, most - n);
    if (m < 0) return m;
    for (int i = n; i < n + m; ++i) channels[i] = 2;
    return n + m;
  }
  INT32 tx_level(int channel) override { return of(channel).tx_level(channel); }
  void reset_tx(int channel) override { of(channel).reset_tx(channel); }
  uint64_t now_us() const override { return buses_[0]->now_us(); }

 private:
  Bus &of(int channel) { return *buses_[channel - 1]; }
  std::unique_ptr<Bus> buses_[2];
};

}  // namespace

std::unique_ptr<Bus> make_split_bus(std::unique_ptr<Bus> one, std::unique_ptr<Bus> two) {
  return std::make_unique<SplitBus>(std::move(one), std::move(two));
}

}  // namespace talvero
