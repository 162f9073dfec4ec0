// The console's monitor file: whether pelm is switched on, and its remote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "trel/error.h"
#include "unique_fd.h"

namespace lumeo {

using trel::Error;

// The first document of the monitor file, by exact key; a missing key (or a
// null value) leaves its field at zero.
struct Monitor {
  std::string Name;         // `name`: key of pelm's `remotes` entry
  std::string Addr;         // `addr`: value of that entry
  std::int64_t Status = 0;  // `status`: 0 = pelm off, anything else = on
};

// The console writes three short keys; anything much bigger or deeper is not
// its file, and refusing it early keeps every decision within milliseconds
// and a few megabytes (libyaml's scanner is quadratic in the nesting depth).
inline constexpr std::size_t kMonitorMaxBytes = 64 * 1024;
inline constexpr int kMonitorMaxDepth = 16;  // nested lists and mappings, the document's own included

// Opens the monitor file at `path` without following a symbolic link and
// without waiting on a FIFO, then decodes it with decodeMonitor, at most
// kMonitorMaxBytes of it. On success `file` holds the open file, or nothing
// when there is no monitor file (the file or a directory on its path does
// not exist): then `out` is all zero. On failure `file` holds nothing and
// the error is one of decodeMonitor's, "open <path>: <reason>",
// "<path>: not a regular file (<what it is>)", "<path>: larger than 65536
// bytes", or, for a file that other users could have written,
// "<path>: writable by other users (mode <mode>)", "<folder>: writable
// by other users without the sticky bit (mode <mode>)" and, for a file
// that neither root nor the owner of a folder others may write put there,
// "<path>: owned by uid <u> in <folder>, which other users may write
// (mode <mode>, owned by uid <o>)"; and the walk's errors (safe_folder.h)
// for the folders above it.
Error readMonitorFile(const std::string& path, UniqueFd& file, Monitor& out);

// Decodes the first YAML document read from `fd`, which the caller opened and
// still owns (it is neither closed nor rewound here). `path` only names the
// file in error texts. Later documents are never decoded. At most `maxBytes`
// are read: a longer file gives "<path>: larger than <maxBytes> bytes".
// A file with no document at all (empty, or only comments) gives exactly the
// error "EOF"; every other failure is one line "<path>:<line>:<column>: <what>",
// or "<path>: byte <offset>: <what>" for bytes that are not UTF-8.
// Lists and mappings nested deeper than kMonitorMaxDepth are refused as soon
// as the parser reaches them; aliases are never expanded.
// `out` is reset first and holds only what was decoded before a failure.
Error decodeMonitor(int fd, std::string_view path, Monitor& out,
                    std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// The same decoding from a text in memory.
Error decodeMonitorText(std::string_view text, std::string_view path, Monitor& out);

}  // namespace lumeo
