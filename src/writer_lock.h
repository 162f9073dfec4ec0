// The lock that lets one replacement of a settings file at a time go on.
// It is taken for each replacement, from its temporary file's creation
// until the folder is synced after the rename, not for a whole run: two
// overlapping inits take turns file by file, so each file ends whole, but
// the five files may end up from different runs.
//
// It lives in a directory of the tool's own that only root can enter
// (lockDirectory(), /run/lumeo-deploy in production), not on the services'
// folders: flock(2) needs no more than a descriptor open for reading, so a
// lock on a folder that other users can open is a lock they can hold, and
// with it stop every run of the tool.
#pragma once

#include <chrono>

#include "trel/error.h"
#include "unique_fd.h"

namespace lumeo {

using trel::Error;

// How long a run waits for another run's replacement before it gives up.
// A replacement takes milliseconds and never waits for a person, so a lock
// held this long is a stuck or stopped run, not a busy one.
inline constexpr std::chrono::seconds kWriterLockWait{10};

class WriterLock {
 public:
  WriterLock() = default;
  ~WriterLock() { release(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Creates the lock directory (mode 0700) when it is missing, opens the
  // lock file in it (created 0600) without following links, checks that
  // both are this user's alone, and waits at most kWriterLockWait for the
  // lock. Anything else standing there, or a lock still held after the
  // wait, is an error naming the path: "<lock path> is busy: ...". Within
  // a command's run (run_folders.h) the lock file is opened and checked
  // once and kept open between replacements, unlocked.
  Error take(std::chrono::milliseconds wait = kWriterLockWait);

  // Lets the lock go; it is also let go when the object is gone.
  void release();

 private:
  UniqueFd own_;     // the lock file, where no run keeps it
  int locked_ = -1;  // the descriptor holding the lock, own_'s or the run's
};

}  // namespace lumeo
