/* talvero-send: sends frames given in candump's notation on one channel of the board, each
 * once the one before it went out on the bus, as its transmit acknowledgement says.
 *   talvero-send [--bitrate BPS] [--channel 1|2] [--timeout SECONDS] FRAME...
 *   FRAME: 123#DEADBEEF (standard), 12345678#00 (extended), 123#R or 123#R4 (remote)
 * Written against the legacy interface only, as a legacy application is. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "app_shared.h"
#include "bit_timing.h"
#include "candump_frame.h"
#include "card_can.h"
#include "talvero_standins.h"

/* The error class of a bus state change that missing acknowledgements caused (Linux's
 * CAN_ERR_ACK, which our channel libraries report in Error_state). */
enum { CLASS_ACK = 0x20 };

static void usage(FILE *out) {
  fprintf(out,
          "usage: talvero-send [--bitrate BPS] [--channel 1|2] [--timeout SECONDS] FRAME...\n"
          "  FRAME: 123#DEADBEEF (standard), 12345678#00 (extended), 123#R or 123#R4 (remote),\n"
          "         in candump's syntax (11.22.33 and lower-case hex too)\n"
          "  --bitrate BPS   " TALVERO_APPS_BITRATES " (default 500000)\n"
          "  --channel N     1 (default) or 2\n"
          "  --timeout S     how long to wait for each frame's acknowledgement (default 1 second)\n"
          "Each frame goes once the one before it is acknowledged on the bus; the exit status\n"
          "is 1, with the reason, when one is not: bus off, no acknowledgement, or still\n"
          "waiting at the timeout.\n");
}

/* Waits for the acknowledgement of the frame just sent on the channel, at `sent` by the board's
 * clock: NULL once it came, else why it did not. Other events (frames received, the other
 * channel's) are passed over. The timeout is the bus's: an event stamped after it ends the wait
 * as the timeout does, however late this program came to read it. */
static const char *acknowledged(long channel, double timeout, USIGN32 sent, char *why, size_t size) {
  struct timespec start;
  INT32 state = TALVERO_BUS_ACTIVE, classes = 0;
  param_struct event;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const INT32 kind = CANPC_read_ac(&event);
    if (kind < 0) {
      snprintf(why, size, "reading the board's events failed: %d", (int)kind);
      return why;
    }
    if (kind == 0) {
      struct timespec pause = {0, 200000}; /* nothing waiting: look again in 0.2 ms */
      if (seconds_since(&start) >= timeout) break;
      nanosleep(&pause, NULL);
      continue;
    }
    /* Stamped after the timeout, by the 32-bit counter's signed distance from the send (the
     * events from before the send, such as the start's, count as before it). */
    if ((double)(int32_t)(event.Time - sent) > timeout * 1e6) break;
    if (event.Can != channel) continue;
    if ((kind & 0xFF) == TALVERO_EV_TX_ACK) return NULL;
    if ((kind & 0xFF) == TALVERO_EV_BUS_STATE) {
      state = event.Bus_state;
      if (state != TALVERO_BUS_ACTIVE) classes = event.Error_state;
      if (state == TALVERO_BUS_OFF) {
        snprintf(why, size, "channel %ld went bus off: the frame did not go out (another bit rate on "
                 "the bus?)", channel);
        return why;
      }
    }
  }
  if (state != TALVERO_BUS_ACTIVE && (classes & CLASS_ACK))
    snprintf(why, size, "no acknowledgement: no other node on the bus took it within %g s (channel "
             "%ld %s)", timeout, channel, state_name(state));
  else if (state != TALVERO_BUS_ACTIVE)
    snprintf(why, size, "still waiting for its acknowledgement after %g s, channel %ld %s from bus "
             "errors", timeout, channel, state_name(state));
  else
    snprintf(why, size, "still waiting for its acknowledgement after %g s", timeout);
  return why;
}

/* A whole decimal number; 0 when text is not one. */
static int number(const char *text, long *out) {
  char *end;
  errno = 0;
  *out = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

/* Returns NULL on success, else what is wrong. */
static const char *parse(const char *text, talvero_frame *f) {
  const char *why = NULL;
  switch (talvero_parse_frame(text, strlen(text), f, &why)) {
    case TALVERO_FRAME_DATA: break;
    case TALVERO_FRAME_CAN_FD: return "CAN FD frames cannot be sent on this board";
    case TALVERO_FRAME_ERROR: return "error frames cannot be sent";
    case TALVERO_FRAME_MALFORMED: return why;
  }
  if (f->raw_dlc) return "a raw DLC cannot be sent through the legacy interface";
  return NULL;
}

int main(int argc, char **argv) {
  long bitrate = 500000, channel = 1;
  double timeout = 1.0;
  int i, first = 0, sent = 0;
  char why[200];
  bit_timing timing;
  INT32 r;
  talvero_frame f;
  i = 1;
  while (i < argc && !first) {
    long *target = NULL;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--timeout") == 0) {
      if (i + 1 >= argc || !parse_seconds(argv[i + 1], 3600, &timeout)) {
        fprintf(stderr, "talvero-send: --timeout needs seconds above 0, at most 3600\n");
        return 2;
      }
      i += 2;
      continue;
    }
    if (strcmp(argv[i], "--bitrate") == 0) target = &bitrate;
    else if (strcmp(argv[i], "--channel") == 0) target = &channel;
    if (target) {
      if (i + 1 >= argc || !number(argv[i + 1], target)) {
        fprintf(stderr, "talvero-send: %s needs a number\n", argv[i]);
        return 2;
      }
      i += 2;
      continue;
    }
    if (argv[i][0] == '-') {
      fprintf(stderr, "talvero-send: unknown argument '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
    first = i;
  }
  if (channel != 1 && channel != 2) {
    fprintf(stderr, "talvero-send: --channel must be 1 or 2\n");
    return 2;
  }
  if (!bit_timing_of(bitrate, &timing)) {
    fprintf(stderr, "talvero-send: --bitrate %ld: not one of " TALVERO_APPS_BITRATES "\n", bitrate);
    return 2;
  }
  if (!first) {
    fprintf(stderr, "talvero-send: no frame given\n");
    usage(stderr);
    return 2;
  }
  for (i = first; i < argc; ++i) {
    const char *why = parse(argv[i], &f);
    if (why) {
      fprintf(stderr, "talvero-send: '%s': %s\n", argv[i], why);
      return 2;
    }
  }
  /* The FIFO with transmit acknowledgements and bus state events, to know each frame went out. */
  if ((r = INIPC_initialize_board(NULL)) != 0 ||
      (r = CANPC_initialize_chip(timing.presc, timing.sjw, timing.tseg1, timing.tseg2, 0)) != 0 ||
      (r = CANPC_initialize_chip2(timing.presc, timing.sjw, timing.tseg1, timing.tseg2, 0)) != 0 ||
      (r = CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 1, 1, 0)) != 0 ||
      (r = channel == 1 ? CANPC_enable_fifo_transmit_ack() : CANPC_enable_fifo_transmit_ack2()) != 0 ||
      (r = CANPC_enable_error_frame_detection()) != 0 || (r = CANPC_start_chip()) != 0) {
    fprintf(stderr, "talvero-send: setting up the board failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }
  for (i = first; i < argc; ++i, ++sent) {
    USIGN32 sent_at = 0;
    parse(argv[i], &f);
    CANPC_get_time(&sent_at);
    r = f.rtr ? (channel == 1 ? CANPC_send_remote(f.id, f.ext, f.len)
                              : CANPC_send_remote2(f.id, f.ext, f.len))
              : (channel == 1 ? CANPC_send_data(f.id, f.ext, f.len, f.data)
                              : CANPC_send_data2(f.id, f.ext, f.len, f.data));
    if (r != 0) {
      fprintf(stderr, "talvero-send: sending '%s' failed: %d (channel %d %s)\n", argv[i], (int)r,
              (int)channel, state_name(CANPC_get_bus_state((INT32)channel)));
      INIPC_close_board();
      return 1;
    }
    if (acknowledged(channel, timeout, sent_at, why, sizeof why)) {
      fprintf(stderr, "talvero-send: '%s' was not sent: %s\n", argv[i], why);
      if (sent) fprintf(stderr, "talvero-send: %d frame%s before it went out\n", sent, sent == 1 ? "" : "s");
      INIPC_close_board();
      return 1;
    }
  }
  INIPC_close_board();
  printf("sent %d frame%s on channel %ld\n", sent, sent == 1 ? "" : "s", channel);
  return 0;
}
