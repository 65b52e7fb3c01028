// A program's clock in virtual time: libtalvero-virtual-time.so, loaded ahead of everything
// (LD_PRELOAD) by talvero-sim --virtual-time. It puts the named bus's time in place of the
// machine's: the monotonic clocks read the bus's time, the real-time clock the bus's start plus
// bus time, and every sleep and every timeout of a wait ends when the bus's time reaches it.
//
// The bus's host moves its time on only while every such program waits (bus_host.cpp). So this
// library tells the host, over a connection of its own (wire.h), when the last of the program's
// threads that use the clock or the board goes into a wait (Idle, with the earliest end of a
// wait) and when one wakes for something other than time, a descriptor that became ready
// (Busy). A thread joins the count at its first clock reading or wait. A thread blocked without a
// timeout in read() on a pipe or a terminal, in waitpid(), or in an untimed condition or
// semaphore wait or a join of another thread, waits too: it holds nothing.
//
// The time is read from the page the host keeps beside the bus's socket. The host's Time
// messages, which end the waits that are over, are read by whichever waiting thread polls the
// connection first, or else by a thread of this library's own: a sleep or a poll is ended by a
// word to its thread's eventfd, which it polls beside the program's descriptors and the
// connection; a timed condition wait, which cannot watch a descriptor, by a broadcast (and it
// returns to its caller, as woken, each 20 ms of wall time); a timed semaphore wait by looking
// again each millisecond of wall time.
//
// Everything here runs in the program's own calls; none of it crosses into the program but the
// functions it replaces, with their C signatures.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus_place.h"
#include "host_link.h"
#include "wire.h"

namespace talvero {

void complain(const std::string &what) { std::fprintf(stderr, "talvero-sim: %s\n", what.c_str()); }

namespace {

using wire::Kind;
using wire::Message;

constexpr uint64_t kNever = UINT64_MAX;
constexpr long kSliceNs = 1000000;  // a semaphore wait looks again this often (wall)
constexpr long kCondSliceNs = 20000000;  // a condition wait returns to its caller this often (wall)

// The functions replaced, as the C library has them.
struct Real {
  int (*clock_gettime)(clockid_t, timespec *);
  int (*ppoll)(pollfd *, nfds_t, const timespec *, const sigset_t *);
  int (*epoll_pwait)(int, epoll_event *, int, int, const sigset_t *);
  int (*cond_timedwait)(pthread_cond_t *, pthread_mutex_t *, const timespec *);
  int (*cond_clockwait)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *);
  int (*sem_timedwait)(sem_t *, const timespec *);
  ssize_t (*read)(int, void *, size_t);
  ssize_t (*readv)(int, const iovec *, int);
  pid_t (*waitpid)(pid_t, int *, int);
  int (*clock_nanosleep)(clockid_t, int, const timespec *, timespec *);
  int (*nanosleep)(const timespec *, timespec *);
  int (*select)(int, fd_set *, fd_set *, fd_set *, timeval *);
  int (*pselect)(int, fd_set *, fd_set *, fd_set *, const timespec *, const sigset_t *);
  int (*sem_clockwait)(sem_t *, clockid_t, const timespec *);
  int (*cond_wait)(pthread_cond_t *, pthread_mutex_t *);
  int (*sem_wait)(sem_t *);
  int (*join)(pthread_t, void **);
};

Real &real() {
  static Real r = [] {
    Real x{};
    x.clock_gettime = reinterpret_cast<decltype(x.clock_gettime)>(::dlsym(RTLD_NEXT, "clock_gettime"));
    x.ppoll = reinterpret_cast<decltype(x.ppoll)>(::dlsym(RTLD_NEXT, "ppoll"));
    x.epoll_pwait = reinterpret_cast<decltype(x.epoll_pwait)>(::dlsym(RTLD_NEXT, "epoll_pwait"));
    // The condition variable of today's ABI, not the compatibility one that a plain lookup finds.
    x.cond_timedwait =
        reinterpret_cast<decltype(x.cond_timedwait)>(::dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2"));
    x.cond_clockwait = reinterpret_cast<decltype(x.cond_clockwait)>(::dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    x.sem_timedwait = reinterpret_cast<decltype(x.sem_timedwait)>(::dlsym(RTLD_NEXT, "sem_timedwait"));
    x.read = reinterpret_cast<decltype(x.read)>(::dlsym(RTLD_NEXT, "read"));
    x.readv = reinterpret_cast<decltype(x.readv)>(::dlsym(RTLD_NEXT, "readv"));
    x.waitpid = reinterpret_cast<decltype(x.waitpid)>(::dlsym(RTLD_NEXT, "waitpid"));
    x.clock_nanosleep = reinterpret_cast<decltype(x.clock_nanosleep)>(::dlsym(RTLD_NEXT, "clock_nanosleep"));
    x.nanosleep = reinterpret_cast<decltype(x.nanosleep)>(::dlsym(RTLD_NEXT, "nanosleep"));
    x.select = reinterpret_cast<decltype(x.select)>(::dlsym(RTLD_NEXT, "select"));
    x.pselect = reinterpret_cast<decltype(x.pselect)>(::dlsym(RTLD_NEXT, "pselect"));
    x.sem_clockwait = reinterpret_cast<decltype(x.sem_clockwait)>(::dlsym(RTLD_NEXT, "sem_clockwait"));
    x.cond_wait = reinterpret_cast<decltype(x.cond_wait)>(::dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2"));
    x.sem_wait = reinterpret_cast<decltype(x.sem_wait)>(::dlsym(RTLD_NEXT, "sem_wait"));
    x.join = reinterpret_cast<decltype(x.join)>(::dlsym(RTLD_NEXT, "pthread_join"));
    return x;
  }();
  return r;
}

// A wait of one thread, on its stack while it lasts.
struct Waiter {
  uint64_t deadline = kNever;  // bus time, microseconds
  bool woken = false;          // ended by time: counted as running again by whoever read the Time
  bool watch = false;          // it polls the board's socket
  int efd = -1;                // its thread's eventfd, for a sleep or a poll
  pthread_cond_t *cond = nullptr;
  Waiter *prev = nullptr, *next = nullptr;
};

struct Thread {
  bool counted = false;  // it uses the clock: the host waits for it
  bool inside = false;   // this library's own calls: passed to the C library as they are
  int efd = -1;
  uint64_t waits = 0;    // waits made
};
thread_local Thread self __attribute__((tls_model("initial-exec")));

enum State { kUnknown, kOn, kOff };
std::atomic<int> g_state{kUnknown};
std::atomic<uint64_t> g_welcome_now{0};
std::atomic<uint64_t> *g_now = &g_welcome_now;  // the bus's time, microseconds: the host's page
uint64_t g_start = 0, g_real_start = 0;  // the bus's time and the real-time clock at the Welcome
std::string g_bus;

// Under g_lock.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_join_lock = PTHREAD_MUTEX_INITIALIZER;
int g_fd = -1, g_board = -1;
int g_running = 0;       // counted threads not in a wait
bool g_told_idle = false;
uint32_t g_seen = 0;     // the last Time read
Waiter *g_waiters = nullptr;
pthread_key_t g_key;

struct Inside {
  bool was;
  Inside() : was(self.inside) { self.inside = true; }
  ~Inside() { self.inside = was; }
};

void send_host(const Message &m) {
  if (g_fd >= 0) ::send(g_fd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void tell_idle() {
  uint64_t deadline = kNever;
  bool watch = false;
  for (const Waiter *w = g_waiters; w; w = w->next)
    if (!w->woken) {
      deadline = std::min(deadline, w->deadline);
      watch = watch || w->watch;
    }
  send_host({Kind::Idle, 0, deadline, {}, g_seen, watch ? 1u : 0u, 0});
  g_told_idle = true;
}

void wake(Waiter &w) {
  if (w.efd >= 0) {
    const uint64_t one = 1;
    if (::syscall(SYS_write, w.efd, &one, sizeof one) < 0) {}  // already signalled
  }
  if (w.cond) ::pthread_cond_broadcast(w.cond);
}

// The thread joins the count (under g_lock).
void count_self() {
  if (self.counted) return;
  self.counted = true;
  ::pthread_setspecific(g_key, &self);
  if (g_running++ == 0 && g_told_idle) {
    send_host({Kind::Busy, 0, 0, {}, 0, 0, 0});
    g_told_idle = false;
  }
}

void enter(Waiter &w) {
  ::pthread_mutex_lock(&g_lock);
  count_self();
  w.next = g_waiters;
  if (g_waiters) g_waiters->prev = &w;
  g_waiters = &w;
  if (--g_running == 0) tell_idle();
  ::pthread_mutex_unlock(&g_lock);
}

void leave(Waiter &w) {
  ++self.waits;
  ::pthread_mutex_lock(&g_lock);
  if (w.prev) w.prev->next = w.next;
  else g_waiters = w.next;
  if (w.next) w.next->prev = w.prev;
  if (!w.woken) {
    if (g_running == 0 && g_told_idle) {
      send_host({Kind::Busy, 0, 0, {}, 0, 0, 0});
      g_told_idle = false;
    }
    ++g_running;
  }
  ::pthread_mutex_unlock(&g_lock);
  if (w.woken && w.efd >= 0) {  // its word, if it came after another cause ended the wait
    uint64_t count = 0;
    if (::syscall(SYS_read, w.efd, &count, sizeof count) < 0) {}
  }
}

// Whether the host's time has ended the wait.
bool over(const Waiter &w) {
  ::pthread_mutex_lock(&g_lock);
  const bool woken = w.woken;
  ::pthread_mutex_unlock(&g_lock);
  return woken;
}

// A thread that ends leaves the count.
void thread_ends(void *) {
  if (self.counted) {
    ::pthread_mutex_lock(&g_lock);
    self.counted = false;
    if (--g_running == 0) tell_idle();
    ::pthread_mutex_unlock(&g_lock);
  }
  if (self.efd >= 0) ::close(self.efd);
  self.efd = -1;
}

std::string command_line(uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline", text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "?";
  char buf[512];
  const ssize_t n = ::syscall(SYS_read, fd, buf, sizeof buf);
  ::close(fd);
  for (ssize_t i = 0; i < n; ++i) text += buf[i] ? buf[i] : ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A message of the host's: a Time ends the waits that are over, a Held names a holder.
void take(const Message &m) {
  if (m.kind == Kind::Held) {
    const Inside guard;
    complain("bus " + g_bus + ": its time has been held for " + std::to_string(m.b) + " s by pid " +
             std::to_string(m.a) + " (" + command_line(m.a) + "), which neither waits nor reads");
    return;
  }
  if (m.kind != Kind::Time) return;
  ::pthread_mutex_lock(&g_lock);
  if (m.a > g_seen) g_seen = m.a;
  g_told_idle = false;  // the host takes the program to run now
  for (Waiter *w = g_waiters; w; w = w->next)
    if (!w->woken && w->deadline <= m.c) {
      w->woken = true;
      ++g_running;
      wake(*w);
    }
  // Another cause had ended the wait the host ended: the program waits still.
  if (g_running == 0) tell_idle();
  ::pthread_mutex_unlock(&g_lock);
}

// Takes what the host has sent, without waiting: whether the connection is still there.
bool drain() {
  Message batch[wire::kBatch];
  for (;;) {
    const ssize_t n = ::recv(g_fd, batch, sizeof batch, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(Message); ++i) take(batch[i]);
  }
}

// The clock's thread: reads the host's messages when no waiting thread does.
void *follow(void *) {
  self.inside = true;
  for (;;) {
    pollfd p{g_fd, POLLIN, 0};
    if (real().ppoll(&p, 1, nullptr, nullptr) < 0 && errno != EINTR) break;
    if (!drain()) break;
  }
  // The host is gone: every wait ends, and the program runs on the machine's clock from here.
  complain("bus " + g_bus + ": its host is gone; the program's clock is the machine's from here");
  ::pthread_mutex_lock(&g_lock);
  g_state.store(kOff);
  for (Waiter *w = g_waiters; w; w = w->next)
    if (!w->woken) w->woken = true, ++g_running, wake(*w);
  ::pthread_mutex_unlock(&g_lock);
  return nullptr;
}

// A child forked by the program follows the bus anew, as a program of its own, once it uses
// the clock.
void forked() {
  ::pthread_mutex_init(&g_lock, nullptr);
  ::pthread_mutex_init(&g_join_lock, nullptr);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1, g_board = -1, g_running = 0, g_told_idle = false, g_waiters = nullptr;
  self.counted = false;
  g_state.store(kUnknown);
}

void join() {
  const char *bus = std::getenv("TALVERO_SIM_TIME_BUS");
  if (!bus || !*bus) {
    g_state.store(kOff);
    return;
  }
  g_bus = bus;
  uint64_t start_with = 0, held_s = 0;
  if (const char *v = std::getenv("TALVERO_SIM_START_WITH")) start_with = std::strtoull(v, nullptr, 10);
  if (const char *v = std::getenv("TALVERO_SIM_HELD_S")) held_s = std::strtoull(v, nullptr, 10);
  Message hello{Kind::Join, static_cast<int32_t>(std::min<uint64_t>(held_s, 86400)), 0, {}, wire::kMagic,
                wire::kVersion, start_with};
  Message answer{};
  int fd = -1;
  if (reach_host(g_bus, hello, answer, fd) != 0) std::_Exit(2);
  if (answer.kind == Kind::Refused) {
    complain("bus " + g_bus + (answer.channel == static_cast<int32_t>(wire::Refusal::Mode)
                                   ? " runs in real time: a program in virtual time cannot join it"
                                   : ": its host refused this program's clock"));
    std::_Exit(2);
  }
  g_fd = fd;
  g_start = answer.time_us, g_real_start = answer.c;
  g_welcome_now.store(answer.time_us);
  // The host's time page, beside its socket in the user's own folder.
  std::string folder;
  bus_folder(folder);
  const std::string page = bus_time_page(bus_socket(folder, g_bus));
  const int page_fd = ::open(page.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  void *mapped = page_fd >= 0 && ::fstat(page_fd, &st) == 0 && st.st_uid == ::geteuid() && st.st_size >= 4096
                     ? ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, page_fd, 0)
                     : MAP_FAILED;
  if (page_fd >= 0) ::close(page_fd);
  if (mapped == MAP_FAILED) {
    complain("bus " + g_bus + ": " + page + ": not its host's time page");
    std::_Exit(2);
  }
  g_now = static_cast<std::atomic<uint64_t> *>(mapped);
  ::pthread_key_create(&g_key, thread_ends);
  ::pthread_atfork(nullptr, nullptr, forked);
  pthread_t t;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (::pthread_create(&t, &attr, follow, nullptr) != 0) {
    complain("bus " + g_bus + ": no thread to follow its time");
    std::_Exit(2);
  }
  ::pthread_attr_destroy(&attr);
  g_state.store(kOn);
}

// Whether the program follows the bus's time; joins the bus at the first call.
bool on() {
  const int s = g_state.load(std::memory_order_acquire);
  if (s != kUnknown) return s == kOn && !self.inside;
  if (self.inside) return false;
  Inside guard;
  ::pthread_mutex_lock(&g_join_lock);
  if (g_state.load() == kUnknown) join();
  ::pthread_mutex_unlock(&g_join_lock);
  return g_state.load() == kOn;
}

// On for a thread that waits: counted from its first wait.
bool counting() {
  if (!on()) return false;
  if (!self.counted) {
    ::pthread_mutex_lock(&g_lock);
    count_self();
    ::pthread_mutex_unlock(&g_lock);
  }
  return true;
}

uint64_t now_us() { return g_now->load(std::memory_order_acquire); }
uint64_t real_us() { return g_real_start + (now_us() - g_start); }

uint64_t ceil_us(const timespec &t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + (static_cast<uint64_t>(t.tv_nsec) + 999u) / 1000u;
}
void to_timespec(uint64_t us, timespec &t) {
  t.tv_sec = static_cast<time_t>(us / 1000000u);
  t.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
}
bool monotonic(clockid_t c) {
  return c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_MONOTONIC_COARSE || c == CLOCK_BOOTTIME;
}
bool realtime(clockid_t c) { return c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE || c == CLOCK_TAI; }
// An absolute time of `c` as bus time.
uint64_t bus_time(clockid_t c, const timespec &t) {
  const uint64_t us = ceil_us(t);
  if (!realtime(c)) return us;
  return us >= g_real_start ? g_start + (us - g_real_start) : 0;
}
// The end of a relative wait of `t`.
uint64_t after(const timespec &t) { return now_us() + ceil_us(t); }

int thread_efd() {
  if (self.efd < 0) self.efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return self.efd;
}

// Waits until bus time `deadline`: 0, or -1 with EINTR when a signal came first.
int sleep_until(uint64_t deadline) {
  if (deadline <= now_us()) return 0;
  Waiter w;
  w.deadline = deadline;
  w.efd = thread_efd();
  enter(w);
  int result = 0;
  for (;;) {
    pollfd p[2] = {{w.efd, POLLIN, 0}, {g_fd, POLLIN, 0}};
    const int r = real().ppoll(p, 2, nullptr, nullptr);
    if (r > 0 && p[1].revents) drain();
    if (over(w)) break;
    if (r < 0 && errno == EINTR) {
      result = -1;
      break;
    }
  }
  leave(w);
  if (result < 0) errno = EINTR;
  return result;
}

// ppoll until bus time `deadline`: as ppoll.
int poll_until(pollfd *fds, nfds_t n, uint64_t deadline, const sigset_t *mask) {
  const timespec zero{0, 0};
  int r = real().ppoll(fds, n, &zero, mask);
  if (r != 0 || deadline <= now_us()) return r;
  pollfd few[64];
  std::vector<pollfd> many;
  pollfd *all = few;
  if (n + 2 > 64) {
    many.resize(n + 2);
    all = many.data();
  }
  std::memcpy(all, fds, n * sizeof(pollfd));
  Waiter w;
  w.deadline = deadline;
  w.efd = thread_efd();
  all[n] = {w.efd, POLLIN, 0};
  all[n + 1] = {g_fd, POLLIN, 0};
  for (nfds_t i = 0; i < n; ++i) w.watch = w.watch || (fds[i].fd == g_board && g_board >= 0);
  enter(w);
  for (;;) {
    r = real().ppoll(all, n + 2, nullptr, mask);
    if (r < 0) break;
    if (all[n].revents) --r;
    if (all[n + 1].revents) {
      --r;
      drain();
    }
    if (r > 0) break;
    if (over(w)) break;
    uint64_t count = 0;
    if (::syscall(SYS_read, w.efd, &count, sizeof count) < 0) {}
  }
  const int e = errno;
  leave(w);
  for (nfds_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
  errno = e;
  return r;
}

uint64_t deadline_ms(int timeout) { return timeout < 0 ? kNever : now_us() + static_cast<uint64_t>(timeout) * 1000u; }
uint64_t deadline_ts(const timespec *t) { return t ? after(*t) : kNever; }

// select by poll, its sets read and written back.
int select_until(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, uint64_t deadline, const sigset_t *mask) {
  std::vector<pollfd> fds;
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd) {
    short events = 0;
    if (rd && FD_ISSET(fd, rd)) events |= POLLIN;
    if (wr && FD_ISSET(fd, wr)) events |= POLLOUT;
    if (ex && FD_ISSET(fd, ex)) events |= POLLPRI;
    if (events) fds.push_back({fd, events, 0});
  }
  const int r = poll_until(fds.data(), fds.size(), deadline, mask);
  if (r < 0) return r;
  for (fd_set *s : {rd, wr, ex})
    if (s) FD_ZERO(s);
  int bits = 0;
  for (const pollfd &p : fds) {
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    if (rd && (p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) FD_SET(p.fd, rd), ++bits;
    if (wr && (p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR))) FD_SET(p.fd, wr), ++bits;
    if (ex && (p.events & POLLPRI) && (p.revents & POLLPRI)) FD_SET(p.fd, ex), ++bits;
  }
  return bits;
}

// A condition's clock: glibc keeps it in bit 1 of __wrefs (set: the monotonic clock).
clockid_t cond_clock(const pthread_cond_t *c) {
  return (c->__data.__wrefs & 2) ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

// A wall time of `c` one slice from now.
timespec slice_from_now(clockid_t c, long slice_ns = kSliceNs) {
  timespec t{};
  real().clock_gettime(c, &t);
  t.tv_nsec += slice_ns;
  if (t.tv_nsec >= 1000000000L) t.tv_nsec -= 1000000000L, ++t.tv_sec;
  return t;
}

// A timed condition wait. A signal the program sent while this thread was between two slices
// of the real wait would be lost to it: so after a slice it returns as woken, which a condition
// wait may always do, and its caller looks at what it waits for and waits again.
int cond_until(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t c, uint64_t deadline) {
  if (deadline <= now_us()) return ETIMEDOUT;
  Waiter w;
  w.deadline = deadline;
  w.cond = cond;
  enter(w);
  const timespec slice = slice_from_now(c, kCondSliceNs);
  int r = real().cond_clockwait ? real().cond_clockwait(cond, mutex, c, &slice) : real().cond_timedwait(cond, mutex, &slice);
  if (r == ETIMEDOUT && !over(w)) r = 0;
  leave(w);
  return r;
}

int sem_until(sem_t *sem, uint64_t deadline) {
  if (::sem_trywait(sem) == 0) return 0;
  if (deadline <= now_us()) {
    errno = ETIMEDOUT;
    return -1;
  }
  Waiter w;
  w.deadline = deadline;
  enter(w);
  int r;
  for (;;) {
    const timespec slice = slice_from_now(CLOCK_REALTIME);
    r = real().sem_timedwait(sem, &slice);
    if (r == 0 || errno != ETIMEDOUT || over(w)) break;
  }
  const int e = errno;
  leave(w);
  errno = e;
  return r;
}

// Whether a read of `fd` would block: then the thread waits, holding nothing, while it does.
bool would_block(int fd) {
  pollfd p{fd, POLLIN, 0};
  const timespec zero{0, 0};
  if (real().ppoll(&p, 1, &zero, nullptr) != 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_NONBLOCK);
}

// A thread that takes part, in a call that waits without an end: it waits, holding nothing.
bool untimed() { return self.counted && !self.inside && g_state.load(std::memory_order_relaxed) == kOn; }

template <typename Call>
auto blocked(Call call) {
  Waiter w;
  enter(w);
  const auto r = call();
  const int e = errno;
  leave(w);
  errno = e;
  return r;
}

}  // namespace
}  // namespace talvero

using namespace talvero;

#define TALVERO_EXPORT extern "C" __attribute__((visibility("default")))

// The board's socket, which the shared bus names once it has joined.
TALVERO_EXPORT void talvero_virtual_time_watch(int fd) {
  if (!on()) return;
  ::pthread_mutex_lock(&g_lock);
  g_board = fd;
  ::pthread_mutex_unlock(&g_lock);
}

// The waits this thread has made: the board's polling loops ask it.
TALVERO_EXPORT uint64_t talvero_virtual_time_waits() { return self.waits; }

TALVERO_EXPORT int clock_gettime(clockid_t c, timespec *t) noexcept {
  if ((!monotonic(c) && !realtime(c)) || !counting()) return real().clock_gettime(c, t);
  to_timespec(monotonic(c) ? now_us() : real_us(), *t);
  return 0;
}

TALVERO_EXPORT int gettimeofday(timeval *tv, void *tz) noexcept {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);  // the bus's, where the program follows it
  tv->tv_sec = t.tv_sec, tv->tv_usec = static_cast<suseconds_t>(t.tv_nsec / 1000);
  if (tz) std::memset(tz, 0, 2 * sizeof(int));
  return 0;
}

TALVERO_EXPORT time_t time(time_t *out) noexcept {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  if (out) *out = t.tv_sec;
  return t.tv_sec;
}

TALVERO_EXPORT int clock_nanosleep(clockid_t c, int flags, const timespec *req, timespec *rem) {
  if (!req || (!monotonic(c) && !realtime(c)) || !counting())
    return real().clock_nanosleep(c, flags, req, rem);
  const uint64_t deadline = (flags & TIMER_ABSTIME) ? bus_time(c, *req) : after(*req);
  if (sleep_until(deadline) == 0) return 0;
  if (rem && !(flags & TIMER_ABSTIME)) to_timespec(deadline > now_us() ? deadline - now_us() : 0, *rem);
  return EINTR;
}

TALVERO_EXPORT int nanosleep(const timespec *req, timespec *rem) {
  if (!req || !counting()) return real().nanosleep(req, rem);
  const uint64_t deadline = after(*req);
  if (sleep_until(deadline) == 0) return 0;
  if (rem) to_timespec(deadline > now_us() ? deadline - now_us() : 0, *rem);
  return -1;
}

TALVERO_EXPORT int usleep(useconds_t us) {
  const timespec t{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
  return nanosleep(&t, nullptr);
}

TALVERO_EXPORT unsigned int sleep(unsigned int seconds) {
  const timespec t{static_cast<time_t>(seconds), 0};
  timespec rem{0, 0};
  if (nanosleep(&t, &rem) == 0) return 0;
  return static_cast<unsigned int>(rem.tv_sec + (rem.tv_nsec > 0 ? 1 : 0));
}

TALVERO_EXPORT int ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask) {
  if ((timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0) || !counting())
    return real().ppoll(fds, n, timeout, mask);
  return poll_until(fds, n, deadline_ts(timeout), mask);
}

TALVERO_EXPORT int poll(pollfd *fds, nfds_t n, int timeout) {
  if (timeout == 0 || !counting()) {
    timespec t{timeout / 1000, (timeout % 1000) * 1000000L};
    return real().ppoll(fds, n, timeout < 0 ? nullptr : &t, nullptr);
  }
  return poll_until(fds, n, deadline_ms(timeout), nullptr);
}

TALVERO_EXPORT int pselect(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, const timespec *timeout,
                           const sigset_t *mask) {
  if ((timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0) || !counting())
    return real().pselect(nfds, rd, wr, ex, timeout, mask);
  return select_until(nfds, rd, wr, ex, deadline_ts(timeout), mask);
}

TALVERO_EXPORT int select(int nfds, fd_set *rd, fd_set *wr, fd_set *ex, timeval *timeout) {
  const bool zero = timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0;
  if (zero || !counting()) return real().select(nfds, rd, wr, ex, timeout);
  uint64_t deadline = kNever;
  if (timeout)
    deadline = now_us() + static_cast<uint64_t>(timeout->tv_sec) * 1000000u + static_cast<uint64_t>(timeout->tv_usec);
  const int r = select_until(nfds, rd, wr, ex, deadline, nullptr);
  if (timeout && r >= 0) {  // Linux's select leaves the time not slept in its argument
    const uint64_t left = deadline > now_us() ? deadline - now_us() : 0;
    timeout->tv_sec = static_cast<time_t>(left / 1000000u);
    timeout->tv_usec = static_cast<suseconds_t>(left % 1000000u);
  }
  return r;
}

TALVERO_EXPORT int epoll_pwait(int epfd, epoll_event *events, int most, int timeout, const sigset_t *mask) {
  if (timeout == 0 || !counting()) return real().epoll_pwait(epfd, events, most, timeout, mask);
  const uint64_t deadline = deadline_ms(timeout);
  for (;;) {
    const int r = real().epoll_pwait(epfd, events, most, 0, mask);
    if (r != 0) return r;
    pollfd p{epfd, POLLIN, 0};
    const int ready = poll_until(&p, 1, deadline, mask);
    if (ready <= 0) return ready;
  }
}

TALVERO_EXPORT int epoll_wait(int epfd, epoll_event *events, int most, int timeout) {
  return epoll_pwait(epfd, events, most, timeout, nullptr);
}

TALVERO_EXPORT int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec *abstime) {
  if (!counting()) return real().cond_timedwait(cond, mutex, abstime);
  const clockid_t c = cond_clock(cond);
  return cond_until(cond, mutex, c, bus_time(c, *abstime));
}

TALVERO_EXPORT int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t c,
                                          const timespec *abstime) {
  if ((!monotonic(c) && !realtime(c)) || !counting())
    return real().cond_clockwait(cond, mutex, c, abstime);
  return cond_until(cond, mutex, c, bus_time(c, *abstime));
}

TALVERO_EXPORT int sem_timedwait(sem_t *sem, const timespec *abstime) {
  if (!counting()) return real().sem_timedwait(sem, abstime);
  return sem_until(sem, bus_time(CLOCK_REALTIME, *abstime));
}

TALVERO_EXPORT int sem_clockwait(sem_t *sem, clockid_t c, const timespec *abstime) {
  if (!counting()) return real().sem_clockwait(sem, c, abstime);
  return sem_until(sem, bus_time(c, *abstime));
}

TALVERO_EXPORT ssize_t read(int fd, void *buf, size_t n) {
  if (!untimed() || !would_block(fd)) return real().read(fd, buf, n);
  return blocked([&] { return real().read(fd, buf, n); });
}

TALVERO_EXPORT ssize_t readv(int fd, const iovec *iov, int count) {
  if (!untimed() || !would_block(fd)) return real().readv(fd, iov, count);
  return blocked([&] { return real().readv(fd, iov, count); });
}

TALVERO_EXPORT pid_t waitpid(pid_t pid, int *status, int options) {
  if (!untimed() || (options & WNOHANG)) return real().waitpid(pid, status, options);
  return blocked([&] { return real().waitpid(pid, status, options); });
}

TALVERO_EXPORT pid_t wait(int *status) { return waitpid(-1, status, 0); }

// Waits without a timeout for another thread.
TALVERO_EXPORT int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
  if (!untimed()) return real().cond_wait(cond, mutex);
  return blocked([&] { return real().cond_wait(cond, mutex); });
}

TALVERO_EXPORT int sem_wait(sem_t *sem) {
  if (!untimed()) return real().sem_wait(sem);
  if (::sem_trywait(sem) == 0) return 0;
  return blocked([&] { return real().sem_wait(sem); });
}

TALVERO_EXPORT int pthread_join(pthread_t thread, void **result) {
  if (!untimed()) return real().join(thread, result);
  return blocked([&] { return real().join(thread, result); });
}

// The same calls as a program built with _FORTIFY_SOURCE makes them (Debian builds so), with
// their checks of the buffer's size.
TALVERO_EXPORT int __poll_chk(pollfd *fds, nfds_t n, int timeout, size_t size) {
  if (n > size / sizeof(pollfd)) std::abort();
  return poll(fds, n, timeout);
}

TALVERO_EXPORT int __ppoll_chk(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *mask, size_t size) {
  if (n > size / sizeof(pollfd)) std::abort();
  return ppoll(fds, n, timeout, mask);
}

TALVERO_EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t size) {
  if (n > size) std::abort();
  return read(fd, buf, n);
}
