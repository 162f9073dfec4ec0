#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "trel/fd_write.h"

namespace lumeo {
namespace {

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)), tempPath_(path_ + ".tmp") {}

FileReplacement::~FileReplacement() { discard(); }

Error FileReplacement::createTemp() {
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  fd_ = ::open(tempPath_.c_str(), kFlags | O_EXCL, 0666);
  if (fd_ < 0 && errno == EEXIST) {
    // A file left over from an interrupted run is truncated and used again.
    // It keeps the mode it was created with, so it is given the mode a new
    // file would get: the settings file must not inherit a stale mode.
    fd_ = ::open(tempPath_.c_str(), kFlags | O_TRUNC, 0666);
    if (fd_ >= 0) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      if (::fchmod(fd_, 0666 & ~mask) != 0) {
        const int err = errno;
        created_ = true;
        discard();
        return trel::errnoError("chmod " + tempPath_, err);
      }
    }
  }
  if (fd_ < 0) return trel::errnoError("open " + tempPath_, errno);
  created_ = true;
  return {};
}

Error FileReplacement::commit(std::string_view text) {
  if (Error error = trel::writeAll(fd_, text, "write " + tempPath_)) return failBeforeRename(error);
  if (::fsync(fd_) != 0) return failBeforeRename(trel::errnoError("fsync " + tempPath_, errno));
  // Linux releases the descriptor even when close fails, so it is never
  // closed a second time; the failure itself may mean lost data.
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return failBeforeRename(trel::errnoError("close " + tempPath_, errno));
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    return failBeforeRename(trel::errnoError("rename " + tempPath_ + " " + path_, errno));
  }
  created_ = false;

  const std::string directory = directoryOf(path_);
  const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return trel::errnoError("open " + directory, errno);
  const int synced = ::fsync(dirFd);
  const int syncErrno = errno;
  // Nothing was written through this descriptor, so closing it cannot lose
  // anything worth reporting.
  ::close(dirFd);
  if (synced != 0) return trel::errnoError("fsync " + directory, syncErrno);
  return {};
}

Error FileReplacement::failBeforeRename(Error error) {
  discard();
  return error;
}

void FileReplacement::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (created_) {
    // Best effort: the step has already failed with its own error.
    ::unlink(tempPath_.c_str());
    created_ = false;
  }
}

}  // namespace lumeo
