// What carries frames between the channels: frames in, frames out, and the clock that stamps
// them. The board's channel logic sees only this interface, so another transport (a Linux
// SocketCAN interface, say) can take the in-process bus's place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "frame.h"

namespace sim {

class Bus {
 public:
  // Called for each frame that arrives at `channel` (1 or 2), with its time on the bus.
  using Receiver = std::function<void(int channel, const Frame &, uint64_t time_us)>;

  virtual ~Bus() = default;
  virtual void attach(Receiver receiver) = 0;
  // A frame sent by channel `from` at `time_us`.
  virtual void transmit(int from, const Frame &f, uint64_t time_us) = 0;
  // Microseconds of a monotonic clock; callers truncate to the 32-bit counter themselves.
  virtual uint64_t now_us() const = 0;
};

// The two channels wired to each other in this process: what one sends, the other receives
// at the same instant. The clock starts at `start_us` when the bus is made.
class InProcessBus : public Bus {
 public:
  explicit InProcessBus(uint64_t start_us)
      : start_us_(start_us), origin_(std::chrono::steady_clock::now()) {}

  void attach(Receiver receiver) override { receiver_ = std::move(receiver); }

  void transmit(int from, const Frame &f, uint64_t time_us) override {
    if (receiver_) receiver_(from == 1 ? 2 : 1, f, time_us);
  }

  uint64_t now_us() const override {
    const auto elapsed = std::chrono::steady_clock::now() - origin_;
    return start_us_ +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }

 private:
  uint64_t start_us_;
  std::chrono::steady_clock::time_point origin_;
  Receiver receiver_;
};

}  // namespace sim
