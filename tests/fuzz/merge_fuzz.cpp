// libFuzzer harness: byte strings become event streams of both channels, played against the
// merged reader and the reference model step by step. A difference aborts with its step.

#include <cstdio>
#include <cstdlib>

#include "../merge_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 6 * 256) return -1;  // long inputs add nothing the short ones do not cover
  recording::reset();
  recording::set_logging(true);
  if (INIPC_initialize_board(nullptr) != 0) std::abort();
  const std::string diff = model::run(model::scenario_from_bytes(data, size));
  if (!diff.empty()) {
    std::fprintf(stderr, "merge differs from the model: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
