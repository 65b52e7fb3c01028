#include "trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvero {

LineReader::LineReader(int fd, off_t offset, off_t end, size_t buffer)
    : fd_(fd), file_pos_(offset), end_(end), buf_(buffer) {}

// Moves what is left to the front and reads more after it; grows the buffer to hold one
// whole line of the longest length allowed.
bool LineReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, filled_ - begin_);
    filled_ -= begin_;
    begin_ = 0;
  }
  if (filled_ == buf_.size()) buf_.resize(std::max(buf_.size() * 2, kMaxLine + 2));
  const size_t want = std::min(buf_.size() - filled_, static_cast<size_t>(end_ - file_pos_));
  if (want == 0) return eof_ = true, false;
  ssize_t got;
  do got = ::pread(fd_, buf_.data() + filled_, want, file_pos_);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    error_ = std::string("read error: ") + std::strerror(errno);
    return false;
  }
  if (got == 0) return eof_ = true, false;  // the file shrank since it was checked
  filled_ += static_cast<size_t>(got);
  file_pos_ += got;
  return true;
}

bool LineReader::next(std::string_view &line) {
  if (!error_.empty()) return false;
  for (size_t scanned = begin_;;) {
    const void *nl = std::memchr(buf_.data() + scanned, '\n', filled_ - scanned);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - buf_.data()) : filled_;
    if (end - begin_ > kMaxLine) {
      error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
      return false;
    }
    if (nl || (eof_ && end > begin_)) {
      line = std::string_view(buf_.data() + begin_, end - begin_);
      line_offset_ = file_pos_ - static_cast<off_t>(filled_ - begin_);
      begin_ = nl ? end + 1 : end;
      return true;
    }
    if (eof_) return false;
    scanned = filled_ - begin_;  // after fill() moves the line to the front
    if (!fill()) {
      if (!error_.empty()) return false;
      scanned = 0;  // at the end: the rest is the last line, without its '\n'
    }
  }
}

TraceFile::~TraceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TraceFile::where(size_t line, const std::string &what) const {
  return path_ + ":" + std::to_string(line) + ": " + what;
}

int open_regular_file(const std::string &path, const char *what, off_t &size, std::string &error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": cannot be read: " + (S_ISDIR(st.st_mode) ? std::string("a directory, not ") + what
                                                                 : std::string("not a regular file"));
    ::close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

TraceFile::Cursor::Cursor(const TraceFile &file, size_t run, size_t buffer)
    : file_(file),
      reader_(file.fd_, file.runs_[run].offset,
              run + 1 < file.runs_.size() ? file.runs_[run + 1].offset : file.size_, buffer),
      line_(file.runs_[run].line - 1) {}

bool TraceFile::Cursor::next(LogLine &out) {
  std::string_view text;
  while (reader_.next(text)) {
    ++line_;
    const ParsedLine p = parse_line(text);
    if (p.kind == ParsedLine::kFrame) {
      out = p.line;
      return true;
    }
    if (p.kind == ParsedLine::kMalformed) {
      error_ = file_.where(line_, std::string(p.error) + " (the file changed since it was checked)");
      return false;
    }
  }
  if (!reader_.error().empty()) error_ = file_.where(line_ + 1, reader_.error());
  return false;
}

}  // namespace talvero
