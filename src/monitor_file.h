// The console's monitor file: whether pelm is switched on, and its remote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trel/error.h"

namespace lumeo {

using trel::Error;

// The first document of the monitor file, by exact key; a missing key (or a
// null value) leaves its field at zero.
struct Monitor {
  std::string Name;         // `name`: key of pelm's `remotes` entry
  std::string Addr;         // `addr`: value of that entry
  std::int64_t Status = 0;  // `status`: 0 = pelm off, anything else = on
};

// Decodes the first YAML document read from `fd`, which the caller opened and
// still owns (it is neither closed nor rewound here). `path` only names the
// file in error texts. Later documents are never parsed.
// A file with no document at all (empty, or only comments) gives exactly the
// error "EOF"; every other failure is one line "<path>:<line>:<column>: <what>".
// `out` is reset first and holds only what was decoded before a failure.
Error decodeMonitor(int fd, std::string_view path, Monitor& out);

// The same decoding from a text in memory.
Error decodeMonitorText(std::string_view text, std::string_view path, Monitor& out);

}  // namespace lumeo
