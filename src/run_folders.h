// What one run of a command keeps open, so that it walks to and checks each
// folder once however many files it replaces: the folders its walks passed
// through, and the writers' lock file.
//
// init replaces five files under one install root and takes the writers'
// lock for each; walked afresh, the root's folders and the lock's folder
// would be opened and looked at five times over. The walks (safe_folder.h)
// and the lock (writer_lock.h) keep what they reached here instead while
// a RunFolders lives; without one, each starts anew. What is kept stays
// the very folder that was checked, whatever is renamed meanwhile.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include "unique_fd.h"

namespace lumeo {

struct RunFolders {
  // A folder reached by a path written without links or "..", kept by that
  // path: an O_PATH descriptor and what fstat said of it when the walk
  // checked it.
  struct Kept {
    UniqueFd fd;
    struct stat st {};
  };
  std::map<std::string, Kept, std::less<>> walked;

  // The writers' lock file once opened and checked; locked only while a
  // replacement holds it.
  UniqueFd lockFile;

  // From construction to destruction this is the running command's; one at
  // a time.
  RunFolders();
  ~RunFolders();
  RunFolders(const RunFolders&) = delete;
  RunFolders& operator=(const RunFolders&) = delete;

  // The running command's, or null outside a run.
  static RunFolders* current();
};

}  // namespace lumeo
