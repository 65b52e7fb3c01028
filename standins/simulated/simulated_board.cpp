// The simulated board's transport and its settings, read when the first channel opens:
//   TALVERO_SIM_BUS=timed|ideal  the timed bus (default), which keeps a CAN bus's rules, or the
//                                ideal one, with no bus time at all
//   TALVERO_SIM_NODES=others|none  others (default): other nodes on the bus acknowledge every
//                                frame; none: the two channels are alone on it
//   TALVERO_SIM_BITRATE=N        the bus's bit rate, one the board's 16 MHz clock divides (10000
//                                to 1000000); default: the rate of the first channel started
//   TALVERO_SIM_FAULTS=FILE      faults on cue (faults.h)
//   TALVERO_SIM_CLOCK_START=N    the timestamp counter's value when the board's clock starts
//                                (decimal or 0x hex), e.g. 0xFFF00000 to see it wrap within seconds
//   TALVERO_SIM_BUS_NAME=NAME    both channels on the named timed bus NAME, which every program
//                                of the user that names it shares (shared_bus.cpp)
//   TALVERO_SIM_BUS1_NAME=NAME   channel 1 on NAME (before TALVERO_SIM_BUS_NAME); likewise
//   TALVERO_SIM_BUS2_NAME=NAME   channel 2. A channel that no name puts on a bus sits on one of
//                                the process's own, as both do by default.
//   TALVERO_SIM_VIRTUAL=1        the named bus runs in virtual time, which the program's clock
//                                follows (virtual_time.cpp, which the launcher loads); the
//                                launcher names a bus of the program's own for it where none is
//                                named
// The timed bus's settings are refused on the ideal bus, which has no time to keep them in; on a
// named bus, the bit rate and the nodes are the bus's, set by the first program that names it.

#include <cstdlib>
#include <cstring>

#include "buses.h"
#include "settings.h"
#include "talvero_standins.h"

namespace talvero {
namespace {

INT32 make(Bus::Sink &sink, std::unique_ptr<Bus> &out) {
  uint64_t start = 0;
  if (const char *v = setting("TALVERO_SIM_CLOCK_START"); v && (!parse_number(v, start) || start > 0xFFFFFFFFu)) {
    complain("TALVERO_SIM_CLOCK_START must be a number from 0 to 0xFFFFFFFF");
    return TALVERO_E_ARG;
  }
  const BoardClock clock(start);
  const char *kind = setting("TALVERO_SIM_BUS");
  if (kind && std::strcmp(kind, "timed") != 0 && std::strcmp(kind, "ideal") != 0) {
    complain("TALVERO_SIM_BUS must be timed or ideal");
    return TALVERO_E_ARG;
  }
  const bool ideal = kind && std::strcmp(kind, "ideal") == 0;
  TimedBusSettings timed;
  if (const char *v = setting("TALVERO_SIM_NODES")) {
    if (std::strcmp(v, "none") != 0 && std::strcmp(v, "others") != 0) {
      complain("TALVERO_SIM_NODES must be others or none");
      return TALVERO_E_ARG;
    }
    timed.alone = std::strcmp(v, "none") == 0;
    timed.alone_set = true;
  }
  if (const char *v = setting("TALVERO_SIM_BITRATE")) {
    uint64_t rate = 0;
    if (!parse_number(v, rate) || rate < 10000 || rate > 1000000 || 16000000u % rate != 0) {
      complain("TALVERO_SIM_BITRATE must be a bit rate from 10000 to 1000000 that 16 MHz divides");
      return TALVERO_E_ARG;
    }
    timed.bitrate = static_cast<uint32_t>(rate);
  }
  if (const char *v = setting("TALVERO_SIM_FAULTS"))
    if (const INT32 r = read_faults(v, timed.faults); r != 0) return r;
  // A bus name that is set names a bus, even an empty one, which the name's check refuses: it
  // never falls back to a bus of the program's own.
  const char *both = std::getenv("TALVERO_SIM_BUS_NAME");
  const char *named[2] = {std::getenv("TALVERO_SIM_BUS1_NAME"), std::getenv("TALVERO_SIM_BUS2_NAME")};
  for (const char *&n : named)
    if (!n) n = both;
  if (ideal) {
    for (const char *name : {"TALVERO_SIM_NODES", "TALVERO_SIM_BITRATE", "TALVERO_SIM_FAULTS", "TALVERO_SIM_BUS_NAME",
                             "TALVERO_SIM_BUS1_NAME", "TALVERO_SIM_BUS2_NAME", "TALVERO_SIM_VIRTUAL"})
      if (std::getenv(name)) {
        complain(std::string(name) + " needs the timed bus (TALVERO_SIM_BUS=ideal has no bus time)");
        return TALVERO_E_ARG;
      }
    out = make_ideal_bus(sink, clock);
    return 0;
  }
  timed.virtual_time = setting("TALVERO_SIM_VIRTUAL") != nullptr;
  if (timed.virtual_time) {
    // One clock a program: its time is that of one named bus.
    if (!named[0] && !named[1]) {
      complain("TALVERO_SIM_VIRTUAL needs a named bus, whose time the program follows");
      return TALVERO_E_ARG;
    }
    if (named[0] && named[1] && std::strcmp(named[0], named[1]) != 0) {
      complain("TALVERO_SIM_VIRTUAL: a program follows the time of one bus, not of two");
      return TALVERO_E_ARG;
    }
  }
  if (!named[0] && !named[1]) {
    out = make_private_bus(sink, clock, std::move(timed));
    return 0;
  }
  // Each channel on its bus: one shared bus for both when they name the same one.
  const bool same = named[0] && named[1] && std::strcmp(named[0], named[1]) == 0;
  std::unique_ptr<Bus> buses[2];
  for (int ch = 1; ch <= 2; ++ch) {
    if (ch == 2 && same) break;
    const bool on[2] = {ch == 1 || same, ch == 2 || same};
    if (named[ch - 1]) {
      if (const INT32 r = make_shared_bus(sink, clock, named[ch - 1], on, timed, buses[ch - 1]); r != 0) return r;
    } else {
      TimedBusSettings own = timed;
      std::erase_if(own.faults, [&](const Fault &f) { return f.channel != ch; });
      buses[ch - 1] = make_private_bus(sink, clock, std::move(own));
    }
  }
  out = same ? std::move(buses[0]) : make_split_bus(std::move(buses[0]), std::move(buses[1]));
  return 0;
}

}  // namespace

const Transport kTransport{"talvero-sim", make};

}  // namespace talvero
