/*
 * A classic CAN frame as every part of our channel libraries and tools handles it: read from a
 * trace, sent by an application, written to a recording, passed to a transport.
 *
 * Valid C (C99 and later) and C++; in C++ it is also talvero::Frame.
 */
#ifndef TALVERO_FRAME_H
#define TALVERO_FRAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct talvero_frame {
  uint32_t id;
  unsigned char ext;     /* 29-bit identifier */
  unsigned char rtr;     /* remote frame */
  unsigned char len;     /* data bytes 0 to 8; for a remote frame the requested length */
  unsigned char raw_dlc; /* 9 to 15 when 8 bytes went with that DLC, else 0 */
  unsigned char data[8];
} talvero_frame;

/* Whether id fits an identifier of its width: 11 bits, or 29 when ext. */
int talvero_valid_ident(uint32_t id, int ext);

#ifdef __cplusplus
} /* extern "C" */

namespace talvero {
using Frame = talvero_frame;
inline bool valid_ident(uint32_t id, bool ext) { return talvero_valid_ident(id, ext ? 1 : 0) != 0; }
}  // namespace talvero
#endif

#endif /* TALVERO_FRAME_H */
