#include "trel/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace trel {

Error writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error writeStdout(std::string_view data) { return writeAll(STDOUT_FILENO, data, "write /dev/stdout"); }
Error writeStderr(std::string_view data) { return writeAll(STDERR_FILENO, data, "write /dev/stderr"); }

}  // namespace trel
