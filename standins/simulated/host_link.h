// Reaching a named bus's host: the bus's socket in the user's folder of buses, the host started
// beside this library when none listens, a Hello sent and the host's answer read. The board's
// shared bus and a program's virtual clock both join a bus this way.
#pragma once

#include <poll.h>

#include <string>

#include "canL2.h"
#include "wire.h"

namespace talvero {

// poll(2) by the kernel's own call: the waits of reaching the host are in wall time, even in a
// program whose poll() follows a virtual clock.
int wall_poll(pollfd *fds, nfds_t n, int timeout_ms);

// Connects to bus `name`, starting its host if none listens, sends `hello` and reads the answer:
// 0 with the answer (a Welcome, or a Refused, whose descriptor is closed) and the connected
// descriptor; else a failure code after a message.
INT32 reach_host(const std::string &name, const wire::Message &hello, wire::Message &answer, int &fd);

}  // namespace talvero
