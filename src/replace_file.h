// Replacing a settings file so that its service only ever finds the old text
// or the whole new one, even after a crash, a power loss or a second run of
// the tool writing the same file at the same time.
#pragma once

#include <string>
#include <string_view>

#include "trel/error.h"

namespace lumeo {

using trel::Error;

// One replacement of the file at `path`, by way of "<path>.tmp" beside it:
//
//   FileReplacement file(path);
//   trel::Assert(file.createTemp());
//   ... make the text ...
//   trel::Assert(file.commit(text));
//
// From createTemp() until the object is gone, the replacement holds an
// exclusive lock on the directory of `path`, so replacements of the same
// file never share the temporary file; nothing that waits for a person may
// happen in between. `path` changes only when commit() renames the finished
// temporary file over it. Whatever way the replacement ends before that (a
// failed step, or an unwinding failure between the two calls), the temporary
// file is closed and removed by the time the object is gone.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Opens the directory, waits for its lock, removes whatever an earlier run
  // left at "<path>.tmp" (a file, a link of either kind) and creates the
  // temporary file anew, never through a link: the name is predictable and
  // the tool runs as root. When `path` is a regular file, the temporary file
  // takes its owner, group and permission bits, so a replacement never widens
  // what the operator set; otherwise it gets mode 0666 less the umask.
  // Creates no directory.
  Error createTemp();

  // Writes `text` into the temporary file, syncs it to disk, closes it,
  // renames it over `path` and syncs the directory, so the rename itself
  // survives a power loss; then lets the lock go. Call once, after
  // createTemp() succeeded. A failure before the rename leaves `path` as it
  // was and removes the temporary file; only the directory sync can fail
  // after the rename, and then `path` already holds the new text.
  Error commit(std::string_view text);

 private:
  Error createTempLocked();
  Error failBeforeRename(Error error);
  void discard();

  std::string path_;
  std::string tempPath_;
  std::string directory_;
  int dirFd_ = -1;  // the directory, locked while open
  int fd_ = -1;
  bool created_ = false;  // the temporary file is ours and not yet renamed
};

}  // namespace lumeo
