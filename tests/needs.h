// A test that cannot run without a tool or a file of the machine's skips itself, and says what
// is missing; under CI=true it fails instead, so that a machine without it never passes silently.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool talvero_in_ci() {
  const char *ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

#define TALVERO_NEEDS(available, what)                                                   \
  if (!(available)) {                                                                    \
    if (talvero_in_ci()) GTEST_FAIL() << what << " is missing (CI=true: this fails)"; \
    GTEST_SKIP() << what << " is missing";                                               \
  }
