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
  // A caller reading the version must not take silence for an answer.
  if (Error error = trel::writeStdout(line)) return Error("cannot write version line: " + error.message());
  return {};
}

}  // namespace lumeo
