// Runs the sandbox-root binary as a child process with real pipes and
// collects what it wrote, byte for byte.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct ToolRun {
  std::vector<std::string> args;                // the words after the program name
  std::string input;                            // written to standard input, then closed
  std::optional<std::string> argv0;             // default: the binary's full path
  std::optional<std::vector<std::string>> env;  // default: testEnvironment()
  std::string program = LUMEO_SANDBOX_BIN;      // the executable to start
  std::string cwd;                              // default: the test's own
};

struct ToolResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal number
};

ToolResult runTool(const ToolRun& run);

// For runs whose descriptors runTool cannot give: starts `program` with the
// words `argv` (argv[0] first) and the environment `env`, its descriptors
// set up by `actions`. The child's pid, or -1 with errno set.
pid_t spawn(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
            const posix_spawn_file_actions_t& actions);

// A child that a test talks to as a person would: it writes answers into
// `input` and reads prompts from `output`, both pipes it then owns (close
// both). Standard error goes to /dev/null. `pid` is -1 when the child could
// not be started.
struct Conversation {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};
Conversation startConversation(const std::string& program, std::vector<std::string> argv);

// Reads `output` until it holds `text` whole: false when the child ends
// first or writes something else (`shown` then holds what it wrote).
bool readUntil(int output, const std::string& text, std::string& shown);

// Waits for the child `pid` to end: its exit status, or 128 + the signal
// number; -1 when it cannot be waited for.
int exitStatus(pid_t pid);

// The folder the tests' stand-in systemctl (tests/e2e/bin/systemctl) is
// run from: a copy in a private folder (private_folder.h) made once per
// test program and removed at its exit, since the tool runs nothing from a
// folder another account may write and the checkout may lie in one; the
// checkout's own folder where no private one can be made.
const std::string& standInDirectory();

// The environment the tests give the tool: PATH with standInDirectory()
// first, then the system's; of the test's own environment only the
// sanitizer options (ASAN_OPTIONS, UBSAN_OPTIONS) when set.
std::vector<std::string> testEnvironment();

// `run` under a time limit: a tool that waits forever is killed after ten
// seconds, and its status is then 124.
inline ToolRun withTimeLimit(ToolRun run) {
  run.args.insert(run.args.begin(), {"-s", "KILL", "10", run.program});
  run.program = "/usr/bin/timeout";
  return run;
}

}  // namespace e2e
