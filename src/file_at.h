// Opening a file by its name in a folder already open, the one way the tool
// opens what others may have placed there: the lock, the monitor file and a
// settings file being replaced.
#pragma once

#include <sys/stat.h>

#include <string>

#include "trel/error.h"
#include "unique_fd.h"

namespace lumeo {

using trel::Error;

// What stands at a name, opened only when it is a regular file.
struct FileAt {
  enum class Kind { kRegular, kMissing, kNotRegular };
  Kind kind = Kind::kMissing;
  UniqueFd fd;        // open when kRegular
  struct stat st {};  // what fstat (or, where the open failed, fstatat) saw, unless kMissing
};

// Opens `name` in the folder `dir` with `flags` (O_CREAT with `mode` too),
// never following a link (O_NOFOLLOW), never waiting for a FIFO's writer
// (O_NONBLOCK), never taking a terminal as the controlling one (O_NOCTTY),
// close-on-exec, and looks with fstat at what it opened. A missing name
// (without O_CREAT) and anything but a regular file are no error: `kind`
// says which, and nothing stays open. Errors: "open <path>: <reason>" and
// "stat <path>: <reason>", `path` naming the file.
Error openFileAt(int dir, const std::string& name, const std::string& path, int flags, FileAt& out, mode_t mode = 0);

}  // namespace lumeo
