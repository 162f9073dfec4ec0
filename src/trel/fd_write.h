// Unbuffered writes to a file descriptor: the tool's only way to reach
// standard output and standard error, so nothing is ever held in a buffer
// when the process ends or blocks on input.
#pragma once

#include <string_view>

#include "trel/error.h"

namespace trel {

// Writes all of `data` with write(2), retrying after EINTR and short writes;
// a descriptor in non-blocking mode that is full is waited on (poll) until it
// takes more, so the text arrives whole or the error says it did not. The
// error names `what` (e.g. "write /dev/stdout") and the cause.
Error writeAll(int fd, std::string_view data, std::string_view what);

// The same for the two standard channels.
Error writeStdout(std::string_view data);
Error writeStderr(std::string_view data);

}  // namespace trel
