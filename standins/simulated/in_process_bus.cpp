// The simulated board's transport: the two channels wired to each other in this process.
// What one sends, the other receives at the same instant, and the sender's acknowledgement
// comes at once. The clock starts at the setting's value when the bus is made.

#include <chrono>

#include "bus.h"

namespace sim {
namespace {

class InProcessBus final : public Bus {
 public:
  InProcessBus(uint64_t start_us, Sink &sink)
      : start_us_(start_us), origin_(std::chrono::steady_clock::now()), sink_(sink) {}

  INT32 transmit(int from, const Frame &f, uint64_t time_us) override {
    sink_.sent(from, f, time_us);
    sink_.arrived(from == 1 ? 2 : 1, f, time_us);
    return 0;
  }

  uint64_t now_us() const override {
    const auto elapsed = std::chrono::steady_clock::now() - origin_;
    return start_us_ + static_cast<uint64_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }

 private:
  uint64_t start_us_;
  std::chrono::steady_clock::time_point origin_;
  Sink &sink_;
};

}  // namespace

const char *library_name() { return "talvero-sim"; }

INT32 make_bus(const Settings &settings, Bus::Sink &sink, std::unique_ptr<Bus> &out) {
  out = std::make_unique<InProcessBus>(settings.clock_start, sink);
  return 0;
}

}  // namespace sim
