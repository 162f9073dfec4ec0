// Carrying a file's extended attributes over to the file that replaces it.
#pragma once

#include <string_view>

#include "trel/error.h"

namespace lumeo {

using trel::Error;

// Copies every extended attribute of the open file `from` onto the open
// file `to`: its access ACL (through which a service account may read its
// settings), user.* and trusted.* attributes, and security.* ones (an
// SELinux label) where the system lets them be set. A file system without
// extended attributes has nothing to copy and is no error. `fromPath` and
// `toPath` only name the files in errors:
// "copy attribute <name> to <toPath>: <reason>".
Error copyAttributes(int from, std::string_view fromPath, int to, std::string_view toPath);

}  // namespace lumeo
