/* talvero-send: sends frames given in candump's notation on one channel of the board.
 *   talvero-send [--bitrate BPS] [--channel 1|2] FRAME...
 *   FRAME: 123#DEADBEEF (standard), 12345678#00 (extended), 123#R or 123#R4 (remote)
 * Written against the legacy interface only, as a legacy application is. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bit_timing.h"
#include "candump_frame.h"
#include "card_can.h"

static void usage(FILE *out) {
  fprintf(out,
          "usage: talvero-send [--bitrate BPS] [--channel 1|2] FRAME...\n"
          "  FRAME: 123#DEADBEEF (standard), 12345678#00 (extended), 123#R or 123#R4 (remote),\n"
          "         in candump's syntax (11.22.33 and lower-case hex too)\n"
          "  --bitrate BPS   " TALVERO_APPS_BITRATES " (default 500000)\n"
          "  --channel N     1 (default) or 2\n");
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
  int i, first = 0, sent = 0;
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
  if ((r = INIPC_initialize_board(NULL)) != 0 ||
      (r = CANPC_initialize_chip(timing.presc, timing.sjw, timing.tseg1, timing.tseg2, 0)) != 0 ||
      (r = CANPC_initialize_chip2(timing.presc, timing.sjw, timing.tseg1, timing.tseg2, 0)) != 0 ||
      (r = CANPC_start_chip()) != 0) {
    fprintf(stderr, "talvero-send: setting up the board failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }
  for (i = first; i < argc; ++i, ++sent) {
    parse(argv[i], &f);
    r = f.rtr ? (channel == 1 ? CANPC_send_remote(f.id, f.ext, f.len)
                              : CANPC_send_remote2(f.id, f.ext, f.len))
              : (channel == 1 ? CANPC_send_data(f.id, f.ext, f.len, f.data)
                              : CANPC_send_data2(f.id, f.ext, f.len, f.data));
    if (r != 0) {
      fprintf(stderr, "talvero-send: sending '%s' failed: %d\n", argv[i], (int)r);
      INIPC_close_board();
      return 1;
    }
  }
  INIPC_close_board();
  printf("sent %d frame%s on channel %ld\n", sent, sent == 1 ? "" : "s", channel);
  return 0;
}
