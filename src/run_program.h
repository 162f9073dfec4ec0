// Running another program to its end and reporting how it ended: the
// absolute-PATH search a root tool may trust, the spawn attributes, and a
// wait that ends with the program itself.
#pragma once

#include <string>
#include <vector>

#include "trel/error.h"

namespace lumeo {

using trel::Error;

// Runs argv[0], found in searchDirectories() of the tool's own PATH, with
// exactly `argv` and the environment `env`, every signal at its default
// action and none blocked. Standard input is /dev/null; standard output and
// standard error share one pipe whose output is read as it comes and
// dropped, so the program never blocks on a full pipe and its words never
// reach the caller. The program's exit ends the wait, not the pipe's end: a
// process it leaves behind holding the pipe delays nothing. Waits for the
// program itself with no time limit. The errors name the whole command line
// as above.
Error runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Where a program is looked for: the absolute entries of `path` (a PATH
// value, or null when PATH is unset) in their order. Empty and relative
// entries are skipped; with no absolute entry at all, the standard system
// path /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin.
std::vector<std::string> searchDirectories(const char* path);

}  // namespace lumeo
