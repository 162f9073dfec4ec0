#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "copy_attributes.h"
#include "file_at.h"
#include "file_kind.h"
#include "paths.h"
#include "safe_folder.h"
#include "trel/fd_write.h"

namespace lumeo {
namespace {

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What a replaced file may keep of its mode: set-user-ID, set-group-ID and
// sticky mean nothing on a settings file but danger, and a file of
// passwords that everyone may write is a file anyone can take over.
constexpr mode_t kKeptModeBits = 0775;
// A new file is never open to others: it holds passwords and token seeds.
constexpr mode_t kNewModeBits = 0660;

// Every signal whose default action ends the process: an operator's or a
// supervisor's request, and what a caller can arrange before it starts the
// tool (interval timers, CPU limits, F_SETOWN on an inherited descriptor, a
// parent-death signal of any number, real-time signals). Held back while a
// temporary file exists, each takes effect right after it is renamed or
// removed instead of leaving it behind. The signals the kernel sends for a
// fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are held too, as
// anyone may send them: a fault the tool itself raises while one is held
// still ends it at once, since the kernel lets no mask hold such a signal
// back. So are 32 and 33, which the C library keeps for its threads and
// leaves out of every mask it is asked to set, though anyone may send them
// and they end this process, which has no handler for them: the mask is
// set with the system call itself.
KernelSignals endingSignals() {
  KernelSignals set = ~KernelSignals{0};
  for (const int kept : {// Their default is to stop, continue or nothing.
                         SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH,
                         // Cannot be held back.
                         SIGKILL}) {
    set &= ~(KernelSignals{1} << (kept - 1));
  }
  return set;
}

int setSignalMask(int how, const KernelSignals* set, KernelSignals* old) {
  return static_cast<int>(::syscall(SYS_rt_sigprocmask, how, set, old, sizeof(KernelSignals)));
}

}  // namespace

FileReplacement::FileReplacement(std::string path)
    : path_(std::move(path)),
      tempPath_(path_ + ".tmp"),
      directory_(directoryOf(path_)),
      name_(nameOf(path_)),
      tempName_(name_ + ".tmp") {}

FileReplacement::~FileReplacement() { discard(); }

Error FileReplacement::createTemp() {
  if (Error error = lock_.take()) return error;
  // Every later step goes through this descriptor: the name may be swapped
  // for another directory meanwhile by whoever may write its parent, and
  // the sync after the rename needs nothing that could still fail to open.
  // The folder is reached without a step that another account could
  // redirect (safe_folder.h).
  Folder folder;
  if (Error error = openFolder(directory_, folder)) return failBeforeRename(error);
  dir_ = std::move(folder.fd);
  if (Error error = createTempLocked(folder.st)) return failBeforeRename(error);
  return {};
}

Error FileReplacement::createTempLocked(const struct stat& directory) {
  // Whoever may write the folder may have planted the file being replaced,
  // and the new file, passwords and all, would keep its owner; the sticky
  // bit does not help, since the planted file is the writer's own.
  if ((directory.st_mode & S_IWOTH) != 0) {
    return Error(directory_ + ": writable by other users (mode " + modeText(directory.st_mode) + ")");
  }

  // What the operator set on the file being replaced carries over to the
  // new file. It is looked at before it is opened, so a link, a device or
  // anything else but a regular file is replaced like a missing one and
  // never opened; should something else take the name before the open, it
  // counts as missing too.
  struct stat old {};
  FileAt oldFile;
  if (::fstatat(dir_.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(old.st_mode)) {
      if (Error error = openFileAt(dir_.get(), name_, path_, O_RDONLY, oldFile)) return error;
    }
  } else if (errno != ENOENT) {
    return trel::errnoError("stat " + path_, errno);
  }

  const KernelSignals held = endingSignals();
  if (setSignalMask(SIG_BLOCK, &held, &callerSignals_) != 0) return trel::errnoError("rt_sigprocmask", errno);
  signalsHeld_ = true;

  // Until it has its final owner and mode, the temporary file is readable by
  // root alone: a descriptor opened by anyone else in between would
  // otherwise see the new text later on.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd_.reset(::openat(dir_.get(), tempName_.c_str(), kFlags, 0600));
  if (!fd_ && errno == EEXIST) {
    // Left over by an interrupted run, or planted: a hard link would have
    // the text written into another file, and a foreign owner's file would
    // stay theirs. Only a file this run creates is ever written.
    if (::unlinkat(dir_.get(), tempName_.c_str(), 0) != 0 && errno != ENOENT) {
      return trel::errnoError("unlink " + tempPath_, errno);
    }
    fd_.reset(::openat(dir_.get(), tempName_.c_str(), kFlags, 0600));
  }
  if (!fd_) return trel::errnoError("open " + tempPath_, errno);
  created_ = true;

  if (oldFile.kind == FileAt::Kind::kRegular) return giveOldFileAttributes(oldFile.st, oldFile.fd.get());
  return giveNewFileAttributes(directory);
}

Error FileReplacement::giveOldFileAttributes(const struct stat& old, int oldFile) {
  // Owner first: a change of owner clears the set-ID bits and file
  // capabilities. The mode comes last: copying an access ACL sets the mode
  // bits it implies, the dangerous ones among them.
  if (::fchown(fd_.get(), old.st_uid, old.st_gid) != 0) return trel::errnoError("chown " + tempPath_, errno);
  if (Error error = copyAttributes(oldFile, path_, fd_.get(), tempPath_)) return error;
  if (::fchmod(fd_.get(), old.st_mode & kKeptModeBits) != 0) return trel::errnoError("chmod " + tempPath_, errno);
  return {};
}

Error FileReplacement::giveNewFileAttributes(const struct stat& directory) {
  // The directory's owner and group: a service account that owns its cfg
  // folder reads its settings, and nobody else is let in by the new file.
  if (::fchown(fd_.get(), directory.st_uid, directory.st_gid) != 0) {
    return trel::errnoError("chown " + tempPath_, errno);
  }
  const mode_t mode = 0666 & ~currentUmask() & kNewModeBits;
  if (::fchmod(fd_.get(), mode) != 0) return trel::errnoError("chmod " + tempPath_, errno);
  return {};
}

Error FileReplacement::commit(std::string_view text) {
  if (Error error = trel::writeAll(fd_.get(), text, "write " + tempPath_)) return failBeforeRename(error);
  if (::fsync(fd_.get()) != 0) return failBeforeRename(trel::errnoError("fsync " + tempPath_, errno));
  // Linux releases the descriptor even when close fails, so it is never
  // closed a second time; the failure itself may mean lost data.
  if (::close(fd_.release()) != 0) return failBeforeRename(trel::errnoError("close " + tempPath_, errno));
  if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), name_.c_str()) != 0) {
    return failBeforeRename(trel::errnoError("rename " + tempPath_ + " " + path_, errno));
  }
  created_ = false;
  releaseSignals();

  const int synced = ::fsync(dir_.get());
  const int syncErrno = errno;
  discard();
  if (synced != 0) return trel::errnoError("fsync " + directory_, syncErrno);
  return {};
}

Error FileReplacement::failBeforeRename(Error error) {
  discard();
  return error;
}

void FileReplacement::releaseSignals() {
  if (!signalsHeld_) return;
  signalsHeld_ = false;
  // A signal that came meanwhile is delivered here and ends the process as
  // it would have, with nothing of this replacement left behind.
  (void)setSignalMask(SIG_SETMASK, &callerSignals_, nullptr);
}

void FileReplacement::discard() {
  fd_.reset();
  if (created_) {
    // Best effort: the step has already failed with its own error. Removed
    // before the lock goes, so it is never another run's file.
    ::unlinkat(dir_.get(), tempName_.c_str(), 0);
    created_ = false;
  }
  releaseSignals();
  // Nothing was written through the directory's descriptor, so closing it
  // cannot lose anything worth reporting.
  dir_.reset();
  lock_.release();
}

}  // namespace lumeo
