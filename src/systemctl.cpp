/*
 * Runs `systemctl` through runProgram with a filtered copy of the process environment, unwinding
 * on any error.
 */
#include "systemctl.h"

#include "run_program.h"
#include "trel/assert.h"

extern char** environ;

namespace lumeo {

std::vector<std::string> serviceManagerEnvironment(char* const* env) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry = *env;
    // The "=" limits the match to the exact name: "LANG=de" is dropped, "LANGUAGE=de" is kept.
    if (entry.starts_with("LANG=") || entry.starts_with("TERM=")) continue;
    out.emplace_back(entry);
  }
  out.emplace_back("LANG=C");
  out.emplace_back("TERM=dumb");
  return out;
}

void systemctl(std::string_view service, std::string_view action) {
  // The parameters swap places here: ("corda", "start") runs `systemctl start corda`.
  const std::vector<std::string> argv = {"systemctl", std::string(action), std::string(service)};
  trel::Assert(runProgram(argv, serviceManagerEnvironment(environ)));
}

}  // namespace lumeo
