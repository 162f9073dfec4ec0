#include "systemctl.h"
#include "find_program.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using lumeo::runProgram;
using lumeo::searchDirectories;
using lumeo::serviceManagerEnvironment;

std::vector<std::string> shellEnvironment() { return {"PATH=/usr/bin:/bin"}; }

TEST(ServiceManagerEnvironment, KeepsOrderDropsOldLocaleAndTerminalAppendsFixedOnes) {
  const char* env[] = {"PATH=/bin",  "LANG=zh_CN.UTF-8", "LANGUAGE=zh",  "TERM=xterm", "HOME=/root",
                       "LANG=en_US", "TERMINFO=/x",      "LC_ALL=zh_CN", "X==LANG=",   nullptr};
  EXPECT_EQ(serviceManagerEnvironment(const_cast<char* const*>(env)),
            (std::vector<std::string>{"PATH=/bin", "LANGUAGE=zh", "HOME=/root", "TERMINFO=/x", "LC_ALL=zh_CN",
                                      "X==LANG=", "LANG=C", "TERM=dumb"}));
}

TEST(ServiceManagerEnvironment, EmptyEnvironmentGetsOnlyTheFixedEntries) {
  const char* env[] = {nullptr};
  EXPECT_EQ(serviceManagerEnvironment(const_cast<char* const*>(env)),
            (std::vector<std::string>{"LANG=C", "TERM=dumb"}));
}

TEST(SearchDirectories, OnlyAbsoluteEntriesElseTheStandardPath) {
  const std::vector<std::string> standard = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                             "/usr/bin",        "/sbin",          "/bin"};
  struct Case {
    const char* path;  // null: PATH unset
    std::vector<std::string> expected;
  } cases[] = {
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {"./:/usr/bin", {"/usr/bin"}},
      {":/x", {"/x"}},
      {"/x:", {"/x"}},
      {"/x::/y", {"/x", "/y"}},
      {"bin:/opt/tools/:sbin", {"/opt/tools/"}},
      {".", standard},
      {"", standard},
      {":", standard},
      {"bin:../sbin", standard},
      {nullptr, standard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchDirectories(c.path), c.expected) << (c.path != nullptr ? c.path : "<unset>");
  }
}

TEST(RunProgram, ReportsHowTheProgramEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string expected;  // empty: success
  } cases[] = {
      {{"sh", "-c", "exit 0"}, ""},
      {{"sh", "-c", "exit 5"}, "sh -c exit 5: exit status 5"},
      {{"sh", "-c", "exit 255"}, "sh -c exit 255: exit status 255"},
      {{"sh", "-c", "kill -s KILL $$"}, "sh -c kill -s KILL $$: killed by signal 9"},
      {{"sh", "-c", "kill -s TERM $$"}, "sh -c kill -s TERM $$: killed by signal 15"},
      {{"no-such-program-here"}, "no-such-program-here: not found in PATH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runProgram(c.argv, shellEnvironment()).message(), c.expected) << c.argv.back();
  }
}

TEST(RunProgram, DrainsLargeOutputOnBothChannelsAndShowsNoneOfIt) {
  // More than a pipe holds: waiting before reading would hang here.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto error =
      runProgram({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"}, shellEnvironment());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error.message(), "sh -c head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3: exit status 3");
}

// The program's exit ends the wait, whatever it leaves behind holding the
// pipe: a process that sleeps, or one that never stops writing.
TEST(RunProgram, ExitDecidesNotTheEndOfTheOutput) {
  std::filesystem::create_directories(LUMEO_UNIT_ROOT);
  const std::string pidFile = LUMEO_UNIT_ROOT "/left-behind.pid";
  struct Case {
    std::string leftBehind;
    int exitStatus;
  } cases[] = {
      {"sleep 300", 0},
      {"sleep 300", 3},
      {"yes", 0},
      {"yes >&2", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftBehind);
    std::filesystem::remove(pidFile);
    const std::string script =
        c.leftBehind + " & echo $! >" + pidFile + "; echo started; exit " + std::to_string(c.exitStatus);
    const auto error = runProgram({"sh", "-c", script}, shellEnvironment());
    std::ifstream pids(pidFile);
    pid_t pid = 0;
    ASSERT_TRUE(pids >> pid);
    ::kill(pid, SIGKILL);
    EXPECT_EQ(error.message(),
              c.exitStatus == 0 ? "" : "sh -c " + script + ": exit status " + std::to_string(c.exitStatus));
  }
}

TEST(RunProgram, GivesExactlyTheArgumentsAndEnvironmentAndNullInput) {
  const std::string check =
      "[ $# = 2 ] && [ \"$1\" = 'a b' ] && [ \"$2\" = '' ] && [ \"$ONLY\" = yes ] && [ -z \"$HOME\" ]"
      " && [ \"$(cat)\" = '' ] && [ \"$(readlink /proc/self/fd/0)\" = /dev/null ]";
  EXPECT_EQ(runProgram({"sh", "-c", check, "sh", "a b", ""}, {"PATH=/usr/bin:/bin", "ONLY=yes"}).message(), "");
}

// The signal state a program was started with, as the kernel reports it:
// "SigBlk:\t<hex>\nSigIgn:\t<hex>\n". cp copies its own status, so no
// shell stands in between to change the mask.
std::string startedSignalState(const std::string& statusCopy) {
  std::ifstream file(statusCopy);
  std::string state;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) state += line + "\n";
  }
  return state;
}

TEST(RunProgram, ChildStartsWithDefaultSignalsNoneBlocked) {
  // The start command ignores SIGPIPE, and callers may leave any signal
  // ignored or blocked; the programs it runs must see none of that. (The C
  // library's own two internal signals, 32 and 33, stay ignored in every
  // program it starts.) SIGCHLD is left alone here: ignoring it would take
  // the wait away from runProgram itself; the tool's entry restores it.
  const std::string statusCopy = LUMEO_UNIT_ROOT "/status-copy";
  std::filesystem::create_directories(LUMEO_UNIT_ROOT);
  const int ignored[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGRTMIN + 3};
  for (int signal : ignored) ::signal(signal, SIG_IGN);
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  const auto error = runProgram({"cp", "/proc/self/status", statusCopy}, shellEnvironment());
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  for (int signal : ignored) ::signal(signal, SIG_DFL);
  EXPECT_EQ(error.message(), "");
  EXPECT_EQ(startedSignalState(statusCopy), "SigBlk:\t0000000000000000\nSigIgn:\t0000000180000000\n");
}

}  // namespace
