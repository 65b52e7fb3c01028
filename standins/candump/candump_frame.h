/*
 * The frame field of a candump log line, as the Linux CAN tools write and read it:
 *   123#DEADBEEF     standard identifier (3 hex digits, at most 7FF), 0 to 8 data bytes
 *   12345678#00      extended identifier (8 hex digits, at most 1FFFFFFF)
 *   123#R  123#R4    remote frame, with an optional requested length 0 to 8
 *   123#1122334455667788_9   8 data bytes sent with a raw DLC of 9 to F
 *   11.22.33         a dot may come before any data byte; hex digits in either case
 * and the time field before it, "(1700000000.000100)".
 * Recognised and not read further: CAN FD frames (123##1...) and error frames (an 8-digit
 * identifier with bit 0x20000000). Refused: whatever could not be written back the same way
 * (identifiers out of range, more than 8 bytes, a raw DLC outside 9 to F).
 *
 * One implementation for every part of the project: the trace reader and the recorder of our
 * channel libraries, the monitor and the sender. Valid C (C99 and later) and C++.
 */
#ifndef TALVERO_CANDUMP_FRAME_H
#define TALVERO_CANDUMP_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include "talvero_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  TALVERO_FRAME_DATA,      /* a classic frame, filled in */
  TALVERO_FRAME_CAN_FD,    /* a CAN FD frame: not read further */
  TALVERO_FRAME_ERROR,     /* an error frame: not read further */
  TALVERO_FRAME_MALFORMED  /* *why says what is wrong */
} talvero_frame_kind;

/* Room for any frame talvero_format_frame writes, with its NUL. */
#define TALVERO_FRAME_TEXT 32

/* Reads the frame field text[0, size) (no NUL needed) into *f; for TALVERO_FRAME_MALFORMED,
 * *why is set to what is wrong. */
talvero_frame_kind talvero_parse_frame(const char *text, size_t size, talvero_frame *f,
                                       const char **why);

/* Writes the frame and a NUL into out (TALVERO_FRAME_TEXT bytes); returns the length. */
size_t talvero_format_frame(const talvero_frame *f, char *out);

/* Room for any time talvero_format_time writes, with its NUL. */
#define TALVERO_TIME_TEXT 32

/* Writes "(SSSSSSSSSS.UUUUUU)", seconds of at least ten digits, and a NUL; returns the length. */
size_t talvero_format_time(uint64_t time_us, char *out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TALVERO_CANDUMP_FRAME_H */
