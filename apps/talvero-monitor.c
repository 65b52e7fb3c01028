/* talvero-monitor: opens the board, sets both channels to one bit rate, starts them, and prints the
 * merged event stream in candump's log format, the channel as the interface name (ch1, ch2),
 * one line per event, until a count or a time is reached or it is interrupted. With --stats it
 * prints instead, once a second, each channel's frames a second, bus load, lost frames and bus
 * state, and a summary at the end.
 * Written against the legacy interface only, as a legacy application is, so it works on every
 * channel library. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "app_shared.h"
#include "bit_timing.h"
#include "candump_frame.h"
#include "frame_bits.h"
#include "card_can.h"
#include "talvero_standins.h"

static volatile sig_atomic_t interrupted = 0;
static void on_signal(int sig) {
  (void)sig;
  interrupted = 1;
}

static void usage(FILE *out) {
  fprintf(out,
          "usage: talvero-monitor [--bitrate BPS] [--count N] [--time SECONDS] [--stats]\n"
          "  Prints the events of both channels, merged in time order, as candump log lines.\n"
          "  --bitrate BPS   " TALVERO_APPS_BITRATES " (default 500000)\n"
          "  --count N       stop after N events\n"
          "  --time SECONDS  stop after this long (fractions too: 3.5)\n"
          "  --stats         instead, once a second for each channel: frames a second, the bus\n"
          "                  load at the bit rate, frames lost and the bus state; a summary at\n"
          "                  the end\n");
}

static int number(const char *text, long min, long max, long *out) {
  char *end;
  errno = 0;
  *out = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *out >= min && *out <= max;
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

/* One write a line: the stream's lock is taken once, not once a piece. */
static void print_event(INT32 kind, const param_struct *p, unsigned long long time_us) {
  char line[TALVERO_TIME_TEXT + TALVERO_FRAME_TEXT + 64];
  size_t n = talvero_format_time(time_us, line);
  line[n++] = ' ';
  line[n++] = 'c';
  line[n++] = 'h';
  line[n++] = (char)(p->Can == 1 ? '1' : p->Can == 2 ? '2' : '?');
  line[n++] = ' ';
  if (frame_text(kind, p, line + n)) {
    n += strlen(line + n);
    if ((kind & ~TALVERO_EV_EXTENDED) == TALVERO_EV_TX_ACK) line[n++] = ' ', line[n++] = 'T';
    if (p->RecOverrun_flag)
      n += (size_t)snprintf(line + n, sizeof line - n, "  # overrun, %d lost", (int)p->RCV_fifo_lost_msg);
  } else if (kind == TALVERO_EV_BUS_STATE) {
    n += (size_t)snprintf(line + n, sizeof line - n, "# bus state %d, error state %d", (int)p->Bus_state,
                          (int)p->Error_state);
  } else { /* a result this monitor does not know, as a number */
    n += (size_t)snprintf(line + n, sizeof line - n, "# event %d", (int)kind);
  }
  line[n++] = '\n';
  fwrite(line, 1, n, stdout);
}

/* What --stats counts for a channel: the frames it saw on the bus (received, and its own,
 * acknowledged) and their bits with intermission, this second and in all. */
typedef struct {
  unsigned long long frames, bits, all_frames, all_bits, peak_bits;
  long lost; /* the channel's count of lost frames, as its last event carried it */
} channel_stats;

static void count_event(channel_stats *stats, INT32 kind, const param_struct *p) {
  char text[TALVERO_FRAME_TEXT];
  channel_stats *c;
  talvero_frame f;
  if (p->Can != 1 && p->Can != 2) return;
  c = &stats[p->Can - 1];
  c->lost = (long)p->RCV_fifo_lost_msg;
  if (!frame_text(kind, p, text)) return;
  memset(&f, 0, sizeof f);
  f.id = p->Ident;
  f.ext = (kind & TALVERO_EV_EXTENDED) != 0;
  f.rtr = (kind & ~TALVERO_EV_EXTENDED) == TALVERO_EV_REMOTE;
  f.len = (unsigned char)(p->DataLength < 0 ? 0 : p->DataLength > 8 ? 8 : p->DataLength);
  memcpy(f.data, p->RCV_data, sizeof f.data);
  ++c->frames;
  c->bits += talvero_frame_bits(&f) + TALVERO_INTERMISSION_BITS;
}

/* One line a channel for the `seconds` just past, and the counts carried into the totals. */
static void print_stats(channel_stats *stats, long bitrate, double seconds) {
  int ch;
  for (ch = 1; ch <= 2; ++ch) {
    channel_stats *c = &stats[ch - 1];
    const double load = seconds > 0 ? 100.0 * (double)c->bits / ((double)bitrate * seconds) : 0.0;
    printf("ch%d: %.0f frames/s, bus load %.1f %% at %ld bit/s, %ld lost, %s\n", ch,
           seconds > 0 ? (double)c->frames / seconds : 0.0, load, bitrate, c->lost,
           state_name(CANPC_get_bus_state(ch)));
    c->all_frames += c->frames;
    c->all_bits += c->bits;
    if (c->bits > c->peak_bits) c->peak_bits = c->bits;
    c->frames = c->bits = 0;
  }
  fflush(stdout);
}

static void print_summary(const channel_stats *stats, long bitrate, double seconds) {
  int ch;
  for (ch = 1; ch <= 2; ++ch) {
    const channel_stats *c = &stats[ch - 1];
    printf("ch%d in all: %llu frames in %.1f s (%.0f frames/s), bus load %.1f %% on average and %.1f %% at "
           "the peak second, %ld lost, %s\n",
           ch, c->all_frames, seconds, seconds > 0 ? (double)c->all_frames / seconds : 0.0,
           seconds > 0 ? 100.0 * (double)c->all_bits / ((double)bitrate * seconds) : 0.0,
           100.0 * (double)c->peak_bits / (double)bitrate, c->lost, state_name(CANPC_get_bus_state(ch)));
  }
}

int main(int argc, char **argv) {
  long bitrate = 500000, count = -1;
  double limit = -1; /* seconds, fractions too */
  bit_timing timing;
  INT32 r;
  int i;
  unsigned long long high = 0; /* the counter's wraps, so the printed time keeps rising */
  USIGN32 last = 0;
  long seen = 0;
  int stats_on = 0;
  channel_stats stats[2];
  double printed = 0; /* when --stats last printed, in seconds since the start */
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
    if (strcmp(arg, "--stats") == 0) {
      stats_on = 1;
      ++i;
      continue;
    }
    if (strcmp(arg, "--time") == 0) {
      if (i + 1 >= argc || !parse_seconds(argv[i + 1], 86400.0 * 365, &limit)) {
        fprintf(stderr, "talvero-monitor: --time needs seconds above 0 (3.5, say), at most a year\n");
        return 2;
      }
      i += 2;
      continue;
    }
    if (strcmp(arg, "--bitrate") == 0) target = &bitrate, min = 10000, max = 1000000;
    else if (strcmp(arg, "--count") == 0) target = &count, min = 1, max = 2147483647L;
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

  memset(stats, 0, sizeof stats);
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!interrupted && (count < 0 || seen < count) &&
         (limit < 0 || seconds_since(&start) < limit)) {
    if (stats_on && seconds_since(&start) - printed >= 1.0) {
      const double now = seconds_since(&start);
      print_stats(stats, bitrate, now - printed);
      printed = now;
    }
    r = CANPC_read_ac(&event);
    if (r == 0) {
      struct timespec pause = {0, 1000000}; /* nothing waiting: poll again in a millisecond */
      fflush(stdout); /* what came so far reaches a pipe now, as a monitor's reader expects */
      nanosleep(&pause, NULL);
      continue;
    }
    if (seen > 0 && event.Time < last) high += 0x100000000ull;
    last = event.Time;
    if (stats_on)
      count_event(stats, r, &event);
    else
      print_event(r, &event, high + event.Time);
    ++seen;
  }
  if (stats_on) {
    const double now = seconds_since(&start);
    if (now > printed) print_stats(stats, bitrate, now - printed);
    print_summary(stats, bitrate, now);
  }
  fflush(stdout);
  INIPC_close_board();
  return 0;
}
