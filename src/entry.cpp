// PROVISIONAL stub, replaced by the command-line front end.
#include "entry.h"

#include "cmd_version.h"

namespace lumeo {

int runEntry(int, char**) {
  CmdVersion version;
  return version.Run(Context{"version"}) ? 1 : 0;
}

}  // namespace lumeo
