// The simulated board's transport: the two channels wired to each other in this process.
// What one sends, the other receives at the same instant, and the sender's acknowledgement
// comes at once. Its clock is the steady clock, started when the bus is made (at the first
// open) at the value of its one setting:
//   TALVERO_SIM_CLOCK_START=N  the timestamp counter's value when the board's clock starts
//                              (decimal or 0x hex), e.g. 0xFFF00000 to see it wrap within seconds

#include <chrono>

#include "bus.h"
#include "settings.h"
#include "talvero_standins.h"

namespace talvero {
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

INT32 make(Bus::Sink &sink, std::unique_ptr<Bus> &out) {
  uint64_t start = 0;
  if (const char *v = setting("TALVERO_SIM_CLOCK_START"); v && (!parse_number(v, start) || start > 0xFFFFFFFFu)) {
    complain("TALVERO_SIM_CLOCK_START must be a number from 0 to 0xFFFFFFFF");
    return TALVERO_E_ARG;
  }
  out = std::make_unique<InProcessBus>(start, sink);
  return 0;
}

}  // namespace

const Transport kTransport{"talvero-sim", make};

}  // namespace talvero
