#include "replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

FileReplacement::FileReplacement(std::string path)
    : path_(std::move(path)), tempPath_(path_ + ".tmp"), directory_(directoryOf(path_)) {}

FileReplacement::~FileReplacement() { discard(); }

Error FileReplacement::createTemp() {
  // The directory is opened first: its descriptor carries the lock, and the
  // sync after the rename needs nothing that could still fail to open.
  dirFd_ = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return trel::errnoError("open " + directory_, errno);
  // The directory rather than a lock file of its own: the lock must not
  // leave a new file in the service's cfg directory. Two runs writing the
  // same settings file take turns; the wait ends when the other run's
  // replacement does, which never waits for anyone.
  while (::flock(dirFd_, LOCK_EX) != 0) {
    if (errno != EINTR) return failBeforeRename(trel::errnoError("flock " + directory_, errno));
  }
  if (Error error = createTempLocked()) return failBeforeRename(error);
  return {};
}

Error FileReplacement::createTempLocked() {
  // What the operator set on the file being replaced: owner, group and mode
  // carry over to the new file. A link or other non-regular file at the path
  // is replaced like a missing one.
  struct stat old {};
  bool keepOld = false;
  if (::lstat(path_.c_str(), &old) == 0) {
    keepOld = S_ISREG(old.st_mode);
  } else if (errno != ENOENT) {
    return trel::errnoError("stat " + path_, errno);
  }

  // Until it has the old file's owner and mode, the temporary file is
  // readable by root alone: a descriptor opened by anyone else in between
  // would otherwise see the new text later on.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const mode_t createMode = keepOld ? 0600 : 0666;
  fd_ = ::open(tempPath_.c_str(), kFlags, createMode);
  if (fd_ < 0 && errno == EEXIST) {
    // Left over by an interrupted run, or planted: a hard link would have
    // the text written into another file, and a foreign owner's file would
    // stay theirs. Only a file this run creates is ever written.
    if (::unlink(tempPath_.c_str()) != 0 && errno != ENOENT) return trel::errnoError("unlink " + tempPath_, errno);
    fd_ = ::open(tempPath_.c_str(), kFlags, createMode);
  }
  if (fd_ < 0) return trel::errnoError("open " + tempPath_, errno);
  created_ = true;

  if (keepOld) {
    // Owner first: a change of owner clears the set-user-ID and
    // set-group-ID bits that the mode then sets again.
    if (::fchown(fd_, old.st_uid, old.st_gid) != 0) return trel::errnoError("chown " + tempPath_, errno);
    if (::fchmod(fd_, old.st_mode & 07777) != 0) return trel::errnoError("chmod " + tempPath_, errno);
  }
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

  const int synced = ::fsync(dirFd_);
  const int syncErrno = errno;
  discard();
  if (synced != 0) return trel::errnoError("fsync " + directory_, syncErrno);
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
    // Best effort: the step has already failed with its own error. Removed
    // before the lock goes, so it is never another run's file.
    ::unlink(tempPath_.c_str());
    created_ = false;
  }
  if (dirFd_ >= 0) {
    // Nothing was written through this descriptor, so closing it cannot
    // lose anything worth reporting; it lets the lock go.
    ::close(dirFd_);
    dirFd_ = -1;
  }
}

}  // namespace lumeo
