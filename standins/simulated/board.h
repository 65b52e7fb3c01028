// The simulated board: two channels on one bus, their controllers, receive FIFOs and objects,
// trace replay onto the bus and recording of it. One lock guards it all.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus.h"
#include "canL2.h"
#include "candump.h"
#include "talvero_sim.h"

namespace sim {

struct Event {
  INT32 kind;
  PARAM_STRUCT record;
};

struct Object {
  Frame frame;        // identifier, and the data sent or last received
  bool transmit;      // else a receive object
  bool auto_remote;   // a transmit object answers remote frames of its identifier
  bool fresh = false; // received since last read
  USIGN32 time = 0;   // of the last reception
  uint64_t period_us = 0, next_us = 0;
  USIGN32 cycles_left = 0;  // of a cyclic transmission; 0 with a period runs for ever
};

struct Channel {
  enum class State { Reset, Initialised, Started };
  int number = 0;
  bool open = false;
  CANL2_HANDLE handle = 0;
  State state = State::Reset;
  USIGN32 code_std = 0, mask_std = 0, code_xtd = 0, mask_xtd = 0;  // mask bit 1: must match
  bool fifo = false, dyn_obj = false, error_frames = false, tx_ack = false;
  std::deque<Event> rx;
  INT32 lost = 0;         // frames dropped on a full FIFO since the counter was reset
  bool overrun = false;   // the next event reports the loss
  std::vector<Object> objects;

  // A channel as it is right after opening: controller reset, nothing set, no objects.
  static Channel opened(int number, CANL2_HANDLE handle);

  bool accepts(const Frame &f) const;
  void reset_controller();
};

class Board {
 public:
  Board();
  ~Board();

  INT32 open(CANL2_HANDLE *handle, const char *name);
  INT32 close(CANL2_HANDLE handle);

  // Runs op(board, channel) on the open channel named by `handle`, under the board's lock,
  // after the replayed and cyclic frames that are due have been delivered.
  template <typename Op>
  INT32 with(CANL2_HANDLE handle, Op op) {
    std::lock_guard<std::mutex> lock(m_);
    pump();
    Channel *c = find(handle);
    if (!c) return TALVERO_SIM_E_HANDLE;
    return op(*this, *c);
  }

  // Under the lock, for the operations.
  // Sends at `time_us`, or now when it is 0.
  INT32 send(Channel &from, const Frame &f, uint64_t time_us = 0);
  void queue_event(Channel &c, INT32 kind, const Frame &f, USIGN32 time, INT32 bus_state);
  uint64_t now_us() const { return bus_->now_us(); }
  USIGN32 now() const { return static_cast<USIGN32>(now_us()); }  // the 32-bit counter
  void started(Channel &c);

 private:
  struct Replayed {
    uint64_t offset_us;  // from the start of its trace
    int channel;
    Frame frame;
  };

  Channel *find(CANL2_HANDLE handle);
  INT32 load_settings();
  INT32 load_replay(const std::string &path, int channel, const std::string &map);
  void receive(int channel, const Frame &f, uint64_t time_us);
  void record(int channel, const Frame &f, uint64_t time_us);
  void pump();

  std::mutex m_;
  std::unique_ptr<Bus> bus_;
  Channel channels_[2];
  uint32_t generation_ = 0;
  bool loaded_ = false;
  bool fast_ = false;
  std::vector<Replayed> replay_;
  size_t replay_next_ = 0;
  bool replay_started_ = false;
  uint64_t replay_base_us_ = 0;
  std::FILE *record_ = nullptr;
  uint64_t record_epoch_us_ = 0;  // wall-clock time at clock value 0, for the recording
};

Board &board();

}  // namespace sim
