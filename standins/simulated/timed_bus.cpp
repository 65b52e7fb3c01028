#include "timed_bus.h"

#include <algorithm>

#include "frame_bits.h"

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

// Error classes, as Linux's error frames tell them.
constexpr INT32 kClassController = 0x04, kClassProtocol = 0x08, kClassAck = 0x20, kClassBusOff = 0x40;

}  // namespace

TimedBus::TimedBus(Events &events, bool alone, uint32_t bitrate) : events_(events), alone_(alone) {
  set_bitrate(bitrate);
}

void TimedBus::set_bitrate(uint32_t bitrate) {
  if (fixed_rate_ || !bitrate) return;
  bus_bit_ = 16000000u / bitrate, bus_rate_ = bitrate;
  fixed_rate_ = true;
}

int TimedBus::join(int board) {
  size_t i = 0;
  while (i < nodes_.size() && nodes_[i].used) ++i;
  if (i == nodes_.size()) nodes_.emplace_back();
  else nodes_[i] = Node{};
  nodes_[i].used = true;
  nodes_[i].board = board;
  return static_cast<int>(i) + 1;
}

void TimedBus::leave(int node) {
  stop(node);
  at(node).used = false;
  std::erase_if(pending_, [&](const Pending &p) { return p.f.channel == node; });
  std::erase_if(faults_, [&](const Scheduled &s) { return s.f.channel == node; });
  std::erase_if(replay_, [&](const Queued &q) { return q.node == node; });
}

void TimedBus::add_faults(int board, const std::vector<Fault> &faults, const int channel_node[2]) {
  for (Fault f : faults)
    if (const int node = channel_node[f.channel - 1]) {
      f.channel = node;
      pending_.push_back({board, f});
    }
}

INT32 TimedBus::transmit(int node, const Frame &f, uint64_t time_us) {
  Node &n = at(node);
  if (n.ec.bus_off() || n.recovering) return TALVERO_E_BUS;
  return n.fifo.push({f, ticks(time_us)}) ? 0 : TALVERO_E_BUS;
}

void TimedBus::start_cyclic(int node, int object, const Frame &f, uint64_t first_us, uint64_t period_us,
                            uint32_t count) {
  stop_cyclic(node, object);
  if (period_us) cyclic_.push_back({node, object, f, ticks(first_us), period_us * kTicksPerUs, count});
}

void TimedBus::update_cyclic(int node, int object, const Frame &f) {
  for (Cyclic &c : cyclic_)
    if (c.node == node && c.object == object) c.f = f;
}

void TimedBus::stop_cyclic(int node, int object) {
  std::erase_if(cyclic_, [&](const Cyclic &c) { return c.node == node && c.object == object; });
}

// The cyclic objects' frames due at `t` wait in their nodes' buffers, where they contend for the
// bus beside the transmit FIFO. A node that cannot send then (bus off, recovering) misses them;
// an object whose last frame still waits (the bus is too busy for it) has it replaced by the
// new one, so that a bus asked more than it carries keeps the periods of the frames that win.
void TimedBus::fire_cyclic(uint64_t t) {
  for (auto c = cyclic_.begin(); c != cyclic_.end();) {
    if (c->next > t) {
      ++c;
      continue;
    }
    Node &n = at(c->node);
    if (alive(n)) {
      const auto waiting = std::find_if(n.cyclic.begin(), n.cyclic.end(), [&](const Queued &q) { return q.object == c->object; });
      if (waiting != n.cyclic.end()) *waiting = {c->f, c->next, 0, c->object};
      else n.cyclic.push_back({c->f, c->next, 0, c->object});
    }
    c->next += c->period;
    if (c->left && --c->left == 0) c = cyclic_.erase(c);
    else ++c;
  }
}

// The frame is ready to start its bits before its stamp, so that on a free bus it ends at its
// stamp and the recorded spacing comes back.
void TimedBus::replayed(int node, const Frame &f, uint64_t due_us) {
  const uint64_t due = ticks(due_us), length = uint64_t{frame_bits(f)} * bus_bit_;
  replay_.push_back({f, due > length ? due - length : 0, node});
}

void TimedBus::bit_timing(int node, uint32_t bitrate, uint64_t bit_ticks) {
  Node &n = at(node);
  n.rate = bitrate;
  n.bit = bit_ticks;
}

void TimedBus::controller(int node, bool run, uint64_t at_us) {
  Node &n = at(node);
  if (!run) return stop(node);
  if (!n.bit) n.bit = 32, n.rate = 500000;  // the board's timing after opening
  n.running = true;
  // Without a rate of its own, the bus runs at the rate of the nodes running on it: the first
  // to start while none runs sets it.
  if (!fixed_rate_ && std::none_of(nodes_.begin(), nodes_.end(), [&](const Node &o) { return &o != &n && alive(o); }))
    bus_rate_ = n.rate, bus_bit_ = n.bit;
  // The board's faults run from its first start.
  for (auto p = pending_.begin(); p != pending_.end();) {
    if (p->board != n.board) {
      ++p;
      continue;
    }
    const Scheduled s{std::max(now_, std::min(now_, ticks(at_us)) + p->f.at_us * kTicksPerUs), p->f};
    faults_.insert(std::upper_bound(faults_.begin(), faults_.end(), s,
                                    [](const Scheduled &a, const Scheduled &b) { return a.at < b.at; }),
                   s);
    p = pending_.erase(p);
  }
  n.line_free = std::max(n.line_free, now_);
  if (n.ec.bus_off()) {
    n.recovering = true;
    n.recovered_at = now_ + kRecoveryBits * n.bit;
  }
  n.told = start_state(node);
}

INT32 TimedBus::start_state(int node) const {
  const Node &n = at(node);
  return n.recovering ? TALVERO_BUS_OFF : n.ec.state();
}

void TimedBus::reset_tx(int node) {
  at(node).fifo.drop(on_bus_ && on_bus_->node == node && on_bus_->from_fifo ? 1 : 0);
}

void TimedBus::clear(int node) {
  stop(node);
  Node &n = at(node);
  n.ec.clear();
  n.plugged = true;
}

bool TimedBus::waiting() const {
  return std::any_of(nodes_.begin(), nodes_.end(), [&](const Node &n) { return alive(n) && !n.fifo.empty(); });
}

void TimedBus::run_until(uint64_t now_us) {
  now_ = std::max(now_, ticks(now_us));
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
      case Step::Cyclic: fire_cyclic(next.at); break;
      case Step::None: return;
    }
  }
}

uint64_t TimedBus::next_due_us() const {
  const uint64_t t = next_step().at;
  return t == kNever ? kNever : micros(t + kTicksPerUs - 1);
}

// When the node next has a frame ready: its FIFO's head or its first due cyclic frame, which
// contend for the bus by their identifiers, as the board's controller offers both.
uint64_t TimedBus::ready_at(const Node &n) const {
  uint64_t ready = kNever;
  if (!n.fifo.empty()) ready = n.fifo.front().ready;
  for (const Queued &q : n.cyclic) ready = std::min(ready, q.ready);
  return ready == kNever ? kNever : std::max(ready, n.ready_after);
}

// The frame a cut-off node tries again and again: the one that was ready first.
const Frame &TimedBus::first_ready(const Node &n) const {
  const Queued *first = n.fifo.empty() ? nullptr : &n.fifo.front();
  for (const Queued &q : n.cyclic)
    if (!first || q.ready < first->ready) first = &q;
  return first->f;
}

TimedBus::Next TimedBus::next_step() const {
  Next next{kNever, Step::None, 0};
  auto consider = [&](uint64_t t, Step what, int n = 0) {
    if (t < next.at) next = {t, what, n};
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
  if (!faults_.empty()) consider(faults_.front().at, Step::Fault);
  for (const Cyclic &c : cyclic_) consider(c.next, Step::Cyclic);
  for (int i = 1; i <= count(); ++i) {
    const Node &n = at(i);
    if (n.used && n.recovering) consider(n.recovered_at, Step::Recover, i);
    // Cut off and unplugged, an error-passive node's attempts change nothing: not worked out.
    if (cut_off(n) && !(!n.plugged && n.ec.passive())) {
      const uint64_t ready = ready_at(n);
      if (ready != kNever)
        consider(std::max({ready, n.line_free, done_}) + attempt_bits(n) * n.bit, Step::Attempt, i);
    }
  }
  return next;
}

unsigned TimedBus::attempt_bits(const Node &n) const {
  if (n.plugged) return kWrongRateAttemptBits;
  return frame_bits(first_ready(n)) - kAfterAckSlot + kErrorFlagBits + kErrorDelimiterBits;
}

// The bus fell free with frames ready: the lowest identifier wins, bit by bit. False when
// nothing was ready after all.
bool TimedBus::start_frame(uint64_t t) {
  std::optional<OnBus> best = winner(t);
  if (!best) return false;
  OnBus &b = *best;
  const uint64_t bits = frame_bits(b.q.f);
  if (b.node == 0) {
    replay_.pop_front();  // other nodes' frames need no answer of ours
  } else {
    b.acknowledged = !alone_;
    for (int i = 1; i <= count() && !b.acknowledged; ++i) b.acknowledged = i != b.node && attached(at(i));
  }
  b.end = t + (b.acknowledged ? bits : bits - kAfterAckSlot + kErrorFlagBits + kErrorDelimiterBits) * bus_bit_;
  on_bus_ = b;
  return true;
}

// The frame that wins the bus at `t`, if any is ready, left where it waits.
std::optional<TimedBus::OnBus> TimedBus::winner(uint64_t t) const {
  std::optional<OnBus> best;
  uint64_t best_key = 0;
  auto offer = [&](int n, bool from_fifo, const Queued &q) {
    if (q.ready > t) return;
    const uint64_t key = arbitration_key(q.f);
    if (!best || key < best_key) best = OnBus{n, from_fifo, q, 0, true}, best_key = key;
  };
  for (int i = 1; i <= count(); ++i) {
    const Node &n = at(i);
    if (!attached(n) || n.ready_after > t) continue;
    if (!n.fifo.empty()) offer(i, true, n.fifo.front());
    for (const Queued &q : n.cyclic) offer(i, false, q);
  }
  if (!replay_.empty()) offer(0, false, replay_.front());
  return best;
}

// One error frame of a fault: the frame on the bus, or the one that would win it now, is
// destroyed; its sender counts a transmit error and sends it again, every other node on the
// bus a receive error. With no frame at all, every node on the bus counts one.
void TimedBus::error_frame(uint64_t t) {
  --errors_left_;
  const uint64_t stamp = micros(t);
  int sender = 0;
  if (on_bus_) {
    sender = on_bus_->node;
    if (!sender) replay_.push_front(on_bus_->q);
    on_bus_.reset();
  } else if (const std::optional<OnBus> next = winner(t)) {
    sender = next->node;
  }
  const uint64_t bit = bus_bit_ ? bus_bit_ : 32;
  bus_free_ = std::max(bus_free_, t) + kErrorFrameBits * bit;
  if (sender) {
    Node &n = at(sender);
    n.ec.transmit_error(false);
    if (n.ec.passive()) n.ready_after = bus_free_ + kSuspendBits * bit;
    tell(sender, stamp, kClassProtocol);
  }
  for (int i = 1; i <= count(); ++i) {
    if (i == sender || !attached(at(i))) continue;
    at(i).ec.receive_error();
    tell(i, stamp, kClassProtocol);
  }
}

void TimedBus::finish() {
  const OnBus b = *on_bus_;
  on_bus_.reset();
  const uint64_t stamp = micros(b.end);
  bus_free_ = b.end + kIntermissionBits * bus_bit_;
  if (b.node && !b.acknowledged) {
    Node &n = at(b.node);
    n.ec.transmit_error(/*ack_error=*/true);
    if (n.ec.passive()) n.ready_after = bus_free_ + kSuspendBits * bus_bit_;
    tell(b.node, stamp, kClassAck);
    return;
  }
  if (b.node) {
    Node &n = at(b.node);
    if (b.from_fifo) n.fifo.pop();
    else std::erase_if(n.cyclic, [&](const Queued &q) { return q.object == b.q.object; });
    n.ec.transmitted();
    n.ready_after = 0;
    events_.sent(b.node, b.q.f, stamp);
    tell(b.node, stamp, 0);
  }
  // A replayed frame reaches the node it is for and every other board's nodes, not the other
  // channel of its own board: that one has a trace of its own.
  const int replay_board = b.node ? -1 : at(b.q.node).board;
  for (int i = 1; i <= count(); ++i) {
    Node &n = at(i);
    if (i == b.node || !n.used) continue;
    if (attached(n)) {
      n.ec.received();
      if (b.node || i == b.q.node || n.board != replay_board) events_.arrived(i, b.q.f, stamp);
    } else if (alive(n) && n.plugged) {
      n.ec.receive_error();  // on the bus at another rate: the frame is noise to it
    }
    tell(i, stamp, kClassProtocol);
  }
}

// A cut-off node's attempt on its own line, ended at `t`.
void TimedBus::attempt_alone(int node, uint64_t t) {
  Node &n = at(node);
  n.ec.transmit_error(/*ack_error=*/!n.plugged);
  n.line_free = t + kIntermissionBits * n.bit + (n.ec.passive() ? kSuspendBits * n.bit : 0);
  n.ready_after = 0;
  tell(node, micros(t), n.plugged ? kClassProtocol : kClassAck);
}

void TimedBus::recover(int node, uint64_t t) {
  Node &n = at(node);
  n.recovering = false;
  n.ec.clear();
  n.line_free = t;
  tell(node, micros(t), 0);
}

void TimedBus::apply_fault(uint64_t t) {
  const Fault f = faults_.front().f;
  faults_.erase(faults_.begin());
  Node &n = at(f.channel);
  const uint64_t stamp = micros(t);
  switch (f.kind) {
    case Fault::Kind::BusOff:
      if (!n.running) break;
      abort(f.channel, t);
      n.ec.go_bus_off();
      tell(f.channel, stamp, kClassBusOff);
      break;
    case Fault::Kind::Unplug:
      abort(f.channel, t);
      n.plugged = false;
      n.line_free = t;
      break;
    case Fault::Kind::Plug:
      n.plugged = true;
      break;
    case Fault::Kind::Errors:
      // The first at once, the frame on the bus cut short; the others back to back.
      errors_left_ += f.count;
      error_frame(t);
      break;
  }
}

// The node's frame on the bus, if any, is cut short; it stays first in its queue.
void TimedBus::abort(int node, uint64_t t) {
  if (on_bus_ && on_bus_->node == node) {
    on_bus_.reset();
    bus_free_ = t;
  }
}

void TimedBus::stop(int node) {
  Node &n = at(node);
  abort(node, now_);
  n.running = false;
  n.recovering = false;
  n.fifo.drop();
  n.cyclic.clear();
  n.ready_after = 0;
  std::erase_if(cyclic_, [&](const Cyclic &c) { return c.node == node; });
}

void TimedBus::tell(int node, uint64_t stamp, INT32 classes) {
  Node &n = at(node);
  if (!n.running) return;
  const INT32 state = n.recovering ? TALVERO_BUS_OFF : n.ec.state();
  if (state == n.told) return;
  n.told = state;
  events_.bus_state(node, state, state == TALVERO_BUS_ACTIVE ? 0 : classes | kClassController, stamp);
}

}  // namespace talvero
