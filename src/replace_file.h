// Replacing a settings file so that its service only ever finds the old text
// or the whole new one, even after a crash or a power loss.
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
// `path` changes only when commit() renames the finished temporary file over
// it. Whatever way the replacement ends before that (a failed step, or an
// unwinding failure between the two calls), the temporary file is closed and
// removed by the time the object is gone.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Creates "<path>.tmp", or truncates one left over from an earlier run,
  // with mode 0666 less the umask. Creates no directory, and fails on a
  // symbolic link rather than follow it: the name is predictable and the
  // tool runs as root.
  Error createTemp();

  // Writes `text` into the temporary file, syncs it to disk, closes it,
  // renames it over `path` and syncs the directory, so the rename itself
  // survives a power loss. Call once, after createTemp() succeeded. A failure
  // before the rename leaves `path` as it was and removes the temporary file;
  // a failure of the directory sync comes after the rename, so `path` already
  // holds the new text.
  Error commit(std::string_view text);

  const std::string& tempPath() const { return tempPath_; }

 private:
  Error failBeforeRename(Error error);
  void discard();

  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
  bool created_ = false;  // the temporary file is ours and not yet renamed
};

}  // namespace lumeo
