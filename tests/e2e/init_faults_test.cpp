// What the strace fault table (replacement_faults_test.cpp) does not cover:
// a failing random source, injected with strace around the sandbox binary,
// and the order of init's steps as its system calls show it. Every failing
// step of a file's replacement is in that table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test_skips.h"
#include "text_match.h"
#include "tool_run.h"
#include "traced_run.h"

namespace {

using e2e::exists;
using e2e::kRoot;
using e2e::readFile;
using e2e::settingsPath;
using e2e::writeFile;

using e2e::kAnswers;
using e2e::kConfirm;
using e2e::kStrace;
const std::string kOldCorda = e2e::oldSettings("corda");

class InitFaults : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    SKIP_WHEN(e2e::straceUnusableReason());
    writeFile(settingsPath("corda"), kOldCorda);
  }
};

void expectFailure(const e2e::ToolResult& r, const std::string& message) {
  EXPECT_EQ(r.out, kConfirm + e2e::kIdentPrompt);  // both answers come before any file
  e2e::expectInitFailure(r, message);
}

// A random source that fails, or that keeps giving nothing (a filter the
// caller set up may answer 0, or keep interrupting), ends init within its
// bound with the old file kept, and the lock let go: the next run writes.
TEST_F(InitFaults, FailingRandomSourceKeepsTheOldFile) {
  struct Case {
    const char* what;
    std::string inject;
    std::string message;
  } cases[] = {
      // Every draw, the C library's start-up draw included: that one is
      // optional and only the seed's failure may show.
      {"fails", "inject=getrandom:error=EIO", "getrandom: Input/output error"},
      {"gives no byte", "inject=getrandom:retval=0", "getrandom: no random bytes in 100 tries"},
      {"is always interrupted", "inject=getrandom:error=EINTR", "getrandom: no random bytes in 100 tries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A run that asks for ever is killed after 30 s (status 124).
    const auto r = e2e::runTool({.args = {"-s", "KILL", "30", kStrace, "-o", "/dev/null", "-e", "trace=getrandom", "-e",
                                          c.inject, LUMEO_SANDBOX_BIN, "init"},
                                 .input = kAnswers,
                                 .env = e2e::tracedEnvironment(),
                                 .program = "/usr/bin/timeout"});
    expectFailure(r, c.message);
    EXPECT_EQ(readFile(settingsPath("corda")), kOldCorda);
    EXPECT_FALSE(exists(settingsPath("corda") + ".tmp"));
    const auto next = e2e::runTool({.args = {"init"}, .input = kAnswers});
    EXPECT_EQ(next.status, 0) << next.err;
    writeFile(settingsPath("corda"), kOldCorda);
  }
}

// The order of the steps, as the system calls show it.
TEST_F(InitFaults, StepsRunInOrder) {
  writeFile(e2e::monitorPath(), "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n");
  const std::string log = kRoot + "/calls.log";
  // -y: descriptors are shown with their paths, so calls made relative to
  // a directory's descriptor name it.
  auto r = e2e::runTool({.args = {"-y", "-o", log, "-e", "trace=openat,open,close,rename,renameat,renameat2,getrandom",
                                  LUMEO_SANDBOX_BIN, "init"},
                         .input = kAnswers,
                         .env = e2e::tracedEnvironment(),
                         .program = kStrace});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string calls = readFile(log);

  // corda's and velkin's temporary files exist before their seeds are made.
  const auto cordaTemp = calls.find(kRoot + "/corda/cfg>, \"settings.yaml.tmp\"");
  const auto velkinTemp = calls.find(kRoot + "/velkin/cfg>, \"settings.yaml.tmp\"");
  // (The C library's own start-up draw asks for 8 bytes without blocking.)
  const std::string seedDraw = ", 16, 0) = 16\n";
  const auto firstSeed = calls.find(seedDraw);
  const auto secondSeed = calls.find(seedDraw, firstSeed + 1);
  ASSERT_NE(secondSeed, std::string::npos) << calls;
  EXPECT_LT(cordaTemp, firstSeed);
  EXPECT_LT(firstSeed, velkinTemp);
  EXPECT_LT(velkinTemp, secondSeed);

  // The monitor file stays open until pelm's settings file is in place. It
  // is opened in its folder, without waiting on a FIFO and without
  // following a link.
  const auto opened =
      textmatch::search(calls, kRoot +
                                   "/vistal/cfg>, \"monitor.yaml\", "
                                   "O_RDONLY\\|O_NOCTTY\\|O_NONBLOCK\\|O_NOFOLLOW\\|O_CLOEXEC\\) = ([0-9]+)<");
  ASSERT_TRUE(opened) << calls;
  const std::string& after = opened->after;
  const auto renamed = after.find("renameat(");
  const auto closed = after.find("close(" + opened->groups[1] + "<");
  ASSERT_NE(renamed, std::string::npos) << calls;
  ASSERT_NE(closed, std::string::npos) << calls;
  const std::string renameCall = after.substr(renamed, after.find('\n', renamed) - renamed);
  EXPECT_NE(renameCall.find(kRoot + "/pelm/cfg>, \"settings.yaml.tmp\", "), std::string::npos) << renameCall;
  EXPECT_LT(renamed, closed);
  // Nothing else is opened or closed in between: the directory, opened
  // before the rename, is closed after its sync, then the monitor file
  // goes. (The writers' lock is let go, its file kept open for the run's
  // later files.)
  const std::string between = after.substr(renamed, closed - renamed);
  EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 2) << between;
}

}  // namespace
