#include "systemctl.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

using lumeo::runProgram;
using lumeo::serviceManagerEnvironment;

std::vector<std::string> shellEnvironment() { return {"PATH=/usr/bin:/bin"}; }

TEST(ServiceManagerEnvironment, KeepsOrderDropsOldLocaleAndTerminalAppendsFixedOnes) {
  const char* env[] = {"PATH=/bin", "LANG=zh_CN.UTF-8", "LANGUAGE=zh", "TERM=xterm", "HOME=/root",
                       "LANG=en_US",  "TERMINFO=/x",      "LC_ALL=zh_CN", "X==LANG=", nullptr};
  EXPECT_EQ(serviceManagerEnvironment(const_cast<char* const*>(env)),
            (std::vector<std::string>{"PATH=/bin", "LANGUAGE=zh", "HOME=/root", "TERMINFO=/x", "LC_ALL=zh_CN",
                                      "X==LANG=", "LANG=C", "TERM=dumb"}));
}

TEST(ServiceManagerEnvironment, EmptyEnvironmentGetsOnlyTheFixedEntries) {
  const char* env[] = {nullptr};
  EXPECT_EQ(serviceManagerEnvironment(const_cast<char* const*>(env)),
            (std::vector<std::string>{"LANG=C", "TERM=dumb"}));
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
  const auto error = runProgram({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"},
                                shellEnvironment());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(error.message(), "sh -c head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3: exit status 3");
}

TEST(RunProgram, GivesExactlyTheArgumentsAndEnvironmentAndNullInput) {
  const std::string check =
      "[ $# = 2 ] && [ \"$1\" = 'a b' ] && [ \"$2\" = '' ] && [ \"$ONLY\" = yes ] && [ -z \"$HOME\" ]"
      " && [ \"$(cat)\" = '' ] && [ \"$(readlink /proc/self/fd/0)\" = /dev/null ]";
  EXPECT_EQ(runProgram({"sh", "-c", check, "sh", "a b", ""}, {"PATH=/usr/bin:/bin", "ONLY=yes"}).message(), "");
}

TEST(RunProgram, ChildDoesNotInheritAnIgnoredSigpipe) {
  // The start command ignores SIGPIPE; the programs it runs must not.
  const std::string pipeNotIgnored =
      "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); [ $(( 0x$ignored & 0x1000 )) = 0 ]";
  signal(SIGPIPE, SIG_IGN);
  const auto error = runProgram({"sh", "-c", pipeNotIgnored}, shellEnvironment());
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(error.message(), "");
}

}  // namespace
