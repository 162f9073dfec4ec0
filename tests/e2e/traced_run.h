// Running the sandbox binary under strace, to make chosen system calls fail
// or to kill the tool at one of them.
#pragma once

#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_run.h"

namespace e2e {

inline const std::string kStrace = "/usr/bin/strace";

// Empty when strace can trace the tests' children and tamper with their
// system calls here; otherwise why not (ptrace may be denied in a container),
// for GTEST_SKIP. Probed once per test process.
const std::string& straceUnusableReason();

// `env` as a traced tool needs it: LeakSanitizer refuses to run under
// ptrace, so a sanitizer build is told to leave leak checks out (a no-op for
// other builds).
std::vector<std::string> tracedEnvironment(std::vector<std::string> env = testEnvironment());

// Runs the sandbox binary with `toolArgs` under strace, its own output to
// /dev/null unless `straceOptions` names an -o file.
ToolResult runTraced(const std::vector<std::string>& straceOptions, const std::vector<std::string>& toolArgs,
                     const std::string& input = "", std::vector<std::string> env = testEnvironment());

}  // namespace e2e
