/*
 * Prints the bits on the wire of each frame read from stdin, one candump frame field a line
 * (123#11223344), as the simulated bus and the monitor count them: the python tools' count is
 * checked against it frame by frame. A line that is no classic data or remote frame prints
 * "malformed" and the helper exits 1 at the end.
 */
#include <stdio.h>
#include <string.h>

#include "candump_frame.h"
#include "frame_bits.h"

int main(void) {
  char line[256];
  int status = 0;
  while (fgets(line, sizeof line, stdin)) {
    talvero_frame f;
    const char *why = "";
    const size_t size = strcspn(line, "\r\n");
    if (talvero_parse_frame(line, size, &f, &why) != TALVERO_FRAME_DATA) {
      printf("malformed: %s\n", why);
      status = 1;
      continue;
    }
    printf("%u\n", talvero_frame_bits(&f));
  }
  return status;
}
