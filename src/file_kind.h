// Naming what stands at a path that should have been a regular file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "trel/error.h"

namespace lumeo {

// "a FIFO", "a directory", "a symbolic link", ...
const char* fileKind(mode_t mode);

// "<path>: not a regular file (<kind>)".
trel::Error notRegularFile(std::string_view path, mode_t mode);

// Mode bits as an operator types them for chmod: "0644", "02755".
std::string modeText(mode_t mode);

}  // namespace lumeo
