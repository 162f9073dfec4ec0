// Callers that hand over their pipes in non-blocking mode, as event-loop
// programs do, and read them late: every reply, line and log item arrives
// whole, on standard output and standard error alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "help_texts.h"
#include "sandbox.h"
#include "text_match.h"
#include "tool_run.h"

namespace {

using e2e::kRoot;

struct LateReader {
  std::string text;   // what arrived after the filler
  std::string other;  // the other channel, from its file
  int status = -1;
};

// Runs the tool with `words` and `input` on standard input, its channel
// `fd` (1 or 2) on a non-blocking pipe that already holds all but one byte
// it can take, so every write the tool makes finds it full. The pipe is
// read only after a pause; the other channel goes to a file.
LateReader runWithNearlyFullPipe(const std::vector<std::string>& words, int fd, const std::string& input = "") {
  LateReader result;
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // The mode belongs to the pipe's writing end, which the tool shares.
  EXPECT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const int size = fcntl(ends[1], F_GETPIPE_SZ);
  const std::string filler(static_cast<std::size_t>(size) - 1, 'f');
  EXPECT_EQ(write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  const std::string inputPath = kRoot + "/input", otherPath = kRoot + "/other";
  e2e::writeFile(inputPath, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], fd);
  posix_spawn_file_actions_addopen(&actions, fd == 1 ? 2 : 1, otherPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "10", LUMEO_SANDBOX_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  const pid_t pid = e2e::spawn(argv[0], argv, e2e::testEnvironment(), actions);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  EXPECT_GT(pid, 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string all;
  char buffer[65536];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) all.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  close(ends[0]);
  result.status = e2e::exitStatus(pid);
  EXPECT_TRUE(all.starts_with(filler));
  result.text = all.substr(std::min(all.size(), filler.size()));
  result.other = e2e::readFile(otherPath);
  return result;
}

class NonBlockingOutput : public e2e::SandboxTest {};

TEST_F(NonBlockingOutput, StandardOutputIsWaitedForAndEveryTextArrivesWhole) {
  struct Case {
    std::vector<std::string> words;
    std::string out;  // a regular expression for version's line
  } cases[] = {
      {{"start", "corda"}, e2e::kOk},
      {{"start", "stower"}, e2e::reply(404, "无效的服务名")},
      {{"--help"}, helptexts::top("lumeo-deploy-sandbox")},
      {{"version"}, "V21\\.[0-9a-f]{7}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    const LateReader r = runWithNearlyFullPipe(c.words, 1);
    if (c.words[0] == "version") {
      EXPECT_TRUE(textmatch::matchesWhole(r.text, c.out)) << r.text;
    } else {
      EXPECT_EQ(r.text, c.out);
    }
    EXPECT_EQ(r.other, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A failing init's log item and error line, written piece by piece.
TEST_F(NonBlockingOutput, StandardErrorIsWaitedForAndTheFailureArrivesWhole) {
  const std::string dir = kRoot + "/corda/cfg";
  e2e::removeTree(dir);
  const LateReader r = runWithNearlyFullPipe({"init"}, 2, e2e::kAnswers);
  EXPECT_EQ(r.other, e2e::kConfirm + e2e::kIdentPrompt);
  e2e::expectInitFailure({.out = r.other, .err = r.text, .status = r.status},
                         "open " + dir + ": No such file or directory");
}

}  // namespace
