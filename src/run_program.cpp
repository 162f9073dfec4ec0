#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "find_program.h"
#include "trel/error.h"
#include "unique_fd.h"

namespace lumeo {
namespace {

std::string commandLine(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Moves a descriptor above the standard three. When the tool was started
// with one of them closed, pipe2 hands out that number, and the child's
// dup2 onto itself would keep the close-on-exec flag. False, with errno set
// and `fd` closed, when it cannot be moved.
bool aboveStandardChannels(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  fd.reset(moved);
  errno = error;
  return moved >= 0;
}

// How the service manager's output is taken while it runs: read through one
// fixed buffer and dropped, so memory stays that buffer whatever it writes,
// and it never blocks on a full pipe. At most a pipe's worth is taken at a
// time, so a writer that never pauses cannot hide the child's exit.
constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kPipeWorth = 65536;

// Reads what `fd` (non-blocking) holds now, at most `limit` bytes, and
// drops it. Gives false once the pipe has reached its end.
bool dropAvailable(int fd, std::size_t limit) {
  char buffer[kReadBuffer];
  for (std::size_t taken = 0; taken < limit;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;
    } else if (errno != EINTR) {
      // EAGAIN: nothing more for now. Any other error ends the reading, as
      // the end would: the output is not needed, only the exit.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

// Waits for the child `pid` to exit while dropping its output from `output`
// (non-blocking), and gives its wait status in `status`. The child's exit decides, not
// the pipe's end: a process the child leaves behind may hold the pipe open
// for as long as it likes. A pidfd says when the child has exited; a kernel
// without pidfd_open (before 5.3) or a sandbox that refuses it is asked ten
// times a second instead. Once the child has exited, what the pipe already
// holds (at most one pipe's worth, since whoever still holds it may go on
// writing) is taken, and the rest is left.
Error awaitExit(pid_t pid, int output, std::string_view what, int& status) {
  // Called directly: the C library's header for it lacks C linkage.
  const UniqueFd pidfdHeld(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const int pidfd = pidfdHeld.get();
  Error error;
  for (;;) {
    bool exited = false;
    if (pidfd >= 0 || output >= 0) {
      pollfd fds[2] = {{output, POLLIN, 0}, {pidfd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, pidfd >= 0 ? -1 : 100);
      if (ready < 0 && errno != EINTR) {
        error = trel::errnoError(std::string(what) + ": poll", errno);
        break;
      }
      if (ready > 0 && fds[0].revents != 0 && !dropAvailable(output, kPipeWorth)) output = -1;
      exited = ready > 0 && fds[1].revents != 0;
      if (pidfd >= 0 && !exited) continue;
    }
    // Blocks only when the child has exited, or when there is nothing left
    // to watch but the child itself.
    const pid_t ended = ::waitpid(pid, &status, exited || output < 0 ? 0 : WNOHANG);
    if (ended == pid) {
      if (output >= 0) {
        const int pipeSize = ::fcntl(output, F_GETPIPE_SZ);
        (void)dropAvailable(output, pipeSize > 0 ? static_cast<std::size_t>(pipeSize) : kPipeWorth);
      }
      break;
    }
    if (ended < 0 && errno != EINTR) {
      error = trel::errnoError(std::string(what) + ": wait", errno);
      break;
    }
  }
  return error;
}

// The spawn attributes: whatever the caller left (signals ignored or
// blocked, the tool's own ignored SIGPIPE and SIGXFSZ), the service manager
// starts with every signal at its default action and none blocked. An
// ignored signal would otherwise stay ignored across exec, and the mask is
// inherited as it is.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Error runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const std::string what = commandLine(argv);
  std::string program;
  if (Error error = findProgram(argv[0], searchDirectories(::getenv("PATH")), ::geteuid(), program)) return error;

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return trel::errnoError(what, errno);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  if (!aboveStandardChannels(readEnd) || !aboveStandardChannels(writeEnd)) return trel::errnoError(what, errno);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, writeEnd.get(), STDERR_FILENO);
  SpawnAttributes attributes;

  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  const int spawnError =
      ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attr, args.data(), envp.data());
  // The child has its copy: the tool's must go, or the pipe never ends.
  writeEnd.reset();
  if (spawnError != 0) return trel::errnoError(what, spawnError);

  // Only the tool's own end is made non-blocking: the flag belongs to the
  // end, and the child writes to the other one.
  (void)::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  int status = 0;
  const Error waitError = awaitExit(pid, readEnd.get(), what, status);
  readEnd.reset();
  if (waitError) return waitError;
  if (WIFSIGNALED(status)) return Error(what + ": killed by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error(what + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

}  // namespace lumeo
