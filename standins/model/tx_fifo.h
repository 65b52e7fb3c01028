// The board's transmit FIFO, the same on every transport: a fixed ring of a channel's frames not
// yet on the bus. Frames leave in the order they were sent; a send is refused only when the
// ring is full; its size is the level read_xmt_fifo_level reports; reset_xmt_fifo and
// reset_chip empty it.
#pragma once

#include <array>
#include <cstddef>

#include "talvero_standins.h"

namespace talvero {

template <typename T>
class TxFifo {
 public:
  static constexpr size_t kDepth = TALVERO_TX_FIFO_SIZE;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kDepth; }
  // false when full: nothing is dropped.
  bool push(const T &x) {
    if (full()) return false;
    ring_[(head_ + count_++) % kDepth] = x;
    return true;
  }
  T &front() { return ring_[head_]; }
  const T &front() const { return ring_[head_]; }
  void pop() {
    head_ = (head_ + 1) % kDepth;
    --count_;
  }
  // Drops all but the first `keep` frames; how many it dropped.
  size_t drop(size_t keep = 0) {
    const size_t dropped = count_ > keep ? count_ - keep : 0;
    count_ -= dropped;
    if (count_ == 0) head_ = 0;
    return dropped;
  }

 private:
  std::array<T, kDepth> ring_{};
  size_t head_ = 0, count_ = 0;
};

}  // namespace talvero
