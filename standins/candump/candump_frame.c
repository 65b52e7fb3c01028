/*
 * Converts between the text of a candump log line and talvero_frame, keeping no state besides a
 * constant digit table. The parser cuts the text at the first '#', checks the identifier before
 * it, then moves one pointer through the rest; refusals leave through malformed, which sets the
 * reason and the result together. The formatters take no buffer size, so the caller must supply
 * the room the header's constants give.
 */
#include "candump_frame.h"

#include <string.h>

/* A digit's value, or -1: one look-up a character, on the replay's path for every line twice. */
static const signed char hex_value[256] = {
    ['0'] = 1, ['1'] = 2, ['2'] = 3, ['3'] = 4, ['4'] = 5, ['5'] = 6, ['6'] = 7, ['7'] = 8,
    ['8'] = 9, ['9'] = 10, ['a'] = 11, ['b'] = 12, ['c'] = 13, ['d'] = 14, ['e'] = 15,
    ['f'] = 16, ['A'] = 11, ['B'] = 12, ['C'] = 13, ['D'] = 14, ['E'] = 15, ['F'] = 16};

/* The table holds value plus one, so characters it does not list, zero by initialization, come out
   as -1. The cast keeps a negative char from indexing before the table. */
static int hex(char c) { return hex_value[(unsigned char)c] - 1; }

int talvero_valid_ident(uint32_t id, int ext) { return id <= (ext ? 0x1FFFFFFFu : 0x7FFu); }

static talvero_frame_kind malformed(const char **why, const char *what) {
  *why = what;
  return TALVERO_FRAME_MALFORMED;
}

/* "_X" after 8 bytes: a raw DLC of 9 to F. p points at the '_'. */
static int raw_dlc(const char *p, const char *end, unsigned char *dlc) {
  const int d = end - p == 2 && p[0] == '_' ? hex(p[1]) : -1;
  if (d < 9) return 0;
  *dlc = (unsigned char)d;
  return 1;
}

talvero_frame_kind talvero_parse_frame(const char *text, size_t size, talvero_frame *f,
                                       const char **why) {
  const char *p = text, *end = text + size, *hash = memchr(text, '#', size);
  size_t digits, i;
  uint32_t value = 0;
  memset(f, 0, sizeof *f);
  if (!hash) return malformed(why, "frame must be IDENTIFIER#DATA");
  digits = (size_t)(hash - text);
  if (digits != 3 && digits != 8)
    return malformed(why, "bad identifier: 3 hex digits (standard) or 8 (extended)");
  for (i = 0; i < digits; ++i) {
    const int d = hex(text[i]);
    if (d < 0) return malformed(why, "bad identifier: not hexadecimal");
    /* Eight digits fill the 32 bits exactly, so nothing is shifted out. */
    value = value << 4 | (uint32_t)d;
  }
  f->ext = digits == 8;
  p = hash + 1;
  if (p < end && *p == '#') {  /* CAN FD: a flags digit, then up to 64 bytes */
    int bytes = 0;
    if (++p >= end || hex(*p++) < 0) return malformed(why, "CAN FD frame without its flags digit");
    while (p < end) {
      if (*p == '.') ++p;
      /* The length test comes first, so neither digit is read past end; a pair is counted only
         once both digits are valid. */
      if (end - p < 2 || hex(p[0]) < 0 || hex(p[1]) < 0 || ++bytes > 64)
        return malformed(why, "bad CAN FD data: at most 64 bytes as hex pairs");
      p += 2;
    }
    return TALVERO_FRAME_CAN_FD;
  }
  /* 20000004 exceeds the extended range but is let through here as an error frame; 40000000 is
     refused below. The rest is still parsed, so bad data makes it malformed. */
  if (f->ext && (value & 0x20000000u) && value <= 0x3FFFFFFFu) {
    f->id = value;
  } else {
    if (!talvero_valid_ident(value, f->ext)) return malformed(why, "bad identifier: out of range");
    f->id = value;
  }
  if (p < end && (*p == 'R' || *p == 'r')) {
    f->rtr = 1;
    ++p;
    if (p < end && *p != '_') {
      if (*p < '0' || *p > '8') return malformed(why, "remote frame length must be one digit 0 to 8");
      f->len = (unsigned char)(*p++ - '0');
      if (p < end && *p != '_') return malformed(why, "remote frame length must be one digit 0 to 8");
    }
  } else {
    while (p < end && *p != '_') {
      int high, low;
      if (*p == '.') ++p;
      if (end - p < 2 || *p == '_' || p[1] == '_') return malformed(why, "odd number of hex digits in the data");
      high = hex(p[0]), low = hex(p[1]);
      if (high < 0 || low < 0) return malformed(why, "bad data: not hexadecimal");
      /* Tested before the store, so a ninth pair never writes beyond data[7]. */
      if (f->len == 8) return malformed(why, "too many data bytes: at most 8");
      f->data[f->len++] = (unsigned char)(high << 4 | low);
      p += 2;
    }
  }
  /* Both branches stop only at the end or at a '_', so whatever is left must be a raw DLC. */
  if (p < end) {
    if (f->len != 8 || !raw_dlc(p, end, &f->raw_dlc))
      return malformed(why, "a raw DLC (_9 to _F) only follows 8 data bytes");
  }
  if (f->ext && (f->id & 0x20000000u)) return TALVERO_FRAME_ERROR;
  return TALVERO_FRAME_DATA;
}

/* The longest text is 27 characters: 8 digits, '#', 16 data digits and "_F". */
size_t talvero_format_frame(const talvero_frame *f, char *out) {
  static const char digit[] = "0123456789ABCDEF";
  const int width = f->ext ? 8 : 3;
  char *p = out;
  int i;
  for (i = width - 1; i >= 0; --i) *p++ = digit[(f->id >> (4 * i)) & 15];
  *p++ = '#';
  if (f->rtr) {
    *p++ = 'R';
    if (f->len) *p++ = (char)('0' + (f->len > 8 ? 8 : f->len));
  } else {
    for (i = 0; i < f->len && i < 8; ++i) {
      *p++ = digit[f->data[i] >> 4];
      *p++ = digit[f->data[i] & 15];
    }
  }
  if (f->raw_dlc >= 9 && f->raw_dlc <= 15 && f->len == 8) {
    *p++ = '_';
    *p++ = digit[f->raw_dlc];
  }
  *p = '\0';
  return (size_t)(p - out);
}

size_t talvero_format_time(uint64_t time_us, char *out) {
  char digits[24];
  uint64_t seconds = time_us / 1000000u, micro = time_us % 1000000u;
  size_t n = 0, at = 0, i;
  /* Digits come out lowest first and are reversed below; do-while gives time 0 one digit. */
  do {
    digits[n++] = (char)('0' + seconds % 10);
    seconds /= 10;
  } while (seconds);
  out[at++] = '(';
  for (i = n; i < 10; ++i) out[at++] = '0';
  while (n) out[at++] = digits[--n];
  out[at++] = '.';
  /* Filled from the right, so 100 becomes 000100. */
  for (i = 6; i-- > 0; micro /= 10) out[at + i] = (char)('0' + micro % 10);
  at += 6;
  out[at++] = ')';
  out[at] = '\0';
  return at;
}
