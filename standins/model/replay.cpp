/*
 * Merges the runs of all loaded traces into one time-ordered queue. Loading opens each trace,
 * settles which interface feeds which channel, then gives every run a cursor and queues its first
 * mapped frame. From then on the queue holds at most one frame per cursor: whoever pops a head
 * must advance that same cursor, or the rest of its run never plays.
 */
#include "replay.h"

#include <algorithm>

#include "talvero_standins.h"

namespace talvero {
namespace {

// Interface names in natural order: can2 before can10.
bool natural_less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
      while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
      std::string_view na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      // With leading zeros gone the longer number is the larger, so digits are compared as text
      // and no length of number can overflow.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei, j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i, ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// The two first names in natural order of all those offered, with their frames counted. A name
// not taken when first seen is never taken later, so the counts are whole.
struct FirstTwo {
  std::vector<std::pair<std::string, size_t>> kept;
  void offer(std::string_view name) {
    for (auto &[k, n] : kept)
      if (k == name) return void(++n);
    if (kept.size() == 2 && !natural_less(name, kept[1].first)) return;
    // The list stays sorted, so the last entry is the one to give up. Offered can3, can1, can0:
    // can3 is dropped and can0, can1 remain.
    if (kept.size() == 2) kept.pop_back();
    kept.emplace_back(name, 1);
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return natural_less(a.first, b.first); });
  }
};

// Enough read-ahead for speed with few runs, little memory with many.
size_t cursor_buffer(size_t runs) {
  constexpr size_t kBudget = size_t{4} << 20, kMost = size_t{64} << 10, kLeast = 256;
  // Up to 64 runs get 64 KiB each, 1000 runs get 4194 bytes, and beyond 16384 runs the floor of
  // 256 bytes holds, so the total then grows past the budget.
  return std::clamp(kBudget / std::max<size_t>(runs, 1), kLeast, kMost);
}

}  // namespace

INT32 Replay::load(const ModelSettings &settings) {
  fast_ = settings.fast;
  for (const TraceSetting &t : settings.traces)
    if (const INT32 r = load_trace(t, settings); r != 0) {
      *this = Replay{};
      // The reset also drops traces loaded before the failing one, so a failed load leaves nothing
      // to replay.
      return r;
    }
  // Runs are counted over all traces first, because each cursor's buffer size depends on the
  // total.
  size_t runs = 0;
  for (const Trace &t : traces_) runs += t.file->runs().size();
  cursors_.reserve(runs);
  for (size_t i = 0; i < traces_.size(); ++i)
    for (size_t r = 0; r < traces_[i].file->runs().size(); ++r) {
      cursors_.emplace_back(i, TraceFile::Cursor(*traces_[i].file, r, cursor_buffer(runs)));
      advance(cursors_.size() - 1);
    }
  return 0;
}

int Replay::channel_of(const Trace &t, std::string_view iface) const {
  // A trace bound to a channel ignores interface names altogether; otherwise 0 means the interface
  // is not mapped.
  if (t.channel) return t.channel;
  for (const auto &[name, channel] : t.map)
    if (name == iface) return channel;
  return 0;
}

INT32 Replay::load_trace(const TraceSetting &setting, const ModelSettings &settings) {
  Trace t{nullptr, setting.channel, settings.interface_map};
  FirstTwo first_two;
  size_t mapped[2] = {0, 0};
  std::string error;
  t.file = TraceFile::open(setting.path, error, [&](const LogLine &l) {
    if (t.channel) return;
    if (t.map.empty()) return first_two.offer(l.iface);
    if (const int ch = channel_of(t, l.iface)) ++mapped[ch - 1];
  });
  if (!t.file) {
    complain(error + " (replay stopped; no frame of it was replayed)");
    return TALVERO_E_TRACE;
  }
  const TraceFile::Counts &c = t.file->counts();
  if (t.channel) {
    mapped[t.channel - 1] = c.frames;
  } else if (t.map.empty()) {
    for (size_t i = 0; i < first_two.kept.size(); ++i) {
      t.map.emplace_back(first_two.kept[i].first, static_cast<int>(i) + 1);
      mapped[i] = first_two.kept[i].second;
    }
  }
  // Accumulated over the traces, so one without frames for a channel does not undo what an earlier
  // one feeds.
  for (int ch = 0; ch < 2; ++ch) feeds_[ch] = feeds_[ch] || mapped[ch] > 0;
  // With no map given and can0, can1 and can2 holding 10, 5 and 2 frames, the 2 of can2 are
  // reported here.
  const size_t unmapped = c.frames - mapped[0] - mapped[1];
  if (c.can_fd || c.error_frames || unmapped || c.comments)
    complain(setting.path + ": skipped " + std::to_string(c.can_fd) + " CAN FD, " +
             std::to_string(c.error_frames) + " error frames, " + std::to_string(unmapped) +
             " frames of unmapped interfaces, " + std::to_string(c.comments) +
             " comment or blank lines");
  traces_.push_back(std::move(t));
  return 0;
}

void Replay::advance(size_t cursor) {
  auto &[trace, reader] = cursors_[cursor];
  const Trace &t = traces_[trace];
  for (LogLine l; reader.next(l);) {
    if (const int ch = channel_of(t, l.iface)) {
      // Offsets count from each trace's own earliest frame, so traces recorded on different days
      // start together.
      heads_.push({l.time_us - t.file->earliest_us(), trace, reader.line(), cursor, ch, l.frame});
      return;
    }
  }
  if (!reader.error().empty()) complain(reader.error() + " (the rest of its replay is skipped)");
}

}  // namespace talvero
