#include "trel/fd_write.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace trel {
namespace {

// Waits until `fd` takes more bytes. A caller that hands over its pipe in
// non-blocking mode is only slow to read it: giving up there would cut a
// reply in two. Errors and a gone reader are left for the next write to
// report in its own words.
int waitForRoom(int fd) {
  pollfd wanted{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&wanted, 1, -1);
    if (ready > 0) return (wanted.revents & POLLNVAL) != 0 ? EBADF : 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

}  // namespace

Error writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int error = waitForRoom(fd)) return errnoError(what, error);
        continue;
      }
      return errnoError(what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error writeStdout(std::string_view data) { return writeAll(STDOUT_FILENO, data, "write /dev/stdout"); }
Error writeStderr(std::string_view data) { return writeAll(STDERR_FILENO, data, "write /dev/stderr"); }

}  // namespace trel
