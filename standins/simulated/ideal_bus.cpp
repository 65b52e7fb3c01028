// The ideal bus: the two channels wired to each other with no bus time. What one sends, the
// other receives at the same instant, and the sender's acknowledgement comes at once.

#include <chrono>

#include "buses.h"

namespace talvero {
namespace {

class IdealBus final : public Bus {
 public:
  IdealBus(uint64_t start_us, Sink &sink)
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

std::unique_ptr<Bus> make_ideal_bus(Bus::Sink &sink, uint64_t start_us) {
  return std::make_unique<IdealBus>(start_us, sink);
}

}  // namespace talvero
