/* sim_bus_flood: a legacy application that keeps the bus full from channel 1 to channel 2 at
 * 1 Mbit/s for the simulated board's benchmark (scripts/bench-sim-bus.sh), run through
 * talvero-sim: it keeps channel 1's transmit FIFO filled with one frame, sending until the FIFO
 * refuses, and reads the events waiting on channel 2, for SECONDS. Prints "frames N seconds S cpu C": the
 * frames channel 2 received, the board time from the first to the last, and the process's CPU
 * seconds.
 *   sim_bus_flood SECONDS */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include "card_can.h"

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  USIGN8 data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  param_struct p;
  long frames = 0;
  USIGN32 first = 0, last = 0;
  struct timespec start, now;
  struct rusage use;
  if (INIPC_initialize_board(NULL) != 0 || CANPC_initialize_chip(1, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_chip2(1, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) != 0 || CANPC_start_chip() != 0) {
    fprintf(stderr, "sim_bus_flood: setting up the board failed\n");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    INT32 kind;
    while (CANPC_send_data(0x123, 0, 8, data) == 0) {
    }
    /* What waits is read; only a read that finds nothing waiting may wait (with --wait), so the
     * FIFO is filled again after each event or each wait. */
    INT32 waiting = CANPC_read_rcv_fifo_level();
    do {
      if ((kind = CANPC_read_ac(&p)) != 1 || p.Can != 2) continue;
      if (frames++ == 0) first = p.Time;
      last = p.Time;
    } while (--waiting > 0);
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9 >= seconds) break;
  }
  getrusage(RUSAGE_SELF, &use);
  printf("frames %ld seconds %.6f cpu %.3f\n", frames, (double)(last - first) / 1e6,
         (double)use.ru_utime.tv_sec + (double)use.ru_utime.tv_usec / 1e6 + (double)use.ru_stime.tv_sec +
             (double)use.ru_stime.tv_usec / 1e6);
  INIPC_close_board();
  return 0;
}
