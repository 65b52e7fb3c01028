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
// The timed bus's settings are refused on the ideal bus, which has no time to keep them in.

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
  if (ideal) {
    for (const char *name : {"TALVERO_SIM_NODES", "TALVERO_SIM_BITRATE", "TALVERO_SIM_FAULTS"})
      if (setting(name)) {
        complain(std::string(name) + " needs the timed bus (TALVERO_SIM_BUS=ideal has no bus time)");
        return TALVERO_E_ARG;
      }
    out = make_ideal_bus(sink, start);
  } else {
    out = make_timed_bus(sink, start, std::move(timed));
  }
  return 0;
}

}  // namespace

const Transport kTransport{"talvero-sim", make};

}  // namespace talvero
