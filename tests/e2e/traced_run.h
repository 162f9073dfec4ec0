// Running the sandbox binary under strace, to make chosen system calls fail
// or to kill the tool at one of them, and the settings files those runs are
// judged against.
#pragma once

#include <array>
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

// The five services in the order init writes their settings files.
inline const std::array<std::string, 5> kInitOrder = {"corda", "velkin", "pelm", "vistal", "stower"};

inline const std::string kInitAnswers = "Y\ncorda-7\n";

// What a settings file held before the run under test.
std::string oldSettings(const std::string& service);

// Gives every service its old settings file and switches pelm on, so a
// complete init rewrites all five.
void writeOldSettings();

// `text` with its token seed, if it has one, replaced by a fixed one; the
// seed must have the shape of a real one (32 lower-case hex digits), else
// the text is returned as it is, which then compares unequal.
std::string withFixedSeed(const std::string& text);

// The five files, seeds fixed, as a complete untraced init writes them over
// writeOldSettings(). Leaves the settings files new.
std::array<std::string, 5> completeInitSettings();

}  // namespace e2e
