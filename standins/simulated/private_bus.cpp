// The timed bus inside the process: the board's two channels and, unless they are alone, other
// nodes on one bus of the process's own. It runs lazily in the board's time: each call of the
// board runs it up to now, so what happened while the application did not call is worked out
// then, stamped when it happened.

#include <algorithm>
#include <thread>

#include "buses.h"
#include "settings.h"
#include "timed_bus.h"

namespace talvero {
namespace {

class PrivateBus final : public Bus, private TimedBus::Events {
 public:
  PrivateBus(Sink &sink, const BoardClock &clock, const TimedBusSettings &s)
      : sink_(sink), clock_(clock), rules_(*this, s.alone, s.bitrate) {
    const int nodes[2] = {rules_.join(0), rules_.join(0)};  // nodes 1 and 2: the channels
    rules_.add_faults(0, s.faults, nodes);
  }

  uint64_t now_us() const override { return clock_.now_us(); }
  INT32 transmit(int from, const Frame &f, uint64_t time_us) override { return rules_.transmit(from, f, time_us); }
  bool start_cyclic(int channel, int object, const Frame &f, uint64_t first_us, uint64_t period_us,
                    USIGN32 count, bool /*aligned*/) override {
    rules_.start_cyclic(channel, object, f, first_us, period_us, count);
    return true;
  }
  void update_cyclic(int channel, int object, const Frame &f) override { rules_.update_cyclic(channel, object, f); }
  void stop_cyclic(int channel, int object) override { rules_.stop_cyclic(channel, object); }
  void replayed(int channel, const Frame &f, uint64_t due_us) override { rules_.replayed(channel, f, due_us); }
  uint64_t replay_ahead_us() const override { return kReplayAheadUs; }
  INT32 bit_timing(int channel, const BitTiming &t) override {
    rules_.bit_timing(channel, t.bitrate, t.bit_ticks());
    return 0;
  }
  INT32 controller(int channel, bool run) override {
    rules_.controller(channel, run, rules_.now_us());
    return 0;
  }
  INT32 start_state(int channel) override { return rules_.start_state(channel); }
  INT32 tx_level(int channel) override { return static_cast<INT32>(rules_.tx_level(channel)); }
  void reset_tx(int channel) override { rules_.reset_tx(channel); }
  // Everything arrives as the bus runs: a channel holds nothing of its own to ask for.
  bool bring(int channel, uint64_t now_us) override {
    if (channel == 0) rules_.run_until(now_us);
    return false;
  }
  uint64_t next_due_us() const override { return rules_.next_due_us(); }

  // What waits to be sent, on either channel, gets a second to go out, in real time, while the
  // channel still listens: a program that sends and closes the board at once (channel 1 first)
  // still has its frames on the bus and heard. The rest of the channel's is dropped with it, and
  // a message counts it.
  void close(int channel) override {
    const uint64_t base = std::max(rules_.now_us(), clock_.now_us()), begun = BoardClock::steady_us();
    for (;;) {
      const uint64_t elapsed = BoardClock::steady_us() - begun, now = base + elapsed;
      rules_.run_until(now);
      const uint64_t due = rules_.next_due_us();
      if (!rules_.waiting() || due == UINT64_MAX || elapsed >= 1000000) break;
      const uint64_t until = std::min(due, base + 1000000);
      if (until > now) std::this_thread::sleep_for(std::chrono::microseconds(until - now));
    }
    if (const size_t left = rules_.tx_level(channel))
      complain("channel " + std::to_string(channel) + ": " + std::to_string(left) +
               " frames not yet sent were dropped at the close");
    rules_.clear(channel);
  }

 private:
  void arrived(int node, const Frame &f, uint64_t time_us) override { sink_.arrived(node, f, time_us); }
  void sent(int node, const Frame &f, uint64_t time_us) override { sink_.sent(node, f, time_us); }
  void bus_state(int node, INT32 state, INT32 errors, uint64_t time_us) override {
    sink_.bus_state(node, state, errors, time_us);
  }

  Sink &sink_;
  BoardClock clock_;
  TimedBus rules_;
};

}  // namespace

std::unique_ptr<Bus> make_private_bus(Bus::Sink &sink, const BoardClock &clock, TimedBusSettings settings) {
  return std::make_unique<PrivateBus>(sink, clock, settings);
}

}  // namespace talvero
