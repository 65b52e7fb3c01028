/* What the legacy applications share besides the bit timing: the name of a bus state, as our
 * channel libraries report it (talvero_standins.h), and the seconds since a start on the
 * monotonic clock, and a number of seconds read from an argument. Plain C99. */
#ifndef TALVERO_APPS_APP_SHARED_H
#define TALVERO_APPS_APP_SHARED_H

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "BaseTypes.h"
#include "talvero_standins.h"

static const char *state_name(INT32 state) {
  switch (state) {
    case TALVERO_BUS_ACTIVE: return "error active";
    case TALVERO_BUS_WARNING: return "warning";
    case TALVERO_BUS_PASSIVE: return "error passive";
    case TALVERO_BUS_OFF: return "bus off";
    default: return "unknown";
  }
}

static double seconds_since(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Seconds above 0 and at most `most`, fractions too ("3.5"): 0 when text is not such. */
static int parse_seconds(const char *text, double most, double *out) {
  char *end;
  errno = 0;
  *out = strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && *out > 0 && *out <= most;
}

#endif /* TALVERO_APPS_APP_SHARED_H */
