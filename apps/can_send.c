/* can_send: sends frames given in candump's notation on one channel of the board.
 *   can_send [--bitrate BPS] [--channel 1|2] FRAME...
 *   FRAME: 123#DEADBEEF (standard), 12345678#00 (extended), 123#R or 123#R4 (remote)
 * Written against the legacy interface only, as a legacy application is. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "card_can.h"

/* Checks the whole command line before it touches the board: main reads the options, then runs
   parse over every FRAME, so a typo in the last one stops the program before the first one goes
   out. Only then does it set both channels to the same timing and start them, and a second pass
   parses each text again and picks the send call by channel and kind. Exit status 2 means a bad
   command line, 1 a failed board call, and both failure paths after opening close the board. */
static void usage(FILE *out) {
  fprintf(out,
          "usage: can_send [--bitrate BPS] [--channel 1|2] FRAME...\n"
          "  FRAME: 123#DEADBEEF (standard), 12345678#00 (extended), 123#R or 123#R4 (remote)\n"
          "  --bitrate BPS   a divisor of 1000000 from 15625 up (default 500000)\n"
          "  --channel N     1 (default) or 2\n");
}

static int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* ext and remote are 0 or 1 and len is 0 to 8; for a remote frame data stays zero. */
struct frame {
  USIGN32 id;
  INT32 ext, remote, len;
  USIGN8 data[8];
};

/* Returns NULL on success, else what is wrong. */
static const char *parse(const char *text, struct frame *f) {
  const char *hash = strchr(text, '#');
  size_t idlen, n, i;
  memset(f, 0, sizeof *f);
  if (!hash) return "expected IDENTIFIER#DATA";
  idlen = (size_t)(hash - text);
  /* The digit count alone picks the format: 123 is standard, 00000123 is the same number as an
     extended identifier. */
  if (idlen != 3 && idlen != 8) return "identifier must be 3 hex digits (standard) or 8 (extended)";
  for (i = 0; i < idlen; ++i) {
    if (hex(text[i]) < 0) return "identifier is not hexadecimal";
    f->id = f->id << 4 | (USIGN32)hex(text[i]);
  }
  f->ext = idlen == 8;
  /* Three digits reach 0xFFF, but a standard identifier has 11 bits: 7FF passes, 800 does not. */
  if (f->id > (f->ext ? 0x1FFFFFFFu : 0x7FFu)) return "identifier out of range";
  text = hash + 1;
  if (*text == 'R') {
    f->remote = 1;
    if (text[1] == '\0') return NULL;
    if (text[1] < '0' || text[1] > '8' || text[2] != '\0') return "remote length must be 0 to 8";
    f->len = text[1] - '0';
    return NULL;
  }
  n = strlen(text);
  if (n % 2) return "odd number of hex digits";
  /* Keeps i / 2 below 8 in the loop, as the even count keeps text[i + 1] a digit position. */
  if (n > 16) return "at most 8 data bytes";
  for (i = 0; i < n; i += 2) {
    if (hex(text[i]) < 0 || hex(text[i + 1]) < 0) return "data is not hexadecimal";
    f->data[i / 2] = (USIGN8)(hex(text[i]) << 4 | hex(text[i + 1]));
  }
  f->len = (INT32)(n / 2);
  return NULL;
}

int main(int argc, char **argv) {
  long bitrate = 500000, channel = 1;
  int i, first = 0, sent = 0;
  INT32 presc, r;
  struct frame f;
  i = 1;
  while (i < argc && !first) {
    char *end;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--bitrate") == 0 || strcmp(argv[i], "--channel") == 0) {
      long *target = argv[i][2] == 'b' ? &bitrate : &channel;
      if (i + 1 >= argc) {
        fprintf(stderr, "can_send: %s needs a value\n", argv[i]);
        return 2;
      }
      *target = strtol(argv[i + 1], &end, 10);
      /* Trailing text such as 500k becomes -1, which the range checks after the loop reject for
         both options. */
      if (*end != '\0') *target = -1;
      i += 2;
      continue;
    }
    if (argv[i][0] == '-') {
      fprintf(stderr, "can_send: unknown argument '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
    /* Index 0 is the program's name, so 0 can mean no frame yet; arguments after the first frame
       are all read as frames. */
    first = i;
  }
  if (channel != 1 && channel != 2) {
    fprintf(stderr, "can_send: --channel must be 1 or 2\n");
    return 2;
  }
  /* The sign test comes first because a zero bit rate would divide by zero. */
  if (bitrate <= 0 || 1000000 % bitrate != 0 || 1000000 / bitrate > 64) {
    fprintf(stderr, "can_send: bit rate must be a divisor of 1000000 from 15625 up\n");
    return 2;
  }
  if (!first) {
    fprintf(stderr, "can_send: no frame given\n");
    usage(stderr);
    return 2;
  }
  for (i = first; i < argc; ++i) {
    const char *why = parse(argv[i], &f);
    if (why) {
      fprintf(stderr, "can_send: '%s': %s\n", argv[i], why);
      return 2;
    }
  }
  /* A bit is 1 + 12 + 3 = 16 quanta, so the 16 MHz clock leaves 1000000 / bitrate as the
     prescaler: 500000 gives 2, 15625 gives 64. */
  presc = (INT32)(1000000 / bitrate);
  if ((r = INIPC_initialize_board(NULL)) != 0 ||
      (r = CANPC_initialize_chip(presc, 1, 12, 3, 0)) != 0 ||
      (r = CANPC_initialize_chip2(presc, 1, 12, 3, 0)) != 0 ||
      (r = CANPC_start_chip()) != 0) {
    fprintf(stderr, "can_send: setting up the board failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }
  for (i = first; i < argc; ++i, ++sent) {
    /* The result can be ignored, since the same text passed the first loop. */
    parse(argv[i], &f);
    r = f.remote ? (channel == 1 ? CANPC_send_remote(f.id, f.ext, f.len)
                                 : CANPC_send_remote2(f.id, f.ext, f.len))
                 : (channel == 1 ? CANPC_send_data(f.id, f.ext, f.len, f.data)
                                 : CANPC_send_data2(f.id, f.ext, f.len, f.data));
    if (r != 0) {
      fprintf(stderr, "can_send: sending '%s' failed: %d\n", argv[i], (int)r);
      INIPC_close_board();
      return 1;
    }
  }
  INIPC_close_board();
  printf("sent %d frame%s on channel %ld\n", sent, sent == 1 ? "" : "s", channel);
  return 0;
}
