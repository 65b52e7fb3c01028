/*
 * Runs a two-channel CAN board in memory, fed by an in-process bus, replayed traces and cyclic
 * objects. The first open with a known name loads the settings; once a channel is started, send
 * puts its frames on the bus, and the bus hands arriving frames to receive. There they pass the
 * acceptance filter, update matching objects and, in FIFO mode, become events in the channel's
 * queue. pump adds whatever replay and cyclic sending have made due. Channels, replay position and
 * recording file are shared state: open and close take the lock themselves, while the helpers
 * expect it to be held.
 */
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

namespace sim {
namespace {

// High bits tag the handle; then a generation, so a handle of a closed channel is refused.
constexpr CANL2_HANDLE kHandleTag = 0x7A1E000000000000ull;

// An empty variable counts as unset, so callers need only test for null.
const char *setting(const char *name) {
  const char *v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void complain(const std::string &what) { std::fprintf(stderr, "talvero-sim: %s\n", what.c_str()); }

// errno is cleared first because strtoull sets it on overflow but never resets it. The end pointer
// rejects text without digits and trailing characters such as "12x". Base 0 reads 0x as
// hexadecimal and a leading 0 as octal, so "010" is 8. The output is written even on failure.
bool parse_number(const char *text, uint64_t &out) {
  char *end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

// The clock's start, read once at load; a bad value fails every open.
bool clock_start(uint64_t &start) {
  start = 0;
  const char *v = setting("TALVERO_SIM_CLOCK_START");
  return !v || (parse_number(v, start) && start <= 0xFFFFFFFFu);
}

}  // namespace

Channel Channel::opened(int number, CANL2_HANDLE handle) {
  Channel c;
  c.number = number;
  c.open = true;
  c.handle = handle;
  return c;
}

// A mask bit of 1 means that identifier bit must equal the code; 0 means it is ignored. With code
// 0x120 and mask 0x7F0, 0x125 differs only in ignored bits and passes, while 0x130 differs in bit
// 4 and is refused. A mask of 0 accepts every identifier.
bool Channel::accepts(const Frame &f) const {
  return f.ext ? ((f.id ^ code_xtd) & mask_xtd) == 0 : ((f.id ^ code_std) & mask_std) == 0;
}

// Keeps the objects, filter and mode switches, unlike CANL2_reinitialize, which replaces the whole
// channel. A period of 0 is what pump takes as stopped, so cyclic sending ends here.
void Channel::reset_controller() {
  state = State::Reset;
  rx.clear();
  lost = 0;
  overrun = false;
  for (Object &o : objects) o.period_us = 0;
}

Board::Board() {
  uint64_t start;
  const bool ok = clock_start(start);
  // A constructor has no failure code to return, so a bad start value becomes 0 here and
  // load_settings reports it when a channel is opened.
  bus_ = std::make_unique<InProcessBus>(ok ? start : 0);
  bus_->attach([this](int ch, const Frame &f, uint64_t t) { receive(ch, f, t); });
  for (int i = 0; i < 2; ++i) channels_[i].number = i + 1;
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The offset that turns bus time into wall time for the recording. If the wall clock reads
  // 1000000 when the bus reads 400, the offset is 999600, and a frame at bus time 500 is recorded
  // at 1000100.
  record_epoch_us_ = static_cast<uint64_t>(wall) - bus_->now_us();
}

Board::~Board() {
  if (record_) std::fclose(record_);
}

Board &board() {
  static Board b;
  return b;
}

// A closed channel keeps its old handle value, so the open test is needed to refuse it.
Channel *Board::find(CANL2_HANDLE handle) {
  for (Channel &c : channels_)
    if (c.open && c.handle == handle) return &c;
  return nullptr;
}

// ---- Settings, replay and recording -------------------------------------------------------

INT32 Board::load_settings() {
  uint64_t start;
  if (!clock_start(start)) {
    complain("TALVERO_SIM_CLOCK_START must be a number from 0 to 0xFFFFFFFF");
    return TALVERO_SIM_E_ARG;
  }
  const char *pace = setting("TALVERO_SIM_PACE");
  if (pace && std::strcmp(pace, "fast") != 0 && std::strcmp(pace, "realtime") != 0) {
    complain("TALVERO_SIM_PACE must be realtime or fast");
    return TALVERO_SIM_E_ARG;
  }
  fast_ = pace && std::strcmp(pace, "fast") == 0;
  // A failed open can be followed by another that loads the settings again, so frames from the
  // earlier attempt must go first.
  replay_.clear();
  const char *map = setting("TALVERO_SIM_MAP");
  INT32 r = 0;
  if (const char *f = setting("TALVERO_SIM_REPLAY")) r = load_replay(f, 0, map ? map : "");
  if (const char *f = setting("TALVERO_SIM_REPLAY1"); f && r == 0) r = load_replay(f, 1, "");
  if (const char *f = setting("TALVERO_SIM_REPLAY2"); f && r == 0) r = load_replay(f, 2, "");
  if (r != 0) {
    replay_.clear();
    return r;
  }
  // One timeline: every trace starts when replay starts; equal offsets keep trace order.
  std::stable_sort(replay_.begin(), replay_.end(),
                   [](const Replayed &a, const Replayed &b) { return a.offset_us < b.offset_us; });
  // Opened last because "w" empties an existing file: a bad setting or trace found above leaves an
  // old recording intact.
  if (const char *f = setting("TALVERO_SIM_RECORD")) {
    record_ = std::fopen(f, "w");
    if (!record_) {
      complain(std::string(f) + ": cannot be opened for recording");
      return TALVERO_SIM_E_RECORD;
    }
  }
  return 0;
}

// channel 0: map the trace's interfaces by `map` ("can0=1,can1=2"), else in order of first
// appearance.
INT32 Board::load_replay(const std::string &path, int channel, const std::string &map) {
  Trace trace;
  std::string error;
  if (!read_trace(path, trace, error)) {
    complain(error + " (replay stopped; no frame of it was replayed)");
    return TALVERO_SIM_E_TRACE;
  }
  std::map<std::string, int> channel_of;
  // For "can0=1,can1=2" the first comma is at 6, giving "can0=1", and the next item starts at 7.
  // With no further comma, min picks the string's length, 13, and the loop ends at 14.
  for (size_t at = 0; at < map.size();) {
    const size_t comma = std::min(map.find(',', at), map.size());
    const std::string item = map.substr(at, comma - at);
    const size_t eq = item.find('=');
    // The whole text after the sign is compared, so "can0=12" is refused and the single digit
    // converted below can only be 1 or 2.
    if (eq == std::string::npos || (item.substr(eq + 1) != "1" && item.substr(eq + 1) != "2")) {
      complain("TALVERO_SIM_MAP: \"" + item + "\" is not INTERFACE=1 or INTERFACE=2");
      return TALVERO_SIM_E_ARG;
    }
    channel_of[item.substr(0, eq)] = item[eq + 1] - '0';
    at = comma + 1;
  }
  size_t skipped = 0;
  int next_free = 1;
  for (const LogLine &l : trace.frames) {
    int ch = channel;
    if (ch == 0) {
      auto it = channel_of.find(l.iface);
      // Interfaces are assigned automatically only without a map. Frames from can3, can1 and can2,
      // in that order, put can3 on channel 1 and can1 on channel 2, and can2 is skipped.
      if (it == channel_of.end() && map.empty() && next_free <= 2)
        it = channel_of.emplace(l.iface, next_free++).first;
      if (it == channel_of.end()) {
        ++skipped;
        continue;
      }
      ch = it->second;
    }
    // Offsets count from the trace's first frame, even when that frame's interface is skipped, so
    // the spacing stays as recorded.
    replay_.push_back({l.time_us - trace.frames.front().time_us, ch, l.frame});
  }
  if (trace.can_fd || trace.error_frames || skipped)
    complain(path + ": skipped " + std::to_string(trace.can_fd) + " CAN FD, " +
             std::to_string(trace.error_frames) + " error frames, " + std::to_string(skipped) +
             " frames of unmapped interfaces");
  return 0;
}

void Board::record(int channel, const Frame &f, uint64_t time_us) {
  if (!record_) return;
  const std::string line = format_line(record_epoch_us_ + time_us, channel == 1 ? "can0" : "can1", f);
  std::fprintf(record_, "%s\n", line.c_str());
  std::fflush(record_);  // a program that never closes the board still leaves a whole trace
}

// Delivers what is due: replayed frames (all of them in fast pace, as long as the receiving
// FIFO has room) and cyclic transmissions.
void Board::pump() {
  const uint64_t now = bus_->now_us();
  while (replay_started_ && replay_next_ < replay_.size()) {
    const Replayed &r = replay_[replay_next_];
    const uint64_t due = replay_base_us_ + r.offset_us;
    Channel &c = channels_[r.channel - 1];
    // Fast pace ignores the clock and stops only at a full FIFO; real-time pace stops at the first
    // frame not yet due. Either way the whole timeline waits, including later frames for the other
    // channel, which keeps the order.
    if (fast_ ? c.rx.size() >= TALVERO_SIM_RX_FIFO_SIZE : due > now) break;
    ++replay_next_;
    record(r.channel, r.frame, due);
    receive(r.channel, r.frame, due);
  }
  for (Channel &c : channels_) {
    if (!c.open || c.state != Channel::State::Started) continue;
    for (Object &o : c.objects) {
      // Catches up on every period missed since the last call. With a period of 10000, next_us at
      // 50000 and now at 75000, it sends at 50000, 60000 and 70000 and leaves next_us at 80000.
      while (o.period_us && o.next_us <= now) {
        send(c, o.frame, o.next_us);  // stamped on schedule, as a board's timer fires
        o.next_us += o.period_us;
        // A count of 0 means no limit and is never decremented. A count of 1 drops to 0 after this
        // send and stops the object.
        if (o.cycles_left && --o.cycles_left == 0) o.period_us = 0;
      }
    }
  }
}

// The replay starts once every channel it feeds is started, so that none misses its start.
void Board::started(Channel &c) {
  // Only channels that have frames in the replay are waited for, so a trace for channel 1 alone
  // starts with channel 1. Once begun, the replay is not restarted by a later start.
  if (!replay_started_ && !replay_.empty()) {
    bool all = true;
    for (const Replayed &r : replay_)
      all = all && channels_[r.channel - 1].state == Channel::State::Started;
    if (all) {
      replay_started_ = true;
      replay_base_us_ = bus_->now_us();
    }
  }
  if (c.error_frames) queue_event(c, TALVERO_SIM_EV_BUS_STATE, Frame{}, now(), TALVERO_SIM_BUS_ACTIVE);
}

// ---- Opening and closing -------------------------------------------------------------------

INT32 Board::open(CANL2_HANDLE *handle, const char *name) {
  if (!handle || !name) return TALVERO_SIM_E_ARG;
  std::lock_guard<std::mutex> lock(m_);
  const int number = std::strcmp(name, "Talvero1") == 0 ? 1 : std::strcmp(name, "Talvero2") == 0 ? 2 : 0;
  if (number == 0) return TALVERO_SIM_E_NAME;
  Channel &c = channels_[number - 1];
  if (c.open) return TALVERO_SIM_E_OPEN;
  // Marked as loaded only on success, so after a failure the channel stays closed and the next
  // open tries again.
  if (!loaded_) {
    if (const INT32 r = load_settings(); r != 0) return r;
    loaded_ = true;
  }
  // The generation is shared by both channels and grows with each open, so reopening never brings
  // back the old handle. The first open of Talvero1 gives 0x7A1E000000000101.
  c = Channel::opened(number, kHandleTag | (CANL2_HANDLE{++generation_} << 8) |
                                  static_cast<CANL2_HANDLE>(number));
  *handle = c.handle;
  return 0;
}

INT32 Board::close(CANL2_HANDLE handle) {
  std::lock_guard<std::mutex> lock(m_);
  Channel *c = find(handle);
  if (!c) return TALVERO_SIM_E_HANDLE;
  c->open = false;
  c->reset_controller();
  return 0;
}

// ---- Frames on the bus ---------------------------------------------------------------------

INT32 Board::send(Channel &from, const Frame &f, uint64_t time_us) {
  if (from.state != Channel::State::Started) return TALVERO_SIM_E_STATE;
  if (f.len > 8) return TALVERO_SIM_E_LENGTH;
  if (!valid_ident(f.id, f.ext)) return TALVERO_SIM_E_IDENT;
  // A time of 0 means now; pump passes the scheduled time instead.
  const uint64_t t = time_us ? time_us : bus_->now_us();
  record(from.number, f, t);
  // Queued before the frame is handed to the bus, so the acknowledgement stands ahead of any event
  // that the transmission itself brings in.
  if (from.tx_ack) queue_event(from, TALVERO_SIM_EV_TX_ACK, f, static_cast<USIGN32>(t), 0);
  bus_->transmit(from.number, f, t);
  return 0;
}

// A frame arriving at a channel: only a started channel hears it, through its acceptance
// filter. It updates the objects of its identifier and, in FIFO mode, becomes an event.
void Board::receive(int channel, const Frame &f, uint64_t time_us) {
  Channel &c = channels_[channel - 1];
  if (!c.open || c.state != Channel::State::Started || !c.accepts(f)) return;
  // Event times keep the low 32 bits of the microsecond clock, so they wrap after about 71.6
  // minutes.
  const auto t = static_cast<USIGN32>(time_us);
  bool known = false;
  for (Object &o : c.objects) {
    if (o.frame.id != f.id || o.frame.ext != f.ext) continue;
    // A transmit object with this identifier counts as known too, so no dynamic receive object is
    // added beside it.
    known = true;
    if (!o.transmit && !f.rtr) {
      o.frame = f;
      o.fresh = true;
      o.time = t;
    } else if (o.transmit && o.auto_remote && f.rtr) {
      send(c, o.frame);
    }
  }
  // Added after the loop, because growing the container while iterating over it could invalidate
  // the iteration.
  if (!known && c.dyn_obj && !f.rtr && c.objects.size() < TALVERO_SIM_OBJECTS)
    c.objects.push_back(Object{f, false, false, true, t});
  if (c.fifo) queue_event(c, f.rtr ? TALVERO_SIM_EV_REMOTE : TALVERO_SIM_EV_DATA, f, t, 0);
}

// When the FIFO is full the new event is dropped and the queued ones stay. The count and the
// overrun mark reach the program with the next event that CANL2_read_ac delivers. Acknowledgements
// and bus-state events take up room and can be lost just as frames can.
void Board::queue_event(Channel &c, INT32 kind, const Frame &f, USIGN32 time, INT32 bus_state) {
  if (c.rx.size() >= TALVERO_SIM_RX_FIFO_SIZE) {
    ++c.lost;
    c.overrun = true;
    return;
  }
  Event e{kind | (f.ext ? TALVERO_SIM_EV_EXTENDED : 0), PARAM_STRUCT{}};
  e.record.Ident = f.id;
  e.record.DataLength = f.len;
  std::memcpy(e.record.RCV_data, f.data, sizeof f.data);
  e.record.Bus_state = bus_state;
  e.record.Can = static_cast<uint64_t>(c.number);
  e.record.Time = time;
  c.rx.push_back(e);
}

}  // namespace sim
