// A folder for programs the tool is to run: one that only root, or the user
// running the tests, may write, on a path whose every folder is the same,
// wherever the tests themselves were started (a clone below /tmp is not
// such a place, and the tool would pass over a program there).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testfolders {

// Made by mkdtemp under /run as root and under $XDG_RUNTIME_DIR otherwise,
// mode 0755 so that a test running the tool as another user still finds
// what is in it; removed with everything in it when the object goes, by
// the process that made it only (a forked child that exits leaves it).
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* base = ::geteuid() == 0 ? "/run" : ::getenv("XDG_RUNTIME_DIR");
    if (base == nullptr || *base == '\0') {
      whyNot_ = "no folder only root and this user may write: XDG_RUNTIME_DIR is not set";
      return;
    }
    std::string pattern = std::string(base) + "/lumeo-tests-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
      whyNot_ = "cannot make a folder in " + std::string(base) + ": " + std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    if (!path_.empty() && ::getpid() == maker_) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Empty when none could be made; whyNot() then says why.
  const std::string& path() const { return path_; }
  const std::string& whyNot() const { return whyNot_; }

 private:
  std::string path_;
  std::string whyNot_;
  pid_t maker_ = ::getpid();
};

}  // namespace testfolders
