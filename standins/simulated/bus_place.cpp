/*
 * Decides whether a bus's name, folder and socket path can be used, before anything binds or
 * connects there. The folder is made if missing and then inspected as it stands on disk. Failures
 * go back to the caller as text or a bool, and no file is removed here.
 */
#include "bus_place.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace talvero {

bool valid_bus_name(const std::string &name) {
  if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

std::string bus_folder(std::string &folder) {
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  folder = runtime && runtime[0] == '/' ? std::string(runtime) + "/talvero"
                                        : "/tmp/talvero-" + std::to_string(::geteuid());
  // An existing entry is no failure, as the folder outlives a run; the checks below judge whatever
  // is there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return folder + ": cannot make the folder of buses: " + std::strerror(errno);
  struct stat st {};
  // lstat, because stat would follow a link and judge its target instead.
  if (::lstat(folder.c_str(), &st) != 0) return folder + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return folder + ": not a folder (a link or a file is in its place); remove it";
  if (st.st_uid != ::geteuid())
    return folder + ": belongs to user " + std::to_string(st.st_uid) + ", not to this one; buses are their user's alone";
  // Mode 0755 leaves 055 here and is refused.
  if ((st.st_mode & 077) != 0)
    return folder + ": others may enter it (mode 0" + std::to_string((st.st_mode >> 6) & 7) +
           std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + "); make it 0700";
  return "";
}

bool bus_address(const std::string &socket, sockaddr_un &out) {
  out = sockaddr_un{};
  out.sun_family = AF_UNIX;
  // An equal length is refused too, since the copy below needs one byte more for the terminating
  // NUL.
  if (socket.size() >= sizeof out.sun_path) return false;
  std::memcpy(out.sun_path, socket.c_str(), socket.size() + 1);
  return true;
}

bool not_a_bus(const std::string &socket) {
  // A missing path gives false, so a free place counts as usable.
  struct stat st {};
  return ::lstat(socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode);
}

}  // namespace talvero
