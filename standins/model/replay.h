// Replay of recorded traces onto the channels: a source of frames for the board. Every trace
// is checked whole when it is loaded; frames then come in time order whatever the order of
// the lines (equal stamps in file order), each trace starting from its earliest frame when the
// replay starts.
//   Real-time pace: a frame arrives when its time has come.
//   Fast pace: frames arrive as soon as the receiving channel has room (its FIFO is at most
//   half full, so that what arrives live still finds room), and the board's clock
//   jumps to each one's stamp, so the recorded spacing is kept. Where the application has been
//   given a later time in between (a frame it sent, get_time), the rest of the replay is moved
//   later so that no replayed frame is stamped before it.
#pragma once

#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "clock.h"
#include "settings.h"
#include "trace_file.h"

namespace talvero {

class Replay {
 public:
  // Loads the traces the settings name; 0, or a failure code after a message.
  INT32 load(const ModelSettings &settings);
  bool empty() const { return heads_.empty(); }
  bool feeds(int channel) const { return feeds_[channel - 1]; }
  bool started() const { return started_; }
  bool fast() const { return fast_; }
  void start(uint64_t now) {
    started_ = true;
    base_us_ = now;
  }
  // In real-time pace, frames are handed on this long before their stamps (a bus with time
  // places them itself): 0 hands each on at its stamp.
  void set_ahead(uint64_t ahead_us) { ahead_us_ = ahead_us; }

  // When the next frame is to be handed on in real-time pace (board time), else UINT64_MAX.
  uint64_t next_due_us() const {
    if (!started_ || fast_ || heads_.empty()) return UINT64_MAX;
    const uint64_t due = base_us_ + heads_.top().offset_us;
    return due > ahead_us_ ? due - ahead_us_ : 0;
  }

  // Delivers what is due: deliver(channel, frame, time_us); room(channel) says whether the
  // channel can take a frame now (fast pace only).
  template <typename Room, typename Deliver>
  void pump(Clock &clock, Room room, Deliver deliver);

 private:
  struct Trace {
    std::unique_ptr<TraceFile> file;
    int channel;  // 0: by interface
    std::vector<std::pair<std::string, int>> map;
  };
  struct Head {
    uint64_t offset_us;  // from its trace's earliest frame
    size_t trace, line;  // the order of equal stamps
    size_t cursor;
    int channel;
    Frame frame;
    bool operator>(const Head &o) const {
      if (offset_us != o.offset_us) return offset_us > o.offset_us;
      if (trace != o.trace) return trace > o.trace;
      return line > o.line;
    }
  };
  INT32 load_trace(const TraceSetting &setting, const ModelSettings &settings);
  // Reads the cursor's next frame of a mapped interface into the queue.
  void advance(size_t cursor);
  int channel_of(const Trace &t, std::string_view iface) const;

  std::vector<Trace> traces_;
  std::vector<std::pair<size_t, TraceFile::Cursor>> cursors_;  // (trace, cursor)
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads_;
  bool feeds_[2] = {false, false};
  bool fast_ = false, started_ = false;
  uint64_t base_us_ = 0, ahead_us_ = 0;
};

template <typename Room, typename Deliver>
void Replay::pump(Clock &clock, Room room, Deliver deliver) {
  if (!started_) return;
  while (!heads_.empty()) {
    const Head h = heads_.top();
    uint64_t due = base_us_ + h.offset_us;
    if (fast_) {
      if (!room(h.channel)) return;
      if (due < clock.latest()) {
        base_us_ += clock.latest() - due;
        due = clock.latest();
      }
      clock.mark(due);
    } else if (due > clock.running() + ahead_us_) {
      return;
    } else if (!ahead_us_) {
      clock.mark(due);  // stamped now: the clock has reached it
    }
    heads_.pop();
    advance(h.cursor);
    deliver(h.channel, h.frame, due);
  }
}

}  // namespace talvero
