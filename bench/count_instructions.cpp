// Runs one case N times, through the wrapper or directly, for an instruction counter:
//   count_instructions CASE wrapper|direct N
// The difference of two runs with different N, divided by the difference of N, is the
// instructions of one call, free of start-up costs.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cases.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CASE wrapper|direct N\n", argv[0]);
    return 2;
  }
  const cases::Handles h = cases::open_board();
  const long n = std::strtol(argv[3], nullptr, 10);
  const bool wrapper = std::strcmp(argv[2], "wrapper") == 0;
  for (const cases::Case &c : cases::kCases) {
    if (std::strcmp(c.name, argv[1]) != 0) continue;
    c.setup();
    auto *const call = wrapper ? c.wrapper : c.direct;
    INT32 sink = 0;
    for (long i = 0; i < n; ++i) sink ^= call(h);
    return sink == 12345 ? 1 : 0;
  }
  std::fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
