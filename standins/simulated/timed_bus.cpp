// The timed bus: the two channels and, unless they are alone, other nodes on one CAN bus that
// keeps the protocol's rules. Each frame takes its bits (frame_bits.h) at the bus's rate; when
// the bus falls free, the frames ready then contend and the lowest identifier wins; every frame
// needs an acknowledgement; errors move the nodes' counters and states (error_counters.h).
//
// The bus runs lazily in the board's time: each call of the board runs it up to now, so what
// happened while the application did not call is worked out then, stamped when it happened.
// Times inside are ticks of the board's 16 MHz clock (a bit of any legacy timing is a whole
// number of them); stamps are microseconds, truncated.
//
// Nodes: each channel, and the other nodes that send the replayed traffic (in real-time pace)
// and acknowledge frames. A channel that is unplugged, or runs another bit rate than the bus,
// is cut off: it sends on a line of its own, where no one acknowledges (unplugged) or every
// attempt is an error (wrong rate), and receives nothing; at a wrong rate it counts a receive
// error for each frame on the bus.

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "buses.h"
#include "error_counters.h"
#include "frame_bits.h"
#include "settings.h"
#include "tx_fifo.h"

namespace talvero {
namespace {

constexpr uint64_t kTicksPerUs = 16;
constexpr uint64_t kNever = UINT64_MAX;
constexpr unsigned kErrorFlagBits = 6, kErrorDelimiterBits = 8, kSuspendBits = 8;
constexpr unsigned kErrorFrameBits = kErrorFlagBits + kErrorDelimiterBits + kIntermissionBits;
// A frame that meets an ACK error ends at its ACK slot: the error flag takes the ACK delimiter's
// place. So it lasts its bits without the ACK delimiter and end of frame, then the error frame.
constexpr unsigned kAfterAckSlot = 8;
// An attempt at another bit rate than the bus's: the other nodes flag an error within its first
// bits: start of frame, then the error flag and its delimiter.
constexpr unsigned kWrongRateAttemptBits = 1 + kErrorFlagBits + kErrorDelimiterBits;
constexpr unsigned kRecoveryBits = 128 * 11;  // leaving bus off
constexpr size_t kCyclicQueue = 64;           // cyclic frames waiting for the bus, per channel

// Error classes, as Linux's error frames tell them.
constexpr INT32 kClassController = 0x04, kClassProtocol = 0x08, kClassAck = 0x20, kClassBusOff = 0x40;

struct Queued {
  Frame f;
  uint64_t ready;  // ticks
  int channel = 0; // replayed frames: the channel it is for
};

class TimedBus final : public Bus {
 public:
  TimedBus(Sink &sink, uint64_t start_us, TimedBusSettings s)
      : sink_(sink), start_us_(start_us), origin_(std::chrono::steady_clock::now()), alone_(s.alone),
        faults_(std::move(s.faults)) {
    if (s.bitrate) bus_bit_ = 16000000u / s.bitrate, bus_rate_ = s.bitrate;
  }

  uint64_t now_us() const override {
    const auto elapsed = std::chrono::steady_clock::now() - origin_;
    return start_us_ + static_cast<uint64_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }

  INT32 transmit(int from, const Frame &f, uint64_t time_us) override {
    Node &n = node(from);
    if (n.ec.bus_off() || n.recovering) return TALVERO_E_BUS;
    return n.fifo.push({f, time_us * kTicksPerUs}) ? 0 : TALVERO_E_BUS;
  }

  INT32 transmit_cyclic(int from, const Frame &f, uint64_t due_us) override {
    Node &n = node(from);
    if (n.ec.bus_off() || n.recovering) return TALVERO_E_BUS;
    if (n.cyclic.size() == kCyclicQueue) n.cyclic.pop_front();  // the oldest has waited longest
    n.cyclic.push_back({f, due_us * kTicksPerUs});
    return 0;
  }

  // A recorded stamp is the frame's reception, its end: the frame is ready to start its bits
  // before it, so that on a free bus it ends at its stamp and the recorded spacing comes back.
  bool carries_replay() const override { return true; }
  void replayed(int channel, const Frame &f, uint64_t due_us) override {
    const uint64_t due = due_us * kTicksPerUs, length = uint64_t{frame_bits(f)} * bus_bit_;
    replay_.push_back({f, due > length ? due - length : 0, channel});
  }

  INT32 bit_timing(int channel, const BitTiming &t) override {
    Node &n = node(channel);
    n.rate = t.bitrate;
    n.bit = uint64_t{t.presc} * (1 + t.tseg1 + t.tseg2);
    return 0;
  }

  INT32 controller(int channel, bool run) override {
    Node &n = node(channel);
    if (run) {
      if (!n.bit) n.bit = 32, n.rate = 500000;  // the board's timing after opening
      n.running = true;
      if (!bus_rate_) bus_rate_ = n.rate, bus_bit_ = n.bit;
      if (faults_base_ == kNever) faults_base_ = now_;
      n.line_free = std::max(n.line_free, now_);
      if (n.ec.bus_off()) {
        n.recovering = true;
        n.recovered_at = now_ + kRecoveryBits * n.bit;
      }
      n.told = start_state(channel);
    } else {
      stop(channel);
    }
    return 0;
  }

  INT32 start_state(int channel) override {
    const Node &n = node(channel);
    return n.recovering ? TALVERO_BUS_OFF : n.ec.state();
  }

  // What waits to be sent, on either channel, gets a second to go out, in real time, while the
  // channel still listens: a program that sends and closes the board at once (channel 1 first)
  // still has its frames on the bus and heard. The rest of the channel's is dropped with it, and
  // a message counts it.
  void close(int channel) override {
    const uint64_t base_us = now_ / kTicksPerUs;
    const auto begun = std::chrono::steady_clock::now();
    for (;;) {
      const uint64_t elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                         std::chrono::steady_clock::now() - begun)
                                                         .count());
      run_until(base_us + elapsed);
      const uint64_t due = next_due_us();
      const bool waiting = (alive(nodes_[0]) && !nodes_[0].fifo.empty()) || (alive(nodes_[1]) && !nodes_[1].fifo.empty());
      if (!waiting || due == kNever || elapsed >= 1000000) break;
      const uint64_t wait = due > base_us + elapsed ? due - base_us - elapsed : 0;
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(wait, 1000000 - elapsed)));
    }
    if (const size_t left = node(channel).fifo.size())
      complain("channel " + std::to_string(channel) + ": " + std::to_string(left) +
               " frames not yet sent were dropped at the close");
    stop(channel);
    Node &n = node(channel);
    n.ec.clear();
    n.plugged = true;
  }

  INT32 tx_level(int channel) override { return static_cast<INT32>(node(channel).fifo.size()); }

  // The frame on the bus now stays there; the rest is dropped.
  void reset_tx(int channel) override {
    node(channel).fifo.drop(on_bus_ && on_bus_->node == channel && on_bus_->from_fifo ? 1 : 0);
  }

  void run_until(uint64_t now_us) override {
    now_ = std::max(now_, now_us * kTicksPerUs);
    for (;;) {
      const Next next = next_step();
      if (next.at > now_) return;
      done_ = next.at;
      switch (next.what) {
        case Step::Finish: finish(); break;
        case Step::Start:
          if (!start_frame(next.at)) return;
          break;
        case Step::Fault: apply_fault(next.at); break;
        case Step::Error: error_frame(next.at); break;
        case Step::Attempt: attempt_alone(next.node, next.at); break;
        case Step::Recover: recover(next.node, next.at); break;
        case Step::None: return;
      }
    }
  }

  uint64_t next_due_us() const override {
    const uint64_t at = next_step().at;
    return at == kNever ? kNever : (at + kTicksPerUs - 1) / kTicksPerUs;
  }

 private:
  struct Node {
    bool running = false, plugged = true, recovering = false;
    uint32_t rate = 0;
    uint64_t bit = 0;          // ticks a bit
    ErrorCounters ec;
    INT32 told = TALVERO_BUS_ACTIVE;
    uint64_t ready_after = 0;  // an error-passive sender's suspend transmission
    uint64_t line_free = 0;    // when cut off: its own line's next free tick
    uint64_t recovered_at = 0;
    TxFifo<Queued> fifo;
    std::deque<Queued> cyclic;
  };
  // The frame on the bus: from a channel (its FIFO or a cyclic object) or from the other nodes
  // (node 0, a replayed frame).
  struct OnBus {
    int node;
    bool from_fifo;
    Queued q;
    uint64_t end;
    bool acknowledged;
  };
  enum class Step { None, Finish, Start, Fault, Error, Attempt, Recover };
  struct Next {
    uint64_t at = kNever;
    Step what = Step::None;
    int node = 0;
  };

  Node &node(int channel) { return nodes_[channel - 1]; }
  const Node &node(int channel) const { return nodes_[channel - 1]; }
  bool alive(const Node &n) const { return n.running && !n.ec.bus_off() && !n.recovering; }
  // On the bus and at its rate: it sends there, receives and acknowledges.
  bool attached(const Node &n) const { return alive(n) && n.plugged && n.rate == bus_rate_; }
  bool cut_off(const Node &n) const { return alive(n) && !(n.plugged && n.rate == bus_rate_); }

  // When the node next has a frame ready: its FIFO's head or its first due cyclic frame, which
  // contend for the bus by their identifiers, as the board's controller offers both.
  uint64_t ready_at(const Node &n) const {
    uint64_t ready = kNever;
    if (!n.fifo.empty()) ready = n.fifo.front().ready;
    if (!n.cyclic.empty()) ready = std::min(ready, n.cyclic.front().ready);
    return ready == kNever ? kNever : std::max(ready, n.ready_after);
  }
  // The frame a cut-off node tries again and again: the one that was ready first.
  const Frame &first_ready(const Node &n) const {
    if (n.fifo.empty()) return n.cyclic.front().f;
    if (n.cyclic.empty()) return n.fifo.front().f;
    return n.cyclic.front().ready < n.fifo.front().ready ? n.cyclic.front().f : n.fifo.front().f;
  }

  Next next_step() const {
    Next next;
    auto consider = [&](uint64_t at, Step what, int n = 0) {
      if (at < next.at) next = {at, what, n};
    };
    if (on_bus_) {
      consider(on_bus_->end, Step::Finish);
    } else if (errors_left_) {
      // The next error frame of a fault, as soon as the bus is free: it destroys the frame that
      // would start then, before that frame can start.
      consider(std::max(bus_free_, done_), Step::Error);
    } else {
      uint64_t ready = replay_.empty() ? kNever : replay_.front().ready;
      for (const Node &n : nodes_)
        if (attached(n)) ready = std::min(ready, ready_at(n));
      if (ready != kNever) consider(std::max({ready, bus_free_, done_}), Step::Start);
    }
    if (fault_ < faults_.size() && faults_base_ != kNever)
      consider(faults_base_ + faults_[fault_].at_us * kTicksPerUs, Step::Fault);
    for (int i = 0; i < 2; ++i) {
      const Node &n = nodes_[i];
      if (n.recovering) consider(n.recovered_at, Step::Recover, i + 1);
      // Cut off and unplugged, an error-passive node's attempts change nothing: not worked out.
      if (cut_off(n) && !(!n.plugged && n.ec.passive())) {
        const uint64_t ready = ready_at(n);
        if (ready != kNever)
          consider(std::max({ready, n.line_free, done_}) + attempt_bits(n) * n.bit, Step::Attempt, i + 1);
      }
    }
    return next;
  }

  unsigned attempt_bits(const Node &n) const {
    if (n.plugged) return kWrongRateAttemptBits;
    return frame_bits(first_ready(n)) - kAfterAckSlot + kErrorFlagBits + kErrorDelimiterBits;
  }

  // The bus fell free with frames ready: the lowest identifier wins, bit by bit. False when
  // nothing was ready after all.
  bool start_frame(uint64_t at) {
    std::optional<OnBus> best = winner(at);
    if (!best) return false;
    OnBus &b = *best;
    const uint64_t bits = frame_bits(b.q.f);
    if (b.node == 0) {
      replay_.pop_front();  // other nodes' frames need no answer of ours
    } else {
      b.acknowledged = !alone_ || attached(node(3 - b.node));
    }
    b.end = at + (b.acknowledged ? bits : bits - kAfterAckSlot + kErrorFlagBits + kErrorDelimiterBits) * bus_bit_;
    on_bus_ = b;
    return true;
  }

  // The frame that wins the bus at `at`, if any is ready, left where it waits.
  std::optional<OnBus> winner(uint64_t at) const {
    std::optional<OnBus> best;
    uint64_t best_key = 0;
    auto offer = [&](int n, bool from_fifo, const Queued &q) {
      if (q.ready > at) return;
      const uint64_t key = arbitration_key(q.f);
      if (!best || key < best_key) best = OnBus{n, from_fifo, q, 0, true}, best_key = key;
    };
    for (int i = 0; i < 2; ++i) {
      const Node &n = nodes_[i];
      if (!attached(n) || n.ready_after > at) continue;
      if (!n.fifo.empty()) offer(i + 1, true, n.fifo.front());
      if (!n.cyclic.empty()) offer(i + 1, false, n.cyclic.front());
    }
    if (!replay_.empty()) offer(0, false, replay_.front());
    return best;
  }

  // One error frame of a fault: the frame on the bus, or the one that would win it now, is
  // destroyed; its sender counts a transmit error and sends it again, every other node on the
  // bus a receive error. With no frame at all, every node on the bus counts one.
  void error_frame(uint64_t at) {
    --errors_left_;
    const uint64_t stamp = at / kTicksPerUs;
    int sender = 0;
    if (on_bus_) {
      sender = on_bus_->node;
      if (!sender) replay_.push_front(on_bus_->q);
      on_bus_.reset();
    } else if (const std::optional<OnBus> next = winner(at)) {
      sender = next->node;
    }
    const uint64_t bit = bus_bit_ ? bus_bit_ : 32;
    bus_free_ = std::max(bus_free_, at) + kErrorFrameBits * bit;
    if (sender) {
      Node &n = node(sender);
      n.ec.transmit_error(false);
      if (n.ec.passive()) n.ready_after = bus_free_ + kSuspendBits * bit;
      tell(sender, stamp, kClassProtocol);
    }
    for (int ch = 1; ch <= 2; ++ch) {
      Node &each = node(ch);
      if (ch == sender || !attached(each)) continue;
      each.ec.receive_error();
      tell(ch, stamp, kClassProtocol);
    }
  }

  void finish() {
    const OnBus b = *on_bus_;
    on_bus_.reset();
    const uint64_t stamp = b.end / kTicksPerUs;
    bus_free_ = b.end + kIntermissionBits * bus_bit_;
    if (b.node && !b.acknowledged) {
      Node &n = node(b.node);
      n.ec.transmit_error(/*ack_error=*/true);
      if (n.ec.passive()) n.ready_after = bus_free_ + kSuspendBits * bus_bit_;
      tell(b.node, stamp, kClassAck);
      return;
    }
    if (b.node) {
      Node &n = node(b.node);
      if (b.from_fifo) n.fifo.pop();
      else n.cyclic.pop_front();
      n.ec.transmitted();
      n.ready_after = 0;
      sink_.sent(b.node, b.q.f, stamp);
      tell(b.node, stamp, 0);
    }
    for (int ch = 1; ch <= 2; ++ch) {
      if (ch == b.node) continue;
      Node &n = node(ch);
      if (attached(n)) {
        n.ec.received();
        if (b.node || b.q.channel == ch) sink_.arrived(ch, b.q.f, stamp);
      } else if (alive(n) && n.plugged) {
        n.ec.receive_error();  // on the bus at another rate: the frame is noise to it
      }
      tell(ch, stamp, kClassProtocol);
    }
  }

  // A cut-off node's attempt on its own line, ended at `at`.
  void attempt_alone(int channel, uint64_t at) {
    Node &n = node(channel);
    n.ec.transmit_error(/*ack_error=*/!n.plugged);
    n.line_free = at + kIntermissionBits * n.bit + (n.ec.passive() ? kSuspendBits * n.bit : 0);
    n.ready_after = 0;
    tell(channel, at / kTicksPerUs, n.plugged ? kClassProtocol : kClassAck);
  }

  void recover(int channel, uint64_t at) {
    Node &n = node(channel);
    n.recovering = false;
    n.ec.clear();
    n.line_free = at;
    tell(channel, at / kTicksPerUs, 0);
  }

  void apply_fault(uint64_t at) {
    const Fault f = faults_[fault_++];
    Node &n = node(f.channel);
    const uint64_t stamp = at / kTicksPerUs;
    switch (f.kind) {
      case Fault::Kind::BusOff:
        if (!n.running) break;
        abort(f.channel, at);
        n.ec.go_bus_off();
        tell(f.channel, stamp, kClassBusOff);
        break;
      case Fault::Kind::Unplug:
        abort(f.channel, at);
        n.plugged = false;
        n.line_free = at;
        break;
      case Fault::Kind::Plug:
        n.plugged = true;
        break;
      case Fault::Kind::Errors:
        // The first at once, the frame on the bus cut short; the others back to back.
        errors_left_ += f.count;
        error_frame(at);
        break;
    }
  }

  // The node's frame on the bus, if any, is cut short; it stays first in its queue.
  void abort(int channel, uint64_t at) {
    if (on_bus_ && on_bus_->node == channel) {
      on_bus_.reset();
      bus_free_ = at;
    }
  }

  void stop(int channel) {
    Node &n = node(channel);
    abort(channel, now_);
    n.running = false;
    n.recovering = false;
    n.fifo.drop();
    n.cyclic.clear();
    n.ready_after = 0;
  }

  void tell(int channel, uint64_t stamp, INT32 classes) {
    Node &n = node(channel);
    if (!n.running) return;
    const INT32 state = n.recovering ? TALVERO_BUS_OFF : n.ec.state();
    if (state == n.told) return;
    n.told = state;
    sink_.bus_state(channel, state, state == TALVERO_BUS_ACTIVE ? 0 : classes | kClassController, stamp);
  }

  Sink &sink_;
  uint64_t start_us_;
  std::chrono::steady_clock::time_point origin_;
  bool alone_;
  uint32_t bus_rate_ = 0;
  uint64_t bus_bit_ = 0;
  Node nodes_[2];
  std::deque<Queued> replay_;
  std::optional<OnBus> on_bus_;
  // The board's time now, the time of the last step worked out (nothing starts before it: a
  // frame that waited cut off, say, goes when it is back), and when the bus is free next.
  uint64_t now_ = 0, done_ = 0, bus_free_ = 0;
  std::vector<Fault> faults_;
  size_t fault_ = 0;
  uint64_t faults_base_ = kNever;
  uint32_t errors_left_ = 0;  // error frames of a fault still to come
};

}  // namespace

std::unique_ptr<Bus> make_timed_bus(Bus::Sink &sink, uint64_t start_us, TimedBusSettings settings) {
  return std::make_unique<TimedBus>(sink, start_us, std::move(settings));
}

}  // namespace talvero
