/* latency_legacy: a legacy application for the latency benchmark (scripts/bench-latency.sh),
 * polling CANPC_read_ac, run through talvero-can or talvero-sim:
 *   latency_legacy respond [SLEEP_US]   answers each ping (123#) on channel 1 with 124# and the
 *                                       same bytes; after a read that finds nothing it sleeps
 *                                       SLEEP_US (default: polls again at once)
 *   latency_legacy late N               reads N events (a replay in real-time pace) and prints
 *                                       how late each was read against its stamp, by the
 *                                       board's clock: "late_us p50 P p99 P events N cpu_ms C" */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "card_can.h"

static int by_value(const void *a, const void *b) {
  const long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}

static double cpu_ms(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

int main(int argc, char **argv) {
  param_struct p;
  const int late = argc == 3 && strcmp(argv[1], "late") == 0;
  if (!late && !(argc >= 2 && strcmp(argv[1], "respond") == 0)) {
    fprintf(stderr, "usage: latency_legacy respond [SLEEP_US] | late N\n");
    return 2;
  }
  if (INIPC_initialize_board(NULL) != 0 || CANPC_initialize_chip(2, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_chip2(2, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) != 0 || CANPC_start_chip() != 0) {
    fprintf(stderr, "latency_legacy: setting up the board failed\n");
    return 1;
  }
  if (late) {
    const long n = atol(argv[2]);
    long *lateness = calloc((size_t)n, sizeof *lateness), got = 0;
    if (!lateness) return 1;
    while (got < n) {
      USIGN32 now;
      if (CANPC_read_ac(&p) == 0) continue;
      CANPC_get_time(&now);
      lateness[got++] = (long)(now - p.Time);
    }
    qsort(lateness, (size_t)got, sizeof *lateness, by_value);
    printf("late_us p50 %ld p99 %ld events %ld cpu_ms %.0f\n", lateness[got / 2], lateness[(got * 99) / 100], got, cpu_ms());
  } else {
    const long pause = argc > 2 ? atol(argv[2]) : 0;
    for (;;) {
      const INT32 r = CANPC_read_ac(&p);
      if (r == 1 && p.Can == 1 && p.Ident == 0x123) {
        CANPC_send_data(0x124, 0, p.DataLength, p.RCV_data);
      } else if (r == 0 && pause > 0) {
        usleep((useconds_t)pause);
      }
    }
  }
  INIPC_close_board();
  return 0;
}
