// A reference model of the merged reader, written as plainly as possible, and a runner that
// plays one scenario against the real library (through the recording double) step by step.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "card_can.h"
#include "recording.h"

namespace model {

// One answer of a channel's CANL2_read_ac: result 0 is an empty poll.
struct Entry {
  INT32 result;
  USIGN32 time;
  USIGN32 ident;
};

struct Scenario {
  std::vector<Entry> stream[2];
};

inline PARAM_STRUCT record_of(const Entry &e) {
  PARAM_STRUCT p{};
  p.Ident = e.ident;
  p.DataLength = static_cast<INT32>(e.ident & 7);
  p.RecOverrun_flag = static_cast<INT32>(e.ident ^ 0x5A5A);
  p.RCV_fifo_lost_msg = e.result;
  for (USIGN32 i = 0; i < 8; ++i) p.RCV_data[i] = static_cast<USIGN8>(e.ident >> i);
  p.AckOverrun_flag = static_cast<INT32>(e.time);
  p.XMT_ack_fifo_lost_acks = 1;
  p.XMT_rmt_fifo_lost_remotes = 2;
  p.Bus_state = 3;
  p.Error_state = static_cast<INT32>(e.ident * 3);
  p.Can = ~0ull;
  p.Time = e.time;
  return p;
}

// What one call of the reader does: which channels it reads, and what it delivers.
struct Step {
  bool read[2] = {false, false};
  std::optional<Entry> delivered;
  int can = 0;
};

class Model {
 public:
  explicit Model(const Scenario &s) {
    for (int c = 0; c < 2; ++c) queue_[c].assign(s.stream[c].begin(), s.stream[c].end());
  }

  Step step() {
    Step s;
    for (int c = 0; c < 2; ++c) {
      if (slot_[c]) continue;
      s.read[c] = true;
      if (queue_[c].empty()) continue;
      const Entry e = queue_[c].front();
      queue_[c].pop_front();
      if (e.result != 0) slot_[c] = e;
    }
    int pick = -1;
    if (slot_[0] && slot_[1]) {
      // Channel 2 goes first only when channel 1's stamp is later, counting forward from
      // channel 2's stamp by less than half the counter's range.
      const uint64_t forward = (uint64_t{slot_[0]->time} + 0x100000000ull - slot_[1]->time) %
                               0x100000000ull;
      pick = (forward > 0 && forward < 0x80000000ull) ? 1 : 0;
    } else if (slot_[0]) {
      pick = 0;
    } else if (slot_[1]) {
      pick = 1;
    }
    if (pick >= 0) {
      s.delivered = slot_[pick];
      s.can = pick + 1;
      slot_[pick].reset();
    }
    return s;
  }

  bool done() const {
    return queue_[0].empty() && queue_[1].empty() && !slot_[0] && !slot_[1];
  }

 private:
  std::deque<Entry> queue_[2];
  std::optional<Entry> slot_[2];
};

// Plays `s` against the library: returns "" when every step matches the model, else what
// differed first. Expects an open board and empty look-ahead slots; leaves them empty.
inline std::string run(const Scenario &s) {
  for (int c = 0; c < 2; ++c)
    for (const Entry &e : s.stream[c]) recording::queue_event(c + 1, e.result, record_of(e));
  Model m(s);
  for (int n = 0;; ++n) {
    const bool last = m.done();  // one more call after the model is drained must report 0
    recording::clear_calls();
    param_struct got;
    std::memset(&got, 0xC3, sizeof got);
    const param_struct untouched = got;
    const INT32 r = CANPC_read_ac(&got);
    const Step want = m.step();
    std::ostringstream why;
    why << "step " << n << ": ";
    const auto log = recording::calls();
    std::vector<int> reads;
    for (const auto &c : log)
      if (c.op == "read_ac") reads.push_back(c.channel);
    std::vector<int> want_reads;
    for (int c = 0; c < 2; ++c)
      if (want.read[c]) want_reads.push_back(c + 1);
    if (reads != want_reads) return why.str() + "channels read differ";
    if (!want.delivered) {
      if (r != 0) return why.str() + "result " + std::to_string(r) + " where nothing was due";
      if (std::memcmp(&got, &untouched, sizeof got) != 0) return why.str() + "record written on 0";
    } else {
      const PARAM_STRUCT rec = record_of(*want.delivered);
      if (r != want.delivered->result)
        return why.str() + "result " + std::to_string(r) + ", model " +
               std::to_string(want.delivered->result);
      if (got.Can != want.can)
        return why.str() + "channel " + std::to_string(got.Can) + ", model " +
               std::to_string(want.can);
      if (got.Time != rec.Time || std::memcmp(&got, &rec, offsetof(param_struct, Can)) != 0)
        return why.str() + "record differs";
    }
    if (last) return "";
  }
}

// Seeded scenarios: bursts, gaps, equal stamps, stamps near and across the 32-bit wrap,
// failure codes and empty polls.
inline Scenario random_scenario(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return static_cast<uint32_t>(rng() % n); };
  const USIGN32 bases[] = {0, 1000, 0x7FFFFF00u, 0xFFFFFF00u, 0xFFFFFFF0u,
                           static_cast<USIGN32>(rng())};
  const USIGN32 base = bases[pick(6)];
  Scenario s;
  USIGN32 ident = static_cast<USIGN32>(seed << 8);
  for (int c = 0; c < 2; ++c) {
    USIGN32 t = base + pick(64);
    const uint32_t n = pick(40);
    for (uint32_t i = 0; i < n; ++i) {
      switch (pick(8)) {
        case 0: break;                            // equal stamp
        case 1: t += 100000 + pick(0x40000000u); break;  // a long gap
        case 2: t = static_cast<USIGN32>(rng()); break;  // anything at all
        default: t += pick(20); break;            // a burst
      }
      const uint32_t kind = pick(10);
      const INT32 result = kind == 0 ? 0 : kind == 1 ? -static_cast<INT32>(1 + pick(100))
                                                     : static_cast<INT32>(1 + pick(7));
      s.stream[c].push_back({result, t, ++ident});
    }
  }
  return s;
}

// A scenario from raw bytes, for the fuzzer: 6 bytes an entry (channel and kind, stamp step,
// result), stamps starting near the wrap.
inline Scenario scenario_from_bytes(const uint8_t *data, size_t size) {
  Scenario s;
  USIGN32 t[2] = {0xFFFFFF00u, 0xFFFFFF00u};
  USIGN32 ident = 0;
  for (size_t i = 0; i + 6 <= size; i += 6) {
    const int c = data[i] & 1;
    USIGN32 step;
    std::memcpy(&step, data + i + 1, 4);
    if (data[i] & 2) step &= 0xFF;  // mostly small steps
    t[c] = data[i] & 4 ? step : t[c] + step;
    const INT32 result = static_cast<int8_t>(data[i + 5]);
    s.stream[c].push_back({result, t[c], ++ident});
  }
  return s;
}

}  // namespace model
