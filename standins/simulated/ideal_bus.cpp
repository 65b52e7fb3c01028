// The ideal bus: the two channels wired to each other with no bus time. What one sends, the
// other receives at the same instant, and the sender's acknowledgement comes at once.

#include "buses.h"

namespace talvero {
namespace {

class IdealBus final : public Bus {
 public:
  IdealBus(const BoardClock &clock, Sink &sink) : clock_(clock), sink_(sink) {}

  INT32 transmit(int from, const Frame &f, uint64_t time_us) override {
    sink_.sent(from, f, time_us);
    sink_.arrived(from == 1 ? 2 : 1, f, time_us);
    return 0;
  }

  void replayed(int channel, const Frame &f, uint64_t due_us) override { sink_.arrived(channel, f, due_us); }

  uint64_t now_us() const override { return clock_.now_us(); }

 private:
  BoardClock clock_;
  Sink &sink_;
};

}  // namespace

std::unique_ptr<Bus> make_ideal_bus(Bus::Sink &sink, const BoardClock &clock) {
  return std::make_unique<IdealBus>(clock, sink);
}

}  // namespace talvero
