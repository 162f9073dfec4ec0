#include "cmd_version.h"

#include <string>

#include "trel/fd_write.h"
#include "version.h"

namespace lumeo {

Error CmdVersion::Run(const Context&) {
  std::string line = "V";
  line += kRelease;
  line += '.';
  line += kRevision;
  line += '\n';
  // The version command cannot fail: a closed standard output is not reported.
  (void)trel::writeStdout(line);
  return {};
}

}  // namespace lumeo
