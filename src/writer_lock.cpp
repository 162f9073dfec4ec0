#include "writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "file_at.h"
#include "file_kind.h"
#include "paths.h"
#include "run_folders.h"
#include "safe_folder.h"

namespace lumeo {
namespace {

// What only this user may use: owned by it, nothing for group or others.
// Anything else was made by someone who could then hold the lock, or swap
// the file under it.
Error ownedAlone(const std::string& path, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("{}: owned by uid {}, not by uid {}", path, st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return Error(fmt::format("{}: open to other users (mode {})", path, modeText(st.st_mode)));
  }
  return {};
}

Error openDirectory(const std::string& path, UniqueFd& out) {
  // The folder it stands in is reached without a step another account could
  // redirect, and the directory made and opened in it, never through a link.
  Folder parent;
  if (Error error = walkToFolder(directoryOf(path), parent)) return error;
  const std::string name = nameOf(path);
  // The mode is the most the directory gets; the umask may only narrow it.
  if (::mkdirat(parent.fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return trel::errnoError("mkdir " + path, errno);
  }
  UniqueFd dir(::openat(parent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int error = errno;
    struct stat st;
    if (::fstatat(parent.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      return Error(path + ": not a directory (" + fileKind(st.st_mode) + ")");
    }
    return trel::errnoError("open " + path, error);
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return trel::errnoError("stat " + path, errno);
  if (Error error = ownedAlone(path, st)) return error;
  out = std::move(dir);
  return {};
}

Error openLockFile(int dir, const std::string& path, UniqueFd& out) {
  FileAt file;
  if (Error error = openFileAt(dir, "lock", path, O_RDWR | O_CREAT, file, 0600)) return error;
  if (file.kind != FileAt::Kind::kRegular) return notRegularFile(path, file.st.st_mode);
  if (Error error = ownedAlone(path, file.st)) return error;
  out = std::move(file.fd);
  return {};
}

void sleepFor(std::chrono::milliseconds wait) {
  timespec remaining{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

}  // namespace

Error WriterLock::take(std::chrono::milliseconds wait) {
  release();
  RunFolders* run = RunFolders::current();
  if (run == nullptr || !run->lockFile) {
    const std::string directory(lockDirectory());
    UniqueFd dir;
    if (Error error = openDirectory(directory, dir)) return error;
    UniqueFd file;
    if (Error error = openLockFile(dir.get(), lockPath(), file)) return error;
    (run != nullptr ? run->lockFile : own_) = std::move(file);
  }
  const int file = own_ ? own_.get() : run->lockFile.get();

  // Asked again and again rather than waited for: a blocking flock cannot
  // be given a time limit without a signal handler, and the tool has none.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return trel::errnoError("flock " + lockPath(), errno);
    if (Clock::now() >= deadline) {
      return Error(fmt::format("{} is busy: another run has held it for {:g} s", lockPath(),
                               std::chrono::duration<double>(wait).count()));
    }
    sleepFor(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  locked_ = file;
  return {};
}

void WriterLock::release() {
  // A lock file the run keeps open is unlocked for the next replacement;
  // closing this object's own lets its lock go.
  if (locked_ >= 0 && !own_) (void)::flock(locked_, LOCK_UN);
  locked_ = -1;
  own_.reset();
}

}  // namespace lumeo
