/* A small legacy application, as its users write one: the board's two-channel interface only.
 * It sets both channels to 500 kbit/s in FIFO mode, starts them and prints the first N events as "chC ID#DATA", one a line. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <card_can.h>

int main(int argc, char **argv) {
  const long want = argc > 1 ? strtol(argv[1], NULL, 10) : 1;
  long seen = 0, idle = 0;
  param_struct event;
  INT32 r;
  if ((r = INIPC_initialize_board(NULL)) != 0 || (r = CANPC_initialize_chip(2, 1, 12, 3, 0)) != 0 ||
      (r = CANPC_initialize_chip2(2, 1, 12, 3, 0)) != 0 || (r = CANPC_enable_fifo()) != 0 ||
      (r = CANPC_start_chip()) != 0) {
    fprintf(stderr, "legacy_app: setting up the board failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }
  while (seen < want && idle < 5000) {
    r = CANPC_read_ac(&event);
    if (r <= 0) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, NULL);
      ++idle;
      continue;
    }
    printf("ch%d %03X#", (int)event.Can, (unsigned)event.Ident);
    for (INT32 i = 0; i < event.DataLength && i < 8; ++i) printf("%02X", event.RCV_data[i]);
    putchar('\n');
    ++seen;
  }
  INIPC_close_board();
  return seen == want ? 0 : 1;
}
