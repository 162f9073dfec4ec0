// Running another program to its end and reporting how it ended: the
// spawn attributes, and a wait that ends with the program itself.
#pragma once

#include <string>
#include <vector>

#include "trel/error.h"

namespace lumeo {

using trel::Error;

// Runs argv[0], found by findProgram (find_program.h) in
// searchDirectories() of the tool's own PATH, the tool's own account
// trusted beside root (a developer's run may run its own programs), with
// exactly `argv` and the environment `env`, every signal at its default
// action and none blocked. Standard input is /dev/null; standard output and
// standard error share one pipe whose output is read as it comes and
// dropped, so the program never blocks on a full pipe and its words never
// reach the caller. The program's exit ends the wait, not the pipe's end: a
// process it leaves behind holding the pipe delays nothing. Waits for the
// program itself with no time limit. The errors name the whole command line
// as above, but for findProgram's when there is nothing fit to run.
Error runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace lumeo
