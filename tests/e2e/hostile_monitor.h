// Monitor files that another program could leave in vistal's folder, each
// with the error that must refuse it, for the init and start tests alike.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "tool_run.h"

namespace e2e {

struct HostileMonitor {
  const char* name;
  std::function<void()> place;  // puts it at monitorPath()
  std::string message;          // the failure it gives
};

// A readable YAML file outside vistal's folder that switches pelm on; its
// name must never reach pelm's settings.
inline const std::string kElsewhere = kRoot + "/elsewhere.yaml";
inline const std::string kElsewhereName = "name-from-elsewhere";

inline std::vector<HostileMonitor> hostileMonitors() {
  const std::string path = monitorPath();
  return {
      {"Fifo", [path] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, path + ": not a regular file (a FIFO)"},
      {"SymbolicLinkToYaml",
       [path] {
         writeFile(kElsewhere, "name: " + kElsewhereName + "\naddr: 10.9.9.9:1\nstatus: 1\n");
         ASSERT_EQ(symlink(kElsewhere.c_str(), path.c_str()), 0);
       },
       path + ": not a regular file (a symbolic link)"},
      {"SymbolicLinkToStdin", [path] { ASSERT_EQ(symlink("/dev/stdin", path.c_str()), 0); },
       path + ": not a regular file (a symbolic link)"},
      {"Directory", [path] { makeDirs(path); }, path + ": not a regular file (a directory)"},
      {"OneByteTooLarge",
       [path] { writeFile(path, kMonitorOn + "#" + std::string(65536 - kMonitorOn.size() - 1, 'c') + "\n"); },
       path + ": larger than 65536 bytes"},
      {"DeepNesting", [path] { writeFile(path, "status: 1\nx: " + std::string(60000, '[')); },
       path + ":2:19: nested deeper than 16 levels"},
      {"StatusTaggedAsText", [path] { writeFile(path, "name: edge-1\nstatus: !!str 1\n"); },
       path + ":2:9: status must be an integer, not tagged !!str"},
  };
}

// `run` under a time limit: a tool that waits forever is killed after ten
// seconds, and its status is then 124.
inline ToolRun withTimeLimit(ToolRun run) {
  run.args.insert(run.args.begin(), {"-s", "KILL", "10", run.program});
  run.program = "/usr/bin/timeout";
  return run;
}

}  // namespace e2e
