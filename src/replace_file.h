// Replacing a settings file so that its service only ever finds the old text
// or the whole new one, even after a crash, a power loss, a signal or a
// second run of the tool writing the same file at the same time; and so
// that no other local user can read the new text, redirect the write or
// hold the tool back.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "trel/error.h"
#include "unique_fd.h"
#include "writer_lock.h"

namespace lumeo {

using trel::Error;

// A signal mask as the kernel takes it, signal n as bit n - 1: the C
// library's own sigset_t leaves out the signals it keeps for itself.
using KernelSignals = std::uint64_t;
static_assert(_NSIG - 1 <= 64, "a signal mask of 64 bits");

// One replacement of the file at `path`, by way of "<path>.tmp" beside it:
//
//   FileReplacement file(path);
//   trel::Assert(file.createTemp());
//   ... make the text ...
//   trel::Assert(file.commit(text));
//
// From createTemp() until the object is gone, the replacement holds the
// writers' lock (writer_lock.h), so replacements never share the temporary
// file; nothing that waits for a person may happen in between. `path`
// changes only when commit() renames the finished temporary file over it.
// Whatever way the replacement ends before that (a failed step, or an
// unwinding failure between the two calls), the temporary file is closed
// and removed by the time the object is gone.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Takes the writers' lock, opens the directory of `path` and from then on
  // works only through that descriptor, so a directory swapped in under the
  // same name later is never written. Removes whatever an earlier run left
  // at "<path>.tmp" and creates the temporary file anew, never through a
  // link. When `path` is a regular file, the temporary file takes its
  // owner, group, extended attributes (ACLs among them) and permission
  // bits, less set-user-ID, set-group-ID, sticky and write for others;
  // otherwise it takes the directory's owner and group and mode 0666 less
  // the umask and less every bit for others: the settings hold passwords.
  // Every signal whose default action ends the process is held back from
  // here until the temporary file is renamed or removed, so none of them
  // can leave a copy behind; one that came meanwhile then takes effect. (A
  // fault of the tool itself still ends it at once.) Creates
  // no directory. The folder is reached without a step another account
  // could redirect (safe_folder.h), and a folder that others may write is
  // refused: "<folder>: writable by other users (mode <mode>)".
  Error createTemp();

  // Writes `text` into the temporary file, syncs it to disk, closes it,
  // renames it over `path` and syncs the directory, so the rename itself
  // survives a power loss; then lets the lock go. Call once, after
  // createTemp() succeeded. A failure before the rename leaves `path` as it
  // was and removes the temporary file; only the directory sync can fail
  // after the rename, and then `path` already holds the new text.
  Error commit(std::string_view text);

 private:
  Error createTempLocked(const struct stat& directory);
  Error giveOldFileAttributes(const struct stat& old, int oldFile);
  Error giveNewFileAttributes(const struct stat& directory);
  Error failBeforeRename(Error error);
  void releaseSignals();
  void discard();

  std::string path_;
  std::string tempPath_;
  std::string directory_;
  std::string name_;      // of `path` in its directory
  std::string tempName_;  // of the temporary file in that directory
  WriterLock lock_;
  UniqueFd dir_;
  UniqueFd fd_;
  bool created_ = false;  // the temporary file is ours and not yet renamed
  bool signalsHeld_ = false;
  KernelSignals callerSignals_ = 0;  // the mask to return to
};

}  // namespace lumeo
