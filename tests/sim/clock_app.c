/* A legacy program as users write them, for the tests of virtual time: it knows nothing of it.
 *   clock_app sleeper N US   sends N frames 100#ii on channel 1, sleeping US microseconds (usleep)
 *                            after each
 *   clock_app poller N       answers each frame 100#ii on channel 1 with 200#ii at once, polling
 *                            CANPC_read_ac in a loop that never waits, until it has answered N
 *   clock_app spinner        opens the board, then spins for ever without a call (a program that
 *                            holds time)
 * Exit status 0, or 1 with the reason. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bit_timing.h"
#include "card_can.h"
#include "talvero_standins.h"

static int fail(const char *what, INT32 r) {
  fprintf(stderr, "clock_app: %s: %d\n", what, (int)r);
  INIPC_close_board();
  return 1;
}

int main(int argc, char **argv) {
  INT32 r;
  const char *mode = argc > 1 ? argv[1] : "";
  if ((strcmp(mode, "sleeper") != 0 || argc != 4) && (strcmp(mode, "poller") != 0 || argc != 3) &&
      strcmp(mode, "spinner") != 0) {
    fprintf(stderr, "usage: clock_app sleeper N US | poller N | spinner\n");
    return 2;
  }
  bit_timing t = {0, 0, 0, 0};
  if (!bit_timing_of(500000, &t)) return fail("no timing for 500 kbit/s", 0);
  if ((r = INIPC_initialize_board(NULL)) != 0) return fail("opening the board", r);
  if ((r = CANPC_reset_chip()) != 0 || (r = CANPC_initialize_chip(t.presc, t.sjw, t.tseg1, t.tseg2, 0)) != 0 ||
      (r = CANPC_initialize_chip2(t.presc, t.sjw, t.tseg1, t.tseg2, 0)) != 0 || (r = CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 1, 1, 0)) != 0 ||
      (r = CANPC_start_chip()) != 0)
    return fail("setting up the channels", r);
  if (strcmp(mode, "spinner") == 0) {
    volatile unsigned long n = 0;
    for (;;) ++n;
  }
  if (strcmp(mode, "sleeper") == 0) {
    const long n = atol(argv[2]);
    const useconds_t pause = (useconds_t)atol(argv[3]);
    for (long i = 0; i < n; ++i) {
      USIGN8 data[1] = {(USIGN8)i};
      if ((r = CANPC_send_data(0x100, 0, 1, data)) != 0) return fail("sending", r);
      usleep(pause);
    }
  } else {
    const long n = atol(argv[2]);
    param_struct event;
    for (long answered = 0; answered < n;) {
      r = CANPC_read_ac(&event);
      if (r == TALVERO_EV_DATA && event.Can == 1 && event.Ident == 0x100) {
        if ((r = CANPC_send_data(0x200, 0, event.DataLength, event.RCV_data)) != 0) return fail("answering", r);
        ++answered;
      } else if (r < 0) {
        return fail("reading", r);
      }
    }
    usleep(10000); /* the last answer goes out */
  }
  INIPC_close_board();
  return 0;
}
