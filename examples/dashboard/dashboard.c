/* The sample network's Dashboard node (data/sample-network.dbc), a small legacy application of
 * the board's two-channel interface, on channel 1:
 *   hears  EngineSpeed, WheelSpeeds, BodyMux (the doors' page and the lights' page) and BodyStatus;
 *   sends  DashInfo every 100 ms: the odometer, from the front wheels' mean speed over the bus
 *          time between their frames (a gap of more than 100 ms counts no distance), and the
 *          fuel level;
 *          DashRequests every 50 ms: a chime while a door is open and the car moves faster than
 *          5 km/h, and the display's brightness, the body's dimmer (100 % until it says);
 *          DashTime every second: the seconds since the dashboard started.
 * Its frames are the board's cyclic objects, so that they keep their periods whatever the
 * program does; new values go into them as they change.
 *   dashboard [--odometer KM]
 * Ends at SIGINT or SIGTERM, with status 0. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <card_can.h>

enum { ENGINE_SPEED = 0x0C0, WHEEL_SPEEDS = 0x0D0, BODY_MUX = 0x300, BODY_STATUS = 0x320 };
enum { DASH_INFO = 0x400, DASH_REQUESTS = 0x410, DASH_TIME = 0x420 };

static volatile sig_atomic_t stopping = 0;
static void stop(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

typedef struct {
  double odometer_km;        /* from the start value, by the wheels */
  double speed_kmh;          /* the front wheels' mean */
  USIGN32 last_wheels_us;    /* the stamp of the last WheelSpeeds frame */
  int wheels_heard;
  int doors_open;            /* BodyMux page 0: any of the four */
  unsigned brightness_raw;   /* 0.5 % a step */
  USIGN32 start_us;
} dashboard;

/* A motorola 16-bit signal whose most significant bit is bit 7 of byte `at`. */
static unsigned big16(const USIGN8 *d, int at) { return (unsigned)d[at] << 8 | d[at + 1]; }

static void heard(dashboard *s, const param_struct *e) {
  const USIGN8 *d = e->RCV_data;
  if (e->Ident == WHEEL_SPEEDS && e->DataLength >= 4) {
    const double speed = (big16(d, 0) + big16(d, 2)) * 0.01 / 2.0;
    if (s->wheels_heard) {
      const double dt = (USIGN32)(e->Time - s->last_wheels_us) / 1e6;
      if (dt <= 0.1) s->odometer_km += s->speed_kmh * dt / 3600.0;
    }
    s->speed_kmh = speed, s->last_wheels_us = e->Time, s->wheels_heard = 1;
  } else if (e->Ident == BODY_MUX && e->DataLength >= 3) {
    if (d[0] == 0) s->doors_open = (d[1] & 0x0F) != 0;
    if (d[0] == 1) s->brightness_raw = d[2];
  }
}

/* Writes a cyclic object's payload when it changed: 0, or the failure. */
static INT32 put(INT32 object, USIGN8 *last, USIGN8 *payload, INT32 length) {
  if (memcmp(last, payload, (size_t)length) == 0) return 0;
  memcpy(last, payload, (size_t)length);
  return CANPC_write_object(object, length, payload);
}

/* Each cyclic object's payload from the state: 0, or the first failure. */
static INT32 update(const dashboard *s, const INT32 objects[3], USIGN32 now_us) {
  static USIGN8 last[3][4] = {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}};
  const unsigned long odometer = (unsigned long)(s->odometer_km * 10.0) & 0xFFFFFF;
  const unsigned chime = s->doors_open && s->speed_kmh > 5.0 ? 1 : 0;
  /* Rounded: each DashTime frame goes a whole number of seconds after the start, and the value
   * written in the half second before it is the one it carries. */
  const unsigned long seconds = ((USIGN32)(now_us - s->start_us + 500000u) / 1000000u) % 86400u;
  USIGN8 info[4] = {(USIGN8)odometer, (USIGN8)(odometer >> 8), (USIGN8)(odometer >> 16), 150 /* 75 % */};
  USIGN8 requests[2] = {(USIGN8)chime, (USIGN8)s->brightness_raw};
  USIGN8 time_of_day[4] = {(USIGN8)seconds, (USIGN8)(seconds >> 8), (USIGN8)(seconds >> 16 & 1), 0};
  INT32 r;
  if ((r = put(objects[0], last[0], info, 4)) != 0) return r;
  if ((r = put(objects[1], last[1], requests, 2)) != 0) return r;
  return put(objects[2], last[2], time_of_day, 4);
}

int main(int argc, char **argv) {
  static const USIGN32 idents[3] = {DASH_INFO, DASH_REQUESTS, DASH_TIME};
  static const USIGN32 rates_ms[3] = {100, 50, 1000};
  dashboard s;
  INT32 objects[3], r = 0;
  param_struct e;
  memset(&s, 0, sizeof s);
  s.brightness_raw = 200;
  if (argc == 3 && strcmp(argv[1], "--odometer") == 0) {
    char *end;
    s.odometer_km = strtod(argv[2], &end);
    if (*end || !(s.odometer_km >= 0 && s.odometer_km < 1677721.5)) {
      fprintf(stderr, "dashboard: --odometer takes kilometres, 0 to 1677721.5\n");
      return 2;
    }
  } else if (argc != 1) {
    fprintf(stderr, "usage: dashboard [--odometer KM]\n");
    return 2;
  }
  signal(SIGINT, stop);
  signal(SIGTERM, stop);
  /* 500 kbit/s on both channels, which start together; only channel 1's frames are read. */
  if ((r = INIPC_initialize_board(NULL)) != 0 || (r = CANPC_initialize_chip(2, 1, 12, 3, 0)) != 0 ||
      (r = CANPC_initialize_chip2(2, 1, 12, 3, 0)) != 0 ||
      (r = CANPC_initialize_interface(1, 0, 1, 0, 0, 0, 0, 0, 0, 0)) != 0) {
    fprintf(stderr, "dashboard: setting up the board failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }
  for (int i = 0; i < 3 && r == 0; ++i) r = CANPC_define_object(idents[i], &objects[i], 1, 0, 0, 0);
  if (r == 0) r = CANPC_start_chip();
  if (r == 0) r = CANPC_get_time(&s.start_us);
  if (r == 0) r = update(&s, objects, s.start_us);
  for (int i = 0; i < 3 && r == 0; ++i) r = CANPC_define_cyclic(objects[i], rates_ms[i], 0);
  if (r != 0) {
    fprintf(stderr, "dashboard: starting its messages failed: %d\n", (int)r);
    INIPC_close_board();
    return 1;
  }
  fprintf(stderr, "dashboard: running, odometer %.1f km\n", s.odometer_km);
  while (!stopping) {
    r = CANPC_read_ac(&e);
    if (r < 0) {
      fprintf(stderr, "dashboard: reading failed: %d\n", (int)r);
      break;
    }
    if (r == 0) {
      struct timespec pause = {0, 1000000}; /* nothing waiting: look again in a millisecond */
      nanosleep(&pause, NULL);
    } else if (e.Can == 1 && (r & 0xFF) == 1) { /* a data frame on channel 1 */
      heard(&s, &e);
    }
    USIGN32 now = 0;
    if (CANPC_get_time(&now) == 0 && (r = update(&s, objects, now)) != 0) {
      fprintf(stderr, "dashboard: updating its messages failed: %d\n", (int)r);
      break;
    }
  }
  INIPC_close_board();
  return r < 0 ? 1 : 0;
}
