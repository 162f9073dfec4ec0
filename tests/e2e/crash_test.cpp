// init killed with SIGKILL at every one of its system calls in turn. However
// far it got, each settings file holds its complete old text or its complete
// new text, never an empty or partial one; a temporary file left behind does
// not stop the next init.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <string>

#include "sandbox.h"
#include "test_skips.h"
#include "text_match.h"
#include "tool_run.h"
#include "traced_run.h"

namespace {

using e2e::exists;
using e2e::kServices;
using e2e::readFile;
using e2e::settingsPath;

constexpr int kKilled = 128 + 9;

// How often each kind of system call happens in a complete init run, from
// strace's own log of one.
std::map<std::string, int> countSystemCalls() {
  const std::string log = e2e::kRoot + "/init.strace";
  e2e::writeOldSettings();
  const auto r = e2e::runTraced({"-f", "-o", log}, {"init"}, e2e::kAnswers);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, int> counts;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    if (const auto call = textmatch::search(line, "^[0-9]+ +([a-z0-9_]+)\\(")) ++counts[call->groups[1]];
  }
  // The one execve is strace starting the tool: its entry is not a stop
  // strace can act on, and a kill there would prove nothing about the tool.
  counts.erase("execve");
  e2e::removeTree(log);
  return counts;
}

class InitCrash : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    SKIP_WHEN(e2e::straceUnusableReason());
#if defined(__SANITIZE_ADDRESS__)
    // Four fifths of the calls would be the runtime's own shadow memory set-up,
    // each run many times slower: minutes for nothing the plain build misses.
    GTEST_SKIP() << "killing at every system call is left to the build without sanitizers";
#endif
    newSettings_ = e2e::completeInitSettings();
  }

  // Describes what is wrong with the settings files after a kill: empty
  // when each is complete, old or new, and init got no further than the
  // first file it had not yet replaced.
  std::string judgeFiles() {
    std::string faults;
    bool sawOld = false;
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      const std::string text = readFile(settingsPath(kServices[i]));
      if (text == e2e::oldSettings(kServices[i])) {
        sawOld = true;
      } else if (e2e::withFixedSeed(text) == newSettings_[i]) {
        if (sawOld) faults += kServices[i] + " is new although an earlier file is old; ";
      } else {
        faults += kServices[i] + " is neither old nor new: \"" + text + "\"; ";
      }
    }
    return faults;
  }

  bool anyTemporaryFile() {
    for (const auto& service : kServices) {
      if (exists(settingsPath(service) + ".tmp")) return true;
    }
    return false;
  }

  std::array<std::string, 5> newSettings_;
};

TEST_F(InitCrash, KilledAtAnySystemCallLeavesEveryFileOldOrNew) {
  // A token seed that would read back as a number is drawn again (one in
  // 256 begins "0b"), so a run now and then makes one getrandom more: the
  // fewer calls of two runs are the calls every run makes.
  auto counts = countSystemCalls();
  for (const auto& [name, count] : countSystemCalls()) counts[name] = std::min(counts[name], count);
  int total = 0;
  for (const auto& [name, count] : counts) total += count;
  // Five files replaced make five renames: proof that the log was read right.
  int renames = 0;
  for (const char* name : {"rename", "renameat", "renameat2"}) {
    if (counts.contains(name)) renames += counts.at(name);
  }
  ASSERT_EQ(renames, 5) << total << " calls";

  int runs = 0, leftovers = 0;
  for (const auto& [name, count] : counts) {
    for (int n = 1; n <= count; ++n) {
      const std::string where = name + " #" + std::to_string(n) + " of " + std::to_string(count);
      SCOPED_TRACE("killed on entering " + where);
      e2e::writeOldSettings();
      const auto r = e2e::runTraced(
          {"-f", "-e", "trace=" + name, "-e", "inject=" + name + ":signal=KILL:when=" + std::to_string(n)}, {"init"},
          e2e::kAnswers);
      ++runs;
      EXPECT_EQ(r.status, kKilled) << "not killed at " << where << ": " << r.err;
      EXPECT_EQ(judgeFiles(), "") << "after a kill at " << where;

      if (anyTemporaryFile()) {
        ++leftovers;
        // The operator's remedy is to run init again: it must take the
        // leftover in its stride and replace every file.
        const auto again = e2e::runTool({.args = {"init"}, .input = e2e::kAnswers});
        EXPECT_EQ(again.status, 0) << "init after a kill at " << where << ": " << again.err;
        for (std::size_t i = 0; i < kServices.size(); ++i) {
          EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath(kServices[i]))), newSettings_[i])
              << kServices[i] << " after init ran again following a kill at " << where;
        }
        EXPECT_FALSE(anyTemporaryFile()) << "after init ran again following a kill at " << where;
      }
    }
  }
  EXPECT_EQ(runs, total);
  // Killed between creating a temporary file and renaming it, which every
  // file goes through.
  EXPECT_GE(leftovers, 5) << "runs that left a temporary file behind";
  RecordProperty("killed_runs", runs);
  RecordProperty("runs_leaving_a_temporary_file", leftovers);
}

}  // namespace
