#include "traced_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "sandbox.h"

namespace e2e {

const std::string& straceUnusableReason() {
  static const std::string reason = [] {
    if (access(kStrace.c_str(), X_OK) != 0) return "strace is not installed: " + kStrace;
    // Proof that strace can both trace and inject here: one read of one
    // file made to fail. The probe lives outside the sandbox root, which
    // every test recreates.
    char probe[] = "/tmp/lumeo-strace-probe-XXXXXX";
    const int fd = mkstemp(probe);
    if (fd < 0) return std::string("cannot create a probe file in /tmp");
    close(fd);
    auto r = runTool(
        {.args = {"-o", "/dev/null", "-P", probe, "-e", "trace=read", "-e", "inject=read:error=EIO", "/bin/cat", probe},
         .program = kStrace});
    unlink(probe);
    if (r.status != 1 || r.err.find("Input/output error") == std::string::npos) {
      return "strace cannot inject system call failures here (status " + std::to_string(r.status) + "): " + r.err;
    }
    return std::string();
  }();
  return reason;
}

std::vector<std::string> tracedEnvironment(std::vector<std::string> env) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string name = "ASAN_OPTIONS=";
  for (auto& entry : env) {
    if (entry.starts_with(name)) {
      entry += ":detect_leaks=0";
      return env;
    }
  }
  env.push_back(name + "detect_leaks=0");
#endif
  return env;
}

ToolResult runTraced(const std::vector<std::string>& straceOptions, const std::vector<std::string>& toolArgs,
                     const std::string& input, std::vector<std::string> env) {
  std::vector<std::string> args = {"-o", "/dev/null"};
  args.insert(args.end(), straceOptions.begin(), straceOptions.end());
  args.emplace_back(LUMEO_SANDBOX_BIN);  // in place: GCC 12 -O2 takes a moved temporary for an overread
  args.insert(args.end(), toolArgs.begin(), toolArgs.end());
  return runTool({.args = args, .input = input, .env = tracedEnvironment(std::move(env)), .program = kStrace});
}

}  // namespace e2e
