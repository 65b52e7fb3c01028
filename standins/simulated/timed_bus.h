// The timed bus's rules over any number of nodes: the channels of one or more boards and, unless
// they are alone, other nodes that send replayed traffic and acknowledge frames. Each frame takes
// its bits (frame_bits.h) at the bus's rate; when the bus falls free, the frames ready then
// contend and the lowest identifier wins; every frame needs an acknowledgement; errors move the
// nodes' counters and states (error_counters.h).
//
// It runs lazily: run_until(t) works out what happened up to t and reports it through Events,
// each stamped when it happened. Times are microseconds of whatever clock its owner keeps (a
// board's, or the machine's monotonic one for a bus that several programs share); inside they
// are ticks of the legacy board's 16 MHz clock, so that a bit of any legacy timing is a whole
// number of them.
//
// A node that is unplugged, or runs another bit rate than the bus, is cut off: it sends on a
// line of its own, where no one acknowledges (unplugged) or every attempt is an error (wrong
// rate), and receives nothing; at a wrong rate it counts a receive error for each frame on the
// bus.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "canL2.h"
#include "error_counters.h"
#include "faults.h"
#include "talvero_frame.h"
#include "tx_fifo.h"

namespace talvero {

class TimedBus {
 public:
  class Events {
   public:
    virtual void arrived(int node, const Frame &f, uint64_t time_us) = 0;
    virtual void sent(int node, const Frame &f, uint64_t time_us) = 0;
    // The node's bus state changed; `errors` are the error frame's classes, as Linux's tell them.
    virtual void bus_state(int node, INT32 state, INT32 errors, uint64_t time_us) = 0;

   protected:
    ~Events() = default;
  };

  // `alone`: no other nodes acknowledge, only the bus's own; `bitrate` 0: the bus runs at the
  // rate of the first node that starts while none runs.
  TimedBus(Events &events, bool alone, uint32_t bitrate);

  // A new node of board `board` (a number its owner picks: a board's nodes do not hear its own
  // replayed frames meant for another of them): its id, from 1. leave() takes it off the bus,
  // its frames with it; the id may be given again.
  int join(int board);
  void leave(int node);
  // The board's faults, their channels naming its nodes (channel_node[0] and [1] for channels 1
  // and 2, 0 where that channel is not on this bus): they run from the board's first start.
  void add_faults(int board, const std::vector<Fault> &faults, const int channel_node[2]);

  INT32 transmit(int node, const Frame &f, uint64_t time_us);
  // A cyclic object of the node, run by the bus in its own time as a controller's timer runs
  // it: its frames fall due at first_us and every period_us after, `count` of them (0: for
  // ever), whatever its owner is doing meanwhile. A new start of the same object replaces it;
  // new data goes with the frames that fall due after it.
  void start_cyclic(int node, int object, const Frame &f, uint64_t first_us, uint64_t period_us, uint32_t count);
  void update_cyclic(int node, int object, const Frame &f);
  void stop_cyclic(int node, int object);
  // Other nodes' recorded frame for `node`, stamped `due_us`: the stamp is its end.
  void replayed(int node, const Frame &f, uint64_t due_us);
  void bit_timing(int node, uint32_t bitrate, uint64_t bit_ticks);
  // A start at the board's time `at_us`: its faults run from that time, even where the bus has
  // already run a little past it before it heard of the start.
  void controller(int node, bool run, uint64_t at_us);
  INT32 start_state(int node) const;
  size_t tx_level(int node) const { return at(node).fifo.size(); }
  // The frame on the bus now stays there; the rest is dropped.
  void reset_tx(int node);
  // The node stops, its counters cleared and its cable in: the channel closed.
  void clear(int node);
  // Whether any node that can send still has frames in its FIFO.
  bool waiting() const;

  void run_until(uint64_t now_us);
  // When something happens next, else UINT64_MAX.
  uint64_t next_due_us() const;
  uint32_t bitrate() const { return bus_rate_; }
  // Gives the bus a rate of its own, once; nodes at another rate are cut off.
  void set_bitrate(uint32_t bitrate);
  bool fixed_rate() const { return fixed_rate_; }
  bool alone() const { return alone_; }
  // The time it has run up to.
  uint64_t now_us() const { return micros(now_); }

 private:
  struct Queued {
    Frame f;
    uint64_t ready;  // ticks
    int node = 0;    // replayed frames: the node it is for
    int object = 0;  // cyclic frames: the object it is of
  };
  struct Node {
    bool used = false, running = false, plugged = true, recovering = false;
    int board = 0;
    uint32_t rate = 0;
    uint64_t bit = 0;  // ticks a bit
    ErrorCounters ec;
    INT32 told = TALVERO_BUS_ACTIVE;
    uint64_t ready_after = 0;  // an error-passive sender's suspend transmission
    uint64_t line_free = 0;    // when cut off: its own line's next free tick
    uint64_t recovered_at = 0;
    TxFifo<Queued> fifo;
    // A cyclic frame waiting for the bus, one an object at most, as a controller's message
    // buffers hold them: they go lowest identifier first.
    std::vector<Queued> cyclic;
  };
  // The frame on the bus: from a node (its FIFO or a cyclic object) or from the other nodes
  // (node 0, a replayed frame).
  struct OnBus {
    int node;
    bool from_fifo;
    Queued q;
    uint64_t end;
    bool acknowledged;
  };
  struct Cyclic {
    int node, object;
    Frame f;
    uint64_t next, period;  // ticks
    uint32_t left;          // frames still to send, or 0: for ever
  };
  struct Scheduled {
    uint64_t at;  // ticks
    Fault f;      // its channel: the node
  };
  struct Pending {
    int board;
    Fault f;
  };
  enum class Step { None, Finish, Start, Fault, Error, Attempt, Recover, Cyclic };
  struct Next {
    uint64_t at;
    Step what;
    int node;
  };

  // Times inside are ticks from a second before the owner's time 0, so that a frame replayed
  // at its owner's first microseconds can still have started before them.
  static constexpr uint64_t kOriginUs = 1000000;
  static uint64_t ticks(uint64_t us) { return (us + kOriginUs) * 16; }
  static uint64_t micros(uint64_t t) { return t / 16 - kOriginUs; }

  Node &at(int node) { return nodes_[static_cast<size_t>(node - 1)]; }
  const Node &at(int node) const { return nodes_[static_cast<size_t>(node - 1)]; }
  int count() const { return static_cast<int>(nodes_.size()); }
  bool alive(const Node &n) const { return n.used && n.running && !n.ec.bus_off() && !n.recovering; }
  bool attached(const Node &n) const { return alive(n) && n.plugged && n.rate == bus_rate_; }
  bool cut_off(const Node &n) const { return alive(n) && !(n.plugged && n.rate == bus_rate_); }
  uint64_t ready_at(const Node &n) const;
  const Frame &first_ready(const Node &n) const;
  Next next_step() const;
  unsigned attempt_bits(const Node &n) const;
  bool start_frame(uint64_t at);
  std::optional<OnBus> winner(uint64_t at) const;
  void error_frame(uint64_t at);
  void finish();
  void attempt_alone(int node, uint64_t at);
  void recover(int node, uint64_t at);
  void fire_cyclic(uint64_t at);
  void apply_fault(uint64_t at);
  void abort(int node, uint64_t at);
  void stop(int node);
  void tell(int node, uint64_t stamp, INT32 classes);

  Events &events_;
  bool alone_, fixed_rate_ = false;
  uint32_t bus_rate_ = 0;
  uint64_t bus_bit_ = 0;
  std::vector<Node> nodes_;
  std::deque<Queued> replay_;
  std::optional<OnBus> on_bus_;
  // The time now, the time of the last step worked out (nothing starts before it: a frame that
  // waited cut off, say, goes when it is back), and when the bus is free next.
  uint64_t now_ = ticks(0), done_ = 0, bus_free_ = 0;
  std::vector<Cyclic> cyclic_;  // the nodes' cyclic objects, each with its next frame's time
  std::vector<Scheduled> faults_;  // in time order, started boards'
  std::vector<Pending> pending_;   // boards' not started yet
  uint32_t errors_left_ = 0;       // error frames of a fault still to come
};

}  // namespace talvero
