#include "host_link.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "bus_place.h"
#include "settings.h"
#include "talvero_standins.h"

namespace talvero {
namespace {

using wire::Kind;
using wire::Message;

constexpr uint64_t kConnectTimeoutUs = 5000000;  // to reach the bus, starting its host if need be
constexpr int kAnswerTimeoutMs = 2000;           // for the host's answer to a Hello

// The bus host, beside this library.
std::string host_program() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void *>(&reach_host), &info) == 0 || !info.dli_fname) return "";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/talvero-bus-host";
}

// Starts the bus's host, detached in a session of its own so that the terminal's signals do not
// reach it: "" once it listens (or another host already did), else why not.
std::string start_host(const std::string &socket_path) {
  const std::string program = host_program();
  if (program.empty() || ::access(program.c_str(), X_OK) != 0)
    return "no bus host at " + program + " (" + std::strerror(errno) + ")";
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(socket_path.c_str()), nullptr};
  // An empty environment: the host keeps wall time, whatever clock its starter runs on.
  char *envp[] = {nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ready[1]);
  if (spawned != 0) {
    ::close(ready[0]);
    return program + ": " + std::strerror(spawned);
  }
  // Its first process leaves at once, its child runs the bus: the caller keeps no child.
  while (::syscall(SYS_wait4, pid, nullptr, 0, nullptr) < 0 && errno == EINTR) {}
  std::string said;
  char buf[256];
  pollfd p{ready[0], POLLIN, 0};
  while (wall_poll(&p, 1, kAnswerTimeoutMs) > 0) {
    const ssize_t n = ::syscall(SYS_read, ready[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (said == "ready" || said == "busy") return "";
  return said.empty() ? "its host did not start" : said;
}

// Connected and answered: 0; 1 to try again (no host, or one that was leaving); else a failure
// after a message.
INT32 connect_once(const std::string &name, const std::string &path, const sockaddr_un &addr, const Message &hello,
                   Message &answer, int &out) {
  if (not_a_bus(path)) {
    complain("bus " + name + ": " + path + " is not a bus; remove it");
    return TALVERO_E_ARG;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    complain(std::string("bus ") + name + ": socket: " + std::strerror(errno));
    return TALVERO_E_ARG;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED) return 1;
    complain("bus " + name + ": " + path + ": " + std::strerror(e));
    return TALVERO_E_ARG;
  }
  answer = {};
  pollfd p{fd, POLLIN, 0};
  ssize_t n = -1;
  if (::send(fd, &hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello) &&
      wall_poll(&p, 1, kAnswerTimeoutMs) > 0)
    n = ::recv(fd, &answer, sizeof answer, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {  // a host that was leaving
    ::close(fd);
    return 1;
  }
  const bool ours = n == static_cast<ssize_t>(sizeof answer) && answer.a == wire::kMagic &&
                    (answer.kind == Kind::Welcome || answer.kind == Kind::Refused);
  if (!ours || answer.b != wire::kVersion) {
    ::close(fd);
    complain("bus " + name + ": " + path +
             (ours ? " was made by another version of this library (its version " + std::to_string(answer.b) +
                         ", this one's " + std::to_string(wire::kVersion) + ")"
                   : " does not answer as a bus does; remove it if no program of yours uses it"));
    return TALVERO_E_ARG;
  }
  if (answer.kind == Kind::Refused) {
    ::close(fd);
    out = -1;
  } else {
    out = fd;
  }
  return 0;
}

}  // namespace

int wall_poll(pollfd *fds, nfds_t n, int timeout_ms) {
  timespec span{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  return static_cast<int>(::syscall(SYS_ppoll, fds, n, timeout_ms < 0 ? nullptr : &span, nullptr, 0));
}

INT32 reach_host(const std::string &name, const Message &hello, Message &answer, int &fd) {
  std::string folder;
  if (!valid_bus_name(name)) {
    complain("bus name '" + name + "': 1 to 64 letters, digits, '_', '-' or '.', not starting with '.' or '-'");
    return TALVERO_E_ARG;
  }
  if (const std::string why = bus_folder(folder); !why.empty()) {
    complain("bus " + name + ": " + why);
    return TALVERO_E_ARG;
  }
  const std::string path = bus_socket(folder, name);
  sockaddr_un addr;
  if (!bus_address(path, addr)) {
    complain("bus " + name + ": " + path + " is too long a path for a socket");
    return TALVERO_E_ARG;
  }
  // The deadline is on the kernel's monotonic clock, not a program's virtual one.
  const auto wall_us = [] {
    timespec t{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
  };
  for (const uint64_t deadline = wall_us() + kConnectTimeoutUs;;) {
    const INT32 r = connect_once(name, path, addr, hello, answer, fd);
    if (r == 0) return 0;
    if (r != 1) return r;
    if (wall_us() >= deadline) {
      complain("bus " + name + ": could not reach its host at " + path);
      return TALVERO_E_ARG;
    }
    if (const std::string why = start_host(path); !why.empty()) {
      complain("bus " + name + ": " + why);
      return TALVERO_E_ARG;
    }
  }
}

}  // namespace talvero
