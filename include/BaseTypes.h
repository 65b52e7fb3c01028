/* Basic types of every signature of the board's libraries. Valid C (C99 and later) and C++. */
#ifndef TALVERO_BASETYPES_H
#define TALVERO_BASETYPES_H

#include <stdint.h>

typedef int32_t INT32;
typedef uint32_t USIGN32;
typedef uint8_t USIGN8;

typedef INT32 *PINT32;
typedef USIGN32 *PUSIGN32;
typedef USIGN8 *PUSIGN8;

/* Record layouts are the ABI: every compiler that can check them at compile time does
 * (C++, C11 and later). A C99 compiler skips the checks. */
#if defined(__cplusplus)
#define TALVERO_LAYOUT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TALVERO_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

#endif /* TALVERO_BASETYPES_H */
