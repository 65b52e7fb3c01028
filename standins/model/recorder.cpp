/*
 * Appends received frames to a candump file, flushing after each line. The offset between wall
 * clock and board clock is taken once, when the file opens, so a later step of the system clock
 * leaves the recorded spacing alone.
 */
#include "recorder.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "candump_log.h"
#include "settings.h"
#include "talvero_standins.h"

namespace talvero {

Recorder::~Recorder() {
  if (file_) std::fclose(file_);
}

INT32 Recorder::open(const std::string &path, uint64_t board_now_us) {
  file_ = std::fopen(path.c_str(), "we");
  if (!file_) {
    complain(path + ": cannot be opened for recording: " + std::strerror(errno));
    return TALVERO_E_RECORD;
  }
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Opened at wall time 5000000 with the board at 1000000, this gives 4000000; a frame stamped
  // 1200000 is then written as 5200000.
  epoch_us_ = static_cast<uint64_t>(wall) - board_now_us;
  return 0;
}

void Recorder::write(int channel, const Frame &f, uint64_t time_us) {
  if (!file_) return;
  line_.clear();
  append_line(line_, epoch_us_ + time_us, channel == 1 ? "can0" : "can1", f);
  std::fwrite(line_.data(), 1, line_.size(), file_);
  std::fflush(file_);  // a program that never closes the board still leaves a whole trace
}

}  // namespace talvero
