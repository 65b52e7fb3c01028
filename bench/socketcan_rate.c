/* socketcan_rate: a legacy application that polls CANPC_read_ac as fast as it can, for the
 * SocketCAN benchmark (scripts/bench-socketcan.sh), run through talvero-can.
 *   socketcan_rate flood   counts the events of a flood until 1.5 s pass without one; prints
 *                          "received N lost M seconds S" (S from the first event to the last)
 *   socketcan_rate send N  sends N frames back to back into the board's transmit FIFO, each one
 *                          sent again after 100 us while it is refused; prints "sent N refused
 *                          R lowest L seconds S": the refusals, the lowest FIFO level read right
 *                          after one (the FIFO's thread may have moved a few frames meanwhile),
 *                          and how long until all were handed to the kernel
 *   socketcan_rate burst   prints "ready", sleeps two seconds while a burst is queued, then writes "reading"
 *                          to stderr, reads 64 events, writes "done": a tracer counts the
 *                          receive system calls between the two */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "card_can.h"

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  param_struct p;
  long received = 0, lost = 0;
  double first = 0, last = 0;
  const int burst = argc > 1 && strcmp(argv[1], "burst") == 0;
  if (INIPC_initialize_board(NULL) != 0 || CANPC_initialize_chip(2, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_chip2(2, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) != 0 || CANPC_start_chip() != 0) {
    fprintf(stderr, "socketcan_rate: setting up the board failed\n");
    return 1;
  }
  if (argc > 2 && strcmp(argv[1], "send") == 0) {
    const long n = atol(argv[2]);
    long refused = 0, lowest = 512, i;
    const double start = now();
    for (i = 0; i < n; ++i) {
      USIGN8 d[8];
      memcpy(d, &i, sizeof i < 8 ? sizeof i : 8);
      while (CANPC_send_data(0x123, 0, 8, d) != 0) {
        const long level = CANPC_read_xmt_fifo_level();
        ++refused;
        if (level < lowest) lowest = level;
        usleep(100);
      }
    }
    while (CANPC_read_xmt_fifo_level() > 0) usleep(100);
    printf("sent %ld refused %ld lowest %ld seconds %.3f\n", n, refused, refused ? lowest : 0, now() - start);
    INIPC_close_board();
    return 0;
  }
  if (burst) {
    puts("ready");
    fflush(stdout);
    sleep(2);
    (void)!write(2, "reading\n", 8);
    first = now();
    while (received < 64 && now() - first < 2)
      if (CANPC_read_ac(&p) > 0) ++received;
    (void)!write(2, "done\n", 5);
    printf("read %ld events of the burst\n", received);
    fflush(stdout);
    return received == 64 ? 0 : 1;
  }
  for (;;) {
    INT32 r = CANPC_read_ac(&p);
    double t;
    if (r > 0) {
      last = now();
      if (received++ == 0) first = last;
      if (p.RCV_fifo_lost_msg > lost) lost = p.RCV_fifo_lost_msg;
      continue;
    }
    t = now();
    if (received > 0 && t - last > 1.5) break;
    if (received == 0 && first == 0) first = -t; /* waiting for the flood */
    if (first < 0 && t + first > 30) break;
  }
  printf("received %ld lost %ld seconds %.3f\n", received, lost, received > 1 ? last - first : 0.0);
  return 0;
}
