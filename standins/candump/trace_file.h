// A trace file read as a stream, never held whole: a first pass checks every line and notes
// where time steps back; replay then reads each stretch of rising time (a run) with its own
// cursor, and merges them. Memory grows with the number of runs, not of frames. Faults are
// returned to the caller as "FILE:LINE: reason", never printed here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "candump_log.h"

namespace talvero {

// Lines of one file from `offset` up to `end`, through a buffer of its own. A line longer than
// kMaxLine and a read error end the lines, with error() saying which.
class LineReader {
 public:
  LineReader(int fd, off_t offset, off_t end, size_t buffer);
  bool next(std::string_view &line);
  off_t line_offset() const { return line_offset_; }
  const std::string &error() const { return error_; }

 private:
  bool fill();
  int fd_;
  off_t file_pos_, end_, line_offset_ = 0;
  std::vector<char> buf_;
  size_t begin_ = 0, filled_ = 0;
  bool eof_ = false;
  std::string error_;
};

// Opens `path` to read if it is a regular file: a directory, a device (/dev/zero) or a pipe is
// refused before reading, and opening never waits for a pipe's writer. Its descriptor and
// `size`, or -1 with `error` "PATH: cannot be read: why" (`what`: what it should have been, "a
// trace file").
int open_regular_file(const std::string &path, const char *what, off_t &size, std::string &error);

class TraceFile {
 public:
  struct Counts {
    size_t frames = 0, comments = 0, can_fd = 0, error_frames = 0;
    size_t blank = 0;  // of the comments, the empty or blank lines
  };
  struct Run {
    off_t offset;       // of its first line
    size_t line;        // the number of its first line
    uint64_t first_us;  // its first frame's time
  };
  // One run's frames in order.
  class Cursor {
   public:
    Cursor(const TraceFile &file, size_t run, size_t buffer);
    // The next frame of the run; false at its end or on a fault, which error() then tells
    // (the file changed since it was checked, or could not be read).
    bool next(LogLine &out);
    size_t line() const { return line_; }
    const std::string &error() const { return error_; }

   private:
    const TraceFile &file_;
    LineReader reader_;
    size_t line_;
    std::string error_;
  };

  ~TraceFile();
  TraceFile(const TraceFile &) = delete;
  TraceFile &operator=(const TraceFile &) = delete;

  // Opens and checks the whole file, calling seen(line) for every frame; on failure returns
  // null and `error` is "FILE:LINE: reason" or "FILE: reason". A file that holds text but not
  // one frame line (another format, candump's output without -L, binary data) is refused;
  // an empty one, or one of blank lines only, is a trace of no frames.
  template <typename Seen>
  static std::unique_ptr<TraceFile> open(const std::string &path, std::string &error, Seen seen);

  const std::string &path() const { return path_; }
  const std::vector<Run> &runs() const { return runs_; }
  const Counts &counts() const { return counts_; }
  uint64_t earliest_us() const { return earliest_us_; }

 private:
  explicit TraceFile(std::string path) : path_(std::move(path)) {}
  std::string where(size_t line, const std::string &what) const;

  std::string path_;
  int fd_ = -1;
  off_t size_ = 0;
  std::vector<Run> runs_;
  Counts counts_;
  uint64_t earliest_us_ = UINT64_MAX;
};

template <typename Seen>
std::unique_ptr<TraceFile> TraceFile::open(const std::string &path, std::string &error, Seen seen) {
  std::unique_ptr<TraceFile> t(new TraceFile(path));
  if ((t->fd_ = open_regular_file(path, "a trace file", t->size_, error)) < 0) return nullptr;
  LineReader reader(t->fd_, 0, t->size_, 1 << 16);
  std::string_view text;
  size_t number = 0;
  uint64_t last = 0;
  for (; reader.next(text);) {
    ++number;
    const ParsedLine p = parse_line(text);
    switch (p.kind) {
      case ParsedLine::kFrame:
        if (t->runs_.empty() || p.line.time_us < last)
          t->runs_.push_back({reader.line_offset(), number, p.line.time_us});
        last = p.line.time_us;
        if (p.line.time_us < t->earliest_us_) t->earliest_us_ = p.line.time_us;
        ++t->counts_.frames;
        seen(p.line);
        break;
      case ParsedLine::kComment:
        ++t->counts_.comments;
        if (text.find_first_not_of(" \t\r") == std::string_view::npos) ++t->counts_.blank;
        break;
      case ParsedLine::kCanFd: ++t->counts_.can_fd; break;
      case ParsedLine::kErrorFrame: ++t->counts_.error_frames; break;
      case ParsedLine::kMalformed: error = t->where(number, p.error); return nullptr;
    }
  }
  if (!reader.error().empty()) {
    error = t->where(number + 1, reader.error());
    return nullptr;
  }
  const Counts &c = t->counts_;
  if (c.frames + c.can_fd + c.error_frames == 0 && c.comments > c.blank) {
    error = path + ": no frame line in its " + std::to_string(number) +
            " lines: not a candump log? A frame line reads \"(1700000000.000100) can0 123#DEADBEEF\", "
            "as candump -L writes it";
    return nullptr;
  }
  return t;
}

}  // namespace talvero
