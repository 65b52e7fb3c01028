// Where a named bus lives: a socket in a folder that only its user can enter, so that no other
// user can join it, read it or send on it. The folder is $XDG_RUNTIME_DIR/talvero, or
// /tmp/talvero-UID where there is no runtime folder (containers, CI jobs, su and sudo shells);
// either is made 0700 and refused if it is a link, another user's, or open to others.
#pragma once

#include <sys/un.h>

#include <string>

namespace talvero {

// Whether `name` may name a bus: 1 to 64 letters, digits, '_', '-' and '.', not starting with
// '.' or '-'.
bool valid_bus_name(const std::string &name);
// The user's folder of buses, made if missing: "" and the folder, or the reason it cannot be.
std::string bus_folder(std::string &folder);
// The bus's socket, FOLDER/NAME.bus, and beside it the lock that its host holds while it runs.
inline std::string bus_socket(const std::string &folder, const std::string &name) { return folder + "/" + name + ".bus"; }
inline std::string bus_lock(const std::string &socket) { return socket.substr(0, socket.size() - 4) + ".lock"; }
// In virtual time, the page beside them where the host keeps the bus's time for its programs to
// read (a 64-bit count of microseconds at its start).
inline std::string bus_time_page(const std::string &socket) { return socket.substr(0, socket.size() - 4) + ".time"; }
// The socket's address: false when the path is too long for one.
bool bus_address(const std::string &socket, sockaddr_un &out);
// Whether something other than a socket sits in the socket's place: a file that no bus made,
// which is never read or removed.
bool not_a_bus(const std::string &socket);

}  // namespace talvero
