/*
 * Starts programs as child processes for the end-to-end tests and carries bytes to and from them
 * over pipes. A one-shot run goes through runTool, which starts the child, lets pump feed and
 * drain it until the pipes close, and then collects its status. A dialogue starts with
 * startConversation, goes on with readUntil for each expected prompt and ends with exitStatus.
 * Both ways share spawn, and by default the environment from testEnvironment, whose PATH begins
 * with the folder that standInDirectory prepares once per process.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "private_folder.h"

namespace e2e {
namespace {

// Reads errno at the moment of failure, so nothing that may change errno can stand between the
// failed call and this one.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Reads both output pipes to their end while feeding standard input, so a
// child that writes much before it reads can never deadlock the test.
void pump(int inFd, const std::string& input, int outFd, int errFd, ToolResult& result) {
  std::size_t written = 0;
  // With nothing to send, the child must see end of file at once; an open pipe would leave it
  // waiting for input.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    // poll skips entries with a negative descriptor and reports no events for them, so a finished
    // stream keeps its slot and the indexes stay fixed.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    int n = poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0, "poll");
    for (int i = 0; i < 2; ++i) {
      // A hangup counts as an event too: read then returns what is left in the pipe and finally 0,
      // which ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[i].fd);
        (i == 0 ? outFd : errFd) = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      }
    }
    if (inFd >= 0 && fds[2].revents != 0) {
      ssize_t put = (fds[2].revents & POLLOUT) ? write(inFd, input.data() + written, input.size() - written) : -1;
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 && errno == EINTR) continue;
      // A child that closed its input early is no error here: the rest of the input is dropped and
      // its output is still collected.
      if (put <= 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
}

}  // namespace

const std::string& standInDirectory() {
  // Static outside the lambda so that the folder lasts until the program exits, not just until the
  // copy is made.
  static const testfolders::PrivateFolder folder;
  static const std::string directory = [] {
    const std::string source = LUMEO_TEST_DIR "/e2e/bin";
    if (folder.path().empty()) return source;
    const std::string copy = folder.path() + "/systemctl";
    std::filesystem::copy_file(source + "/systemctl", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return folder.path();
  }();
  return directory;
}

std::vector<std::string> testEnvironment() {
  std::vector<std::string> env = {"PATH=" + standInDirectory() +
                                  ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  // A sanitizer build's tool must report the way the suite was told to.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // A variable that is set but empty is still passed on, as "NAME="; only an unset one is left
    // out.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Takes both lists by value because posix_spawn wants mutable char pointers; they point into these
// copies, which outlive the call.
pid_t spawn(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
            const posix_spawn_file_actions_t& actions) {
  std::vector<char*> argvp, envp;
  for (auto& word : argv) argvp.push_back(word.data());
  argvp.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argvp.data(), envp.data());
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, where callers look for it.
    errno = rc;
    return -1;
  }
  return pid;
}

Conversation startConversation(const std::string& program, std::vector<std::string> argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack the close-on-exec flag, so the child keeps 0 and 1 while the
  // original pipe ends vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn(program, std::move(argv), testEnvironment(), actions);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this write end, reading the output would never reach end of file.
  close(out[1]);
  return {pid, in[1], out[0]};
}

bool readUntil(int output, const std::string& text, std::string& shown) {
  while (shown.size() < text.size()) {
    char buffer[256];
    // Asks only for the bytes still missing, so later output stays in the pipe for the next call:
    // with 4 of 10 bytes shown, at most 6 are read.
    const ssize_t n = read(output, buffer, std::min(sizeof buffer, text.size() - shown.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  return shown == text;
}

int exitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ToolResult runTool(const ToolRun& run) {
  // A child that stops reading its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.cwd.c_str());

  std::vector<std::string> words;
  // Changes only the name the child sees as argv[0]; the executable started is still run.program.
  words.push_back(run.argv0.value_or(run.program));
  words.insert(words.end(), run.args.begin(), run.args.end());
  const pid_t pid = spawn(run.program, std::move(words), run.env.value_or(testEnvironment()), actions);
  // The cleanup below may overwrite errno, so it is kept for the check.
  const int spawnError = errno;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  errno = spawnError;
  check(pid > 0, "posix_spawn");

  ToolResult result;
  pump(in[1], run.input, out[0], err[0], result);
  // Waits only after the pipes are drained, since a child blocked on a full pipe would never exit.
  result.status = exitStatus(pid);
  check(result.status >= 0, "waitpid");
  return result;
}

}  // namespace e2e
