// A folder of the test process's own for the files it writes, made at the first use under
// $TMPDIR (else /tmp) and removed, with everything in it, when the process ends. A child the
// test forks shares it and leaves it to the parent.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class Scratch {
 public:
  static const Scratch &folder() {
    static const Scratch s;
    return s;
  }
  const std::string &path() const { return path_; }

  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

 private:
  Scratch() : owner_(::getpid()) {
    for (const char *base : {static_cast<const char *>(std::getenv("TMPDIR")), "/tmp"}) {
      if (!base || !*base) continue;
      std::string templ = std::string(base) + "/talvero-test-XXXXXX";
      if (::mkdtemp(templ.data())) {
        path_ = templ;
        return;
      }
    }
    std::abort();  // no temporary folder at all: nothing here could run
  }
  ~Scratch() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  pid_t owner_;
  std::string path_;
};

// The path of `name` in the test's own folder.
inline std::string scratch(const std::string &name) { return Scratch::folder().path() + "/" + name; }
