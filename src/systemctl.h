// Running the service manager, and the process running beneath it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trel/error.h"

namespace lumeo {

using trel::Error;

// Runs `systemctl <action> <service>` and waits for it; its output is
// dropped. A failure unwinds through trel::Assert with one of:
//   "systemctl: not found in PATH"
//   "systemctl start corda: exit status 5"
//   "systemctl start corda: killed by signal 9"
//   "systemctl start corda: <strerror>"  (any other failure to run it)
void systemctl(std::string_view service, std::string_view action);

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

// The environment the service manager runs with: `env` in its order without
// any LANG or TERM entry, then "LANG=C" and "TERM=dumb". The old entries are
// dropped rather than shadowed because getenv() returns the first match.
std::vector<std::string> serviceManagerEnvironment(char* const* env);

}  // namespace lumeo
