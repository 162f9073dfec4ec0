// Runs of the tool that overlap, as a console's double click, a fleet's
// playbook and an operator at the same time make them: every run succeeds,
// and every settings file is always one run's complete text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "tool_run.h"

namespace {

using e2e::kServices;
using e2e::readFile;
using e2e::settingsPath;

class OverlappingRuns : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    newSettings_ = e2e::completeInitSettings();
    e2e::writeOldSettings();
  }

  // Empty when every file holds its old or its complete new text.
  std::string judgeFiles() {
    std::string faults;
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      const std::string text = readFile(settingsPath(kServices[i]));
      if (text != e2e::oldSettings(kServices[i]) && e2e::withFixedSeed(text) != newSettings_[i]) {
        faults += kServices[i] + ": \"" + text + "\"; ";
      }
    }
    return faults;
  }

  std::array<std::string, 5> newSettings_;
};

TEST_F(OverlappingRuns, StartPelmAndInitTwiceEachAtOnceAllSucceedWithWholeFiles) {
  constexpr int kRunsPerWorker = 30;
  std::atomic<bool> done = false;
  std::atomic<int> failedRuns = 0, torn = 0, looks = 0;
  std::string firstFailure;
  std::mutex failureLock;
  auto noteFailure = [&](const std::string& what, const e2e::ToolResult& r) {
    ++failedRuns;
    const std::lock_guard lock(failureLock);
    if (firstFailure.empty()) firstFailure = what + ": status " + std::to_string(r.status) + "\n" + r.out + r.err;
  };

  auto startPelm = [&] {
    for (int i = 0; i < kRunsPerWorker; ++i) {
      const auto r = e2e::runTool({.args = {"start", "pelm"}});
      if (r.status != 0 || r.out != e2e::kOk || !r.err.empty()) noteFailure("start pelm", r);
    }
  };
  auto init = [&] {
    for (int i = 0; i < kRunsPerWorker; ++i) {
      const auto r = e2e::runTool({.args = {"init"}, .input = e2e::kAnswers});
      if (r.status != 0 || r.out != e2e::kConfirm + e2e::kIdentPrompt || !r.err.empty()) noteFailure("init", r);
    }
  };
  // Looks at the files all the while the runs replace them.
  std::thread watcher([&] {
    while (!done) {
      ++looks;
      if (!judgeFiles().empty()) ++torn;
    }
  });
  {
    std::vector<std::jthread> workers;
    workers.emplace_back(startPelm);
    workers.emplace_back(startPelm);
    workers.emplace_back(init);
    workers.emplace_back(init);
  }
  done = true;
  watcher.join();

  EXPECT_EQ(failedRuns, 0) << "first failure: " << firstFailure;
  EXPECT_EQ(torn, 0) << "of " << looks << " looks";
  EXPECT_EQ(judgeFiles(), "");
  for (const auto& service : kServices) EXPECT_FALSE(e2e::exists(settingsPath(service) + ".tmp")) << service;
  RecordProperty("runs", 4 * kRunsPerWorker);
  RecordProperty("looks_at_the_files", looks.load());
}

// An init waiting at its identifier prompt has corda's file behind it and
// holds no lock: other runs go through meanwhile, and it finishes after them.
TEST_F(OverlappingRuns, InitWaitingForAnAnswerHoldsNoRunBack) {
  const auto waiting = e2e::startConversation(LUMEO_SANDBOX_BIN, {LUMEO_SANDBOX_BIN, "init"});
  ASSERT_GT(waiting.pid, 0);

  ASSERT_EQ(write(waiting.input, "Y\n", 2), 2);
  std::string shown;
  ASSERT_TRUE(e2e::readUntil(waiting.output, e2e::kConfirm + e2e::kIdentPrompt, shown))
      << "init ended before its identifier prompt: " << shown;

  // timeout(1) turns a run stuck behind a held lock into status 124.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"start", "pelm"}, {"init"}}) {
    std::vector<std::string> args = {"10", LUMEO_SANDBOX_BIN};
    args.insert(args.end(), words.begin(), words.end());
    const auto r = e2e::runTool({.args = args, .input = e2e::kAnswers, .program = "/usr/bin/timeout"});
    EXPECT_EQ(r.status, 0) << words[0] << ": " << r.out << r.err;
  }

  ASSERT_EQ(write(waiting.input, "corda-7\n", 8), 8);
  close(waiting.input);
  char rest[256];
  EXPECT_EQ(read(waiting.output, rest, sizeof rest), 0);
  close(waiting.output);
  EXPECT_EQ(e2e::exitStatus(waiting.pid), 0);
  EXPECT_EQ(judgeFiles(), "");
}

}  // namespace
