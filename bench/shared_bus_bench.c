/* shared_bus_bench: the programs of the named bus's benchmark (scripts/bench-shared-bus.sh), each
 * a legacy application run through talvero-sim at 1 Mbit/s:
 *   shared_bus_bench flood SECONDS        keeps channel 1's transmit FIFO filled with
 *                                         123#1122334455667788 for SECONDS
 *   shared_bus_bench read SECONDS         reads every event for SECONDS; prints
 *                                         "frames N seconds S lost L cpu C": channel 1's data
 *                                         frames, the board time from its first to its last,
 *                                         the frames lost, the process's CPU seconds
 *   shared_bus_bench send N PERIOD_US     sends N frames on channel 1, one every PERIOD_US
 *   shared_bus_bench late N               reads N frames on channel 1 and prints how late each
 *                                         was read against its stamp (its end of frame), by the
 *                                         board's clock: "late_us p50 P p99 P max M events N"
 *   shared_bus_bench self N PERIOD_US     sends as send does, from a thread, while the main
 *                                         thread reads them on channel 2 as late does */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "card_can.h"

static USIGN8 data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

static double since(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static int by_value(const void *a, const void *b) {
  const long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}

struct sending {
  long n, period_us;
};

static void *send_all(void *arg) {
  const struct sending *s = arg;
  long i;
  for (i = 0; i < s->n; ++i) {
    usleep((useconds_t)s->period_us);
    data[0] = (USIGN8)i;
    CANPC_send_data(0x123, 0, 8, data);
  }
  return NULL;
}

int main(int argc, char **argv) {
  const char *mode = argc > 2 ? argv[1] : "";
  param_struct p;
  struct timespec start;
  if (!strcmp(mode, "") || ((!strcmp(mode, "send") || !strcmp(mode, "self")) && argc != 4)) {
    fprintf(stderr, "usage: shared_bus_bench flood|read SECONDS | late N | send|self N PERIOD_US\n");
    return 2;
  }
  if (INIPC_initialize_board(NULL) != 0 || CANPC_initialize_chip(1, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_chip2(1, 1, 12, 3, 0) != 0 ||
      CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0) != 0 || CANPC_start_chip() != 0) {
    fprintf(stderr, "shared_bus_bench: setting up the board failed\n");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (!strcmp(mode, "flood")) {
    const double seconds = atof(argv[2]);
    while (since(&start) < seconds) {
      while (CANPC_send_data(0x123, 0, 8, data) == 0) {
      }
      usleep(1000);
    }
  } else if (!strcmp(mode, "read")) {
    const double seconds = atof(argv[2]);
    long frames = 0, lost = 0;
    USIGN32 first = 0, last = 0;
    struct rusage use;
    while (since(&start) < seconds) {
      if (CANPC_read_ac(&p) != 1 || p.Can != 1) continue;
      if (frames++ == 0) first = p.Time;
      last = p.Time;
      lost = p.RCV_fifo_lost_msg;
    }
    getrusage(RUSAGE_SELF, &use);
    printf("frames %ld seconds %.6f lost %ld cpu %.3f\n", frames, (double)(last - first) / 1e6, lost,
           (double)use.ru_utime.tv_sec + (double)use.ru_utime.tv_usec / 1e6 + (double)use.ru_stime.tv_sec +
               (double)use.ru_stime.tv_usec / 1e6);
  } else if (!strcmp(mode, "send")) {
    struct sending s = {atol(argv[2]), atol(argv[3])};
    send_all(&s);
  } else if (!strcmp(mode, "late") || !strcmp(mode, "self")) {
    const int self = !strcmp(mode, "self"), channel = self ? 2 : 1;
    struct sending s = {atol(argv[2]), self ? atol(argv[3]) : 0};
    long *late = calloc((size_t)s.n, sizeof *late), got = 0;
    pthread_t sender;
    if (!late || (self && pthread_create(&sender, NULL, send_all, &s) != 0)) return 1;
    while (got < s.n) {
      USIGN32 now;
      if (CANPC_read_ac(&p) != 1 || p.Can != channel) continue;
      CANPC_get_time(&now);
      late[got++] = (long)(now - p.Time);
    }
    if (self) pthread_join(sender, NULL);
    qsort(late, (size_t)got, sizeof *late, by_value);
    printf("late_us p50 %ld p99 %ld max %ld events %ld\n", late[got / 2], late[(got * 99) / 100], late[got - 1], got);
  } else {
    fprintf(stderr, "shared_bus_bench: no mode %s\n", mode);
    return 2;
  }
  INIPC_close_board();
  return 0;
}
