// Where the tool takes a program it runs as root from: PATH's absolute
// folders, and of what they hold only a file nobody but root may change.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "trel/error.h"

namespace lumeo {

using trel::Error;

// Where a program is looked for: the absolute entries of `path` (a PATH
// value, or null when PATH is unset) in their order. Empty and relative
// entries are skipped; with no absolute entry at all, the standard system
// path /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin.
std::vector<std::string> searchDirectories(const char* path);

// The first regular file called `name` with an execute bit in
// `directories` that walkOnlyRootMayChange (safe_folder.h) reaches with
// `self` as the tool's own account, as "<directory>/<name>" in `program`.
// A candidate that fails is passed over for the next. Errors:
// - "<name>: not found in PATH" when no directory holds one at all;
// - "<name>: not found in PATH where only root may write (passed over
//   <candidate>: <reason>; ...)" when every one there was passed over,
//   each with walkOnlyRootMayChange's text; a `self` other than 0 reads
//   "only root and uid <self>".
Error findProgram(const std::string& name, const std::vector<std::string>& directories, uid_t self,
                  std::string& program);

}  // namespace lumeo
