/* talvero-monitor: opens the board, sets both channels to one bit rate, starts them, and prints the
 * merged event stream in candump's log format, the channel as the interface name (ch1, ch2),
 * one line per event, until a count or a time is reached or it is interrupted.
 * Written against the legacy interface only, as a legacy application is. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bit_timing.h"
#include "candump_frame.h"
#include "card_can.h"
#include "talvero_standins.h"

static volatile sig_atomic_t interrupted = 0;
static void on_signal(int sig) {
  (void)sig;
  interrupted = 1;
}

static void usage(FILE *out) {
  fprintf(out,
          "usage: talvero-monitor [--bitrate BPS] [--count N] [--time SECONDS]\n"
          "  Prints the events of both channels, merged in time order, as candump log lines.\n"
          "  --bitrate BPS   " TALVERO_APPS_BITRATES " (default 500000)\n"
          "  --count N       stop after N events\n"
          "  --time SECONDS  stop after this long\n");
}

static int number(const char *text, long min, long max, long *out) {
  char *end;
  errno = 0;
  *out = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *out >= min && *out <= max;
}

static double seconds_since(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* The event's frame in candump's syntax, or NULL for an event that is not a frame. */
static const char *frame_text(INT32 kind, const param_struct *p, char *out) {
  talvero_frame f;
  const INT32 base = kind & ~TALVERO_EV_EXTENDED;
  if (kind <= 0 || (kind & ~(TALVERO_EV_EXTENDED | 0xFF)) != 0 ||
      (base != TALVERO_EV_DATA && base != TALVERO_EV_REMOTE && base != TALVERO_EV_TX_ACK))
    return NULL;
  memset(&f, 0, sizeof f);
  f.id = p->Ident;
  f.ext = (kind & TALVERO_EV_EXTENDED) != 0;
  f.rtr = base == TALVERO_EV_REMOTE;
  f.len = (unsigned char)(p->DataLength < 0 ? 0 : p->DataLength > 8 ? 8 : p->DataLength);
  memcpy(f.data, p->RCV_data, sizeof f.data);
  talvero_format_frame(&f, out);
  return out;
}

static void print_event(INT32 kind, const param_struct *p, unsigned long long time_us) {
  char line[TALVERO_TIME_TEXT + TALVERO_FRAME_TEXT + 16];
  size_t n = talvero_format_time(time_us, line);
  line[n++] = ' ';
  line[n++] = 'c';
  line[n++] = 'h';
  line[n++] = (char)(p->Can == 1 ? '1' : p->Can == 2 ? '2' : '?');
  line[n++] = ' ';
  if (frame_text(kind, p, line + n)) {
    n += strlen(line + n);
    if ((kind & ~TALVERO_EV_EXTENDED) == TALVERO_EV_TX_ACK) line[n++] = ' ', line[n++] = 'T';
    fwrite(line, 1, n, stdout);
    if (p->RecOverrun_flag) printf("  # overrun, %d lost", (int)p->RCV_fifo_lost_msg);
  } else {
    fwrite(line, 1, n, stdout);
    if (kind == TALVERO_EV_BUS_STATE)
      printf("# bus state %d, error state %d", (int)p->Bus_state, (int)p->Error_state);
    else
      printf("# event %d", (int)kind); /* a result this monitor does not know, as a number */
  }
  putchar('\n');
}

int main(int argc, char **argv) {
  long bitrate = 500000, count = -1, limit = -1;
  bit_timing timing;
  INT32 r;
  int i;
  unsigned long long high = 0; /* the counter's wraps, so the printed time keeps rising */
  USIGN32 last = 0;
  long seen = 0;
  struct timespec start;
  param_struct event;

  i = 1;
  while (i < argc) {
    const char *arg = argv[i];
    long *target = NULL;
    long min = 0, max = 0;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(arg, "--bitrate") == 0) target = &bitrate, min = 10000, max = 1000000;
    else if (strcmp(arg, "--count") == 0) target = &count, min = 1, max = 2147483647L;
    else if (strcmp(arg, "--time") == 0) target = &limit, min = 1, max = 86400L * 365;
    if (!target) {
      fprintf(stderr, "talvero-monitor: unknown argument '%s'\n", arg);
      usage(stderr);
      return 2;
    }
    if (i + 1 >= argc || !number(argv[i + 1], min, max, target)) {
      fprintf(stderr, "talvero-monitor: %s needs a number from %ld to %ld\n", arg, min, max);
      return 2;
    }
    i += 2;
  }
  if (!bit_timing_of(bitrate, &timing)) {
    fprintf(stderr, "talvero-monitor: --bitrate %ld: not one of " TALVERO_APPS_BITRATES "\n", bitrate);
    return 2;
  }

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  if ((r = INIPC_initialize_board(NULL)) != 0) {
    fprintf(stderr, "talvero-monitor: opening the board failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }
  if ((r = CANPC_reset_chip()) != 0 ||
      (r = CANPC_initialize_chip(timing.presc, timing.sjw, timing.tseg1, timing.tseg2, 0)) != 0 ||
      (r = CANPC_initialize_chip2(timing.presc, timing.sjw, timing.tseg1, timing.tseg2, 0)) != 0 ||
      (r = CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 1, 1, 0)) != 0 ||
      (r = CANPC_enable_fifo_transmit_ack()) != 0 || (r = CANPC_enable_fifo_transmit_ack2()) != 0 ||
      (r = CANPC_start_chip()) != 0) {
    fprintf(stderr, "talvero-monitor: setting up the channels failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }

  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!interrupted && (count < 0 || seen < count) &&
         (limit < 0 || seconds_since(&start) < (double)limit)) {
    r = CANPC_read_ac(&event);
    if (r == 0) {
      struct timespec pause = {0, 1000000}; /* nothing waiting: poll again in a millisecond */
      nanosleep(&pause, NULL);
      continue;
    }
    if (seen > 0 && event.Time < last) high += 0x100000000ull;
    last = event.Time;
    print_event(r, &event, high + event.Time);
    ++seen;
  }
  fflush(stdout);
  INIPC_close_board();
  return 0;
}
