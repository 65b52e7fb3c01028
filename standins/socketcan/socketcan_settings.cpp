/*
 * Builds the settings in one pass over defaults, stopping at the first value that fails its check,
 * with a message and TALVERO_E_ARG.
 */
#include "socketcan_settings.h"

#include <cstring>

#include "candump_log.h"
#include "settings.h"
#include "talvero_standins.h"

namespace talvero::socketcan {

INT32 Settings::from_environment(Settings &out) {
  // Starting from the defaults discards whatever the caller had in `out`; a failure further down
  // leaves it partly filled.
  out = Settings{};
  for (int ch = 0; ch < 2; ++ch) {
    const char *name = ch == 0 ? "TALVERO_CAN1" : "TALVERO_CAN2";
    if (const char *v = setting(name)) out.interfaces[ch] = v;
    // Runs on the default name too, so an unset variable can still fail here.
    if (const char *why = check_interface(out.interfaces[ch])) {
      complain(std::string(name) + ": \"" + out.interfaces[ch] + "\": " + why);
      return TALVERO_E_ARG;
    }
  }
  if (const char *v = setting("TALVERO_CAN_BITTIMING")) {
    if (std::strcmp(v, "keep") != 0 && std::strcmp(v, "apply") != 0) {
      complain("TALVERO_CAN_BITTIMING must be keep or apply");
      return TALVERO_E_ARG;
    }
    out.apply_bit_timing = std::strcmp(v, "apply") == 0;
  }
  if (const char *v = setting("TALVERO_CAN_RCVBUF")) {
    uint64_t bytes = 0;
    // An explicit 0 is refused, so only leaving this unset gives the system's default; the upper
    // bound keeps the 32-bit cast lossless.
    if (!parse_number(v, bytes) || bytes < 1024 || bytes > 1073741823) {
      complain("TALVERO_CAN_RCVBUF must be a number of bytes from 1024 to 1073741823");
      return TALVERO_E_ARG;
    }
    out.receive_buffer = static_cast<uint32_t>(bytes);
  }
  return 0;
}

}  // namespace talvero::socketcan
