// Running the service manager: its command line and environment, over
// run_program.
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

// The environment the service manager runs with: `env` in its order without
// any LANG or TERM entry, then "LANG=C" and "TERM=dumb". The old entries are
// dropped rather than shadowed because getenv() returns the first match.
std::vector<std::string> serviceManagerEnvironment(char* const* env);

}  // namespace lumeo
