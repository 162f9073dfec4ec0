#include "systemctl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "trel/bind.h"

extern char** environ;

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

void closeQuietly(int fd) {
  // Retrying close after EINTR could close a descriptor another open reused.
  (void)::close(fd);
}

// Moves a descriptor above the standard three. When the tool was started
// with one of them closed, pipe2 hands out that number, and the child's
// dup2 onto itself would keep the close-on-exec flag.
int aboveStandardChannels(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  closeQuietly(fd);
  return moved;
}

// Reads the child's output to its end and forgets it.
Error drain(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0 && errno != EINTR) return trel::errnoError("read output", errno);
  }
}

// The spawn attributes: whatever the caller left (signals ignored or
// blocked, the tool's own ignored SIGPIPE), the service manager starts with
// every signal at its default action and none blocked. An ignored signal
// would otherwise stay ignored across exec, and the mask is inherited as it
// is.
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

// The first regular file called `name` with an execute bit in `directories`.
std::string findProgram(const std::string& name, const std::vector<std::string>& directories) {
  for (const auto& directory : directories) {
    std::string candidate = directory;
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return {};
}

std::vector<char*> pointers(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> searchDirectories(const char* path) {
  std::vector<std::string> directories;
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty or relative entry means the current directory, wherever the
    // caller happens to stand: never a place to take a program from as root.
    if (entry.starts_with('/')) directories.emplace_back(entry);
  }
  if (directories.empty()) {
    for (const char* standard : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      directories.emplace_back(standard);
    }
  }
  return directories;
}

Error runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const std::string what = commandLine(argv);
  const std::string program = findProgram(argv[0], searchDirectories(::getenv("PATH")));
  if (program.empty()) return Error(argv[0] + ": not found in PATH");

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return trel::errnoError(what, errno);
  output[0] = aboveStandardChannels(output[0]);
  output[1] = aboveStandardChannels(output[1]);
  if (output[0] < 0 || output[1] < 0) {
    const int error = errno;
    if (output[0] >= 0) closeQuietly(output[0]);
    if (output[1] >= 0) closeQuietly(output[1]);
    return trel::errnoError(what, error);
  }

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, output[1], STDERR_FILENO);
  SpawnAttributes attributes;

  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  const int spawnError =
      ::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attr, args.data(), envp.data());
  closeQuietly(output[1]);
  if (spawnError != 0) {
    closeQuietly(output[0]);
    return trel::errnoError(what, spawnError);
  }

  const Error readError = drain(output[0]);
  closeQuietly(output[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return trel::errnoError(what + ": wait", errno);
  }
  if (WIFSIGNALED(status)) return Error(what + ": killed by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error(what + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (readError) return Error(what + ": " + readError.message());
  return {};
}

std::vector<std::string> serviceManagerEnvironment(char* const* env) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view entry = *env;
    if (entry.starts_with("LANG=") || entry.starts_with("TERM=")) continue;
    out.emplace_back(entry);
  }
  out.emplace_back("LANG=C");
  out.emplace_back("TERM=dumb");
  return out;
}

void systemctl(std::string_view service, std::string_view action) {
  const std::vector<std::string> argv = {"systemctl", std::string(action), std::string(service)};
  trel::Assert(runProgram(argv, serviceManagerEnvironment(environ)));
}

}  // namespace lumeo
