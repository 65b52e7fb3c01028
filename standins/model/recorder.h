// Recording of what the channels receive, as a candump log: a sink of frames for the board.
// Each frame is written once for each channel that receives it off the bus (live or replayed),
// labelled with that channel, channel 1 as can0 and channel 2 as can1, whatever its acceptance
// filter makes of it. Replayed with the default interface order, a recording gives each
// channel the frames it received, at the same spacing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "canL2.h"
#include "talvero_frame.h"

namespace talvero {

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;
  ~Recorder();

  // Opens (truncates) the file; board_now_us is the board's clock now, to date the lines by
  // the wall clock. 0, or a failure code after a message.
  INT32 open(const std::string &path, uint64_t board_now_us);
  void write(int channel, const Frame &f, uint64_t time_us);

 private:
  std::FILE *file_ = nullptr;
  uint64_t epoch_us_ = 0;  // wall-clock time at board time 0
  std::string line_;
};

}  // namespace talvero
