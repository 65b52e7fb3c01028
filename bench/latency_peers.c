/* latency_peers: the two ends of the latency benchmark that are plain SocketCAN programs
 * (scripts/bench-latency.sh), on a raw socket of one interface:
 *   latency_peers pinger IF N GAP_US   sends N pings (123#, a 4-byte sequence number) GAP_US
 *                                      apart, each answered by 124# with the same bytes;
 *                                      prints "rtt_us p50 P p99 P max M lost L"
 *   latency_peers plain IF             answers each ping at once, blocking in poll() between */
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int open_raw(const char *iface) {
  struct sockaddr_can addr;
  int fd = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  memset(&addr, 0, sizeof addr);
  addr.can_family = AF_CAN;
  addr.can_ifindex = (int)if_nametoindex(iface);
  if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("latency_peers: raw socket");
    exit(1);
  }
  return fd;
}

static long long now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int by_value(const void *a, const void *b) {
  const long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

static int plain(const char *iface) {
  const int fd = open_raw(iface);
  struct can_frame f;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) return 1;
    if (read(fd, &f, sizeof f) != (ssize_t)sizeof f || f.can_id != 0x123) continue;
    f.can_id = 0x124;
    if (write(fd, &f, sizeof f) != (ssize_t)sizeof f) return 1;
  }
}

static int pinger(const char *iface, long n, long gap_us) {
  const int fd = open_raw(iface);
  long long *rtt = calloc((size_t)n, sizeof *rtt);
  long got = 0, lost = 0, i;
  long long next = now_us();
  struct can_frame ping, f;
  if (!rtt) return 1;
  for (i = 0; i < n; ++i) {
    long long sent, deadline;
    int answered = 0;
    while (now_us() < next) usleep(50);
    memset(&ping, 0, sizeof ping);
    ping.can_id = 0x123;
    ping.len = 4;
    memcpy(ping.data, &i, 4);
    sent = now_us();
    if (write(fd, &ping, sizeof ping) != (ssize_t)sizeof ping) return 1;
    deadline = sent + 50000;
    while (!answered && now_us() < deadline) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, (int)((deadline - now_us()) / 1000) + 1) <= 0) continue;
      if (read(fd, &f, sizeof f) == (ssize_t)sizeof f && f.can_id == 0x124 && memcmp(f.data, &i, 4) == 0) {
        rtt[got++] = now_us() - sent;
        answered = 1;
      }
    }
    lost += !answered;
    next += gap_us;
  }
  qsort(rtt, (size_t)got, sizeof *rtt, by_value);
  if (got == 0) {
    printf("rtt_us p50 - p99 - max - lost %ld\n", lost);
    return 1;
  }
  printf("rtt_us p50 %lld p99 %lld max %lld lost %ld\n", rtt[got / 2], rtt[(got * 99) / 100], rtt[got - 1], lost);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "pinger") == 0) return pinger(argv[2], atol(argv[3]), atol(argv[4]));
  if (argc == 3 && strcmp(argv[1], "plain") == 0) return plain(argv[2]);
  fprintf(stderr, "usage: latency_peers pinger IF N GAP_US | plain IF\n");
  return 2;
}
