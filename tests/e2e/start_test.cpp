// The start command against a stand-in systemctl (tests/e2e/bin/systemctl)
// that records every call with the LANG and TERM it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "hostile_monitor.h"
#include "sandbox.h"
#include "tool_run.h"

namespace {

using e2e::kRoot;
using Clock = std::chrono::steady_clock;

const std::string kLog = kRoot + "/systemctl.log";

// One line of the stand-in's log for a call made with LANG=C and TERM=dumb,
// each given exactly once.
std::string call(const std::string& args) { return args + " LANG=C TERM=dumb #LANG=1 #TERM=1\n"; }

// A reply as the tool must write it; `mesg` is given as it appears in JSON.
std::string reply(int code, const std::string& mesg) {
  return "{\n    \"code\": " + std::to_string(code) + ",\n    \"mesg\": \"" + mesg + "\"\n}\n";
}

const std::string kOk = reply(200, "OK");
const std::string kPelmSkipped = reply(200, "pelm已设置为不启动,跳过");
const std::string kUnknown = reply(404, "无效的服务名");

const std::string kMonitorOn = "name: relay-east\naddr: 10.1.2.3:7000\nstatus: 1\n";
// A monitor file whose reading fails with "EOF": proof that it was read.
const std::string kMonitorEmpty = "";

class StartCommand : public e2e::SandboxTest {
 protected:
  std::vector<std::string> env(const std::string& failRule = "") {
    auto env = e2e::testEnvironment();
    env.push_back("SYSTEMCTL_LOG=" + kLog);
    if (!failRule.empty()) env.push_back("SYSTEMCTL_FAIL=" + failRule);
    return env;
  }

  e2e::ToolResult start(std::vector<std::string> words, const std::string& failRule = "") {
    words.insert(words.begin(), "start");
    return e2e::runTool({.args = words, .env = env(failRule)});
  }

  std::string calls() { return e2e::exists(kLog) ? e2e::readFile(kLog) : std::string("<no call>"); }
};

TEST_F(StartCommand, NamedServiceIsStartedAloneWithoutAskingTheMonitorFile) {
  e2e::writeFile(e2e::monitorPath(), kMonitorEmpty);
  for (std::string service : {"corda", "velkin", "vistal"}) {
    SCOPED_TRACE(service);
    e2e::removeTree(kLog);
    auto r = start({service});
    EXPECT_EQ(r.out, kOk);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), call("start " + service));
  }
  EXPECT_FALSE(e2e::exists(e2e::settingsPath("pelm")));
}

TEST_F(StartCommand, PelmSwitchedOnIsEnabledThenStarted) {
  e2e::writeFile(e2e::monitorPath(), kMonitorOn);
  auto r = start({"pelm"});
  EXPECT_EQ(r.out, kOk);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), call("enable pelm") + call("start pelm"));
  // Its settings were rewritten from the monitor file before the start.
  EXPECT_NE(e2e::readFile(e2e::settingsPath("pelm")).find("relay-east"), std::string::npos);
}

TEST_F(StartCommand, PelmSwitchedOffIsDisabledAndSkipped) {
  struct Case {
    const char* what;
    const char* monitor;  // nullptr: no monitor file
  } cases[] = {
      {"no monitor file", nullptr},
      {"status 0", "name: relay-east\naddr: 10.1.2.3:7000\nstatus: 0\n"},
      {"no status key", "name: relay-east\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::removeTree(kLog);
    e2e::removeTree(e2e::monitorPath());
    if (c.monitor) e2e::writeFile(e2e::monitorPath(), c.monitor);
    e2e::writeFile(e2e::settingsPath("pelm"), "kept\n");
    auto r = start({"pelm"});
    EXPECT_EQ(r.out, kPelmSkipped);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), call("disable pelm"));
    EXPECT_EQ(e2e::readFile(e2e::settingsPath("pelm")), "kept\n");
  }
}

TEST_F(StartCommand, NameOutsideTheStartListIsRefusedWithoutAnyCall) {
  // Reading this monitor file would fail: a 404 proves it was left alone.
  e2e::writeFile(e2e::monitorPath(), kMonitorEmpty);
  for (std::string name : {"stower", "CORDA", "Pelm", "corda ", " corda", "cor", "corda\n", "init", "无效"}) {
    SCOPED_TRACE(name);
    auto r = start({name});
    EXPECT_EQ(r.out, kUnknown);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), "<no call>");
  }
}

TEST_F(StartCommand, AllServicesWithPelmOnStartInOrderOneSecondApart) {
  e2e::writeFile(e2e::monitorPath(), kMonitorOn);
  const auto begin = Clock::now();
  auto r = start({});
  const auto elapsed = Clock::now() - begin;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), call("start corda") + call("start velkin") + call("start vistal") + call("enable pelm") +
                         call("start pelm"));
  EXPECT_GE(elapsed, std::chrono::seconds(4));  // a pause after each of the four starts
}

TEST_F(StartCommand, AllServicesWithPelmOffSkipPelmAfterDisablingIt) {
  // An explicitly empty name means all services, like no name.
  const auto begin = Clock::now();
  auto r = start({""});
  const auto elapsed = Clock::now() - begin;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), call("start corda") + call("start velkin") + call("start vistal") + call("disable pelm"));
  EXPECT_GE(elapsed, std::chrono::seconds(3));
}

TEST_F(StartCommand, FailingStartInAllServicesModeStopsThereWithOneReply) {
  e2e::writeFile(e2e::monitorPath(), kMonitorEmpty);  // never reached
  auto r = start({}, "start velkin=5");
  EXPECT_EQ(r.out, reply(500, "systemctl start velkin: exit status 5"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), call("start corda") + call("start velkin"));
}

TEST_F(StartCommand, FailingCallIsRepliedWith500AndEndsTheCommand) {
  struct Case {
    std::string service;
    const char* monitor;  // nullptr: no monitor file
    std::string failRule;
    std::string calls;
    std::string mesg;
  } cases[] = {
      {"corda", nullptr, "start corda=5", call("start corda"), "systemctl start corda: exit status 5"},
      {"vistal", nullptr, "start vistal=255", call("start vistal"), "systemctl start vistal: exit status 255"},
      {"corda", nullptr, "start corda=sig9", call("start corda"), "systemctl start corda: killed by signal 9"},
      {"velkin", nullptr, "start velkin=sig15", call("start velkin"), "systemctl start velkin: killed by signal 15"},
      {"pelm", nullptr, "disable pelm=1", call("disable pelm"), "systemctl disable pelm: exit status 1"},
      {"pelm", kMonitorOn.c_str(), "enable pelm=4", call("enable pelm"), "systemctl enable pelm: exit status 4"},
      {"pelm", kMonitorOn.c_str(), "start pelm=3", call("enable pelm") + call("start pelm"),
       "systemctl start pelm: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failRule);
    e2e::removeTree(kLog);
    e2e::removeTree(e2e::monitorPath());
    if (c.monitor) e2e::writeFile(e2e::monitorPath(), c.monitor);
    auto r = start({c.service}, c.failRule);
    EXPECT_EQ(r.out, reply(500, c.mesg));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(StartCommand, UnreadableMonitorFileFailsPelmBeforeAnyCall) {
  e2e::writeFile(e2e::monitorPath(), kMonitorEmpty);
  auto r = start({"pelm"});
  EXPECT_EQ(r.out, reply(500, "EOF"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), "<no call>");

  // The YAML reader's wording is its own; only the reply's frame is ours.
  e2e::writeFile(e2e::monitorPath(), "status: [1, 2\n");
  r = start({"pelm"});
  EXPECT_TRUE(r.out.starts_with("{\n    \"code\": 500,\n    \"mesg\": \"")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"\n}\n")) << r.out;
  EXPECT_GT(r.out.size(), reply(500, "").size());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), "<no call>");
  EXPECT_FALSE(e2e::exists(e2e::settingsPath("pelm")));
}

TEST_F(StartCommand, HostileMonitorFileFailsPelmBeforeAnyCall) {
  for (const auto& monitor : e2e::hostileMonitors()) {
    SCOPED_TRACE(monitor.name);
    e2e::removeTree(kLog);
    e2e::removeTree(e2e::monitorPath());
    monitor.place();
    auto r = e2e::runTool(e2e::withTimeLimit({.args = {"start", "pelm"}, .env = env()}));
    EXPECT_EQ(r.out, reply(500, monitor.message));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), "<no call>");
    EXPECT_FALSE(e2e::exists(e2e::settingsPath("pelm")));
  }
}

TEST_F(StartCommand, SystemctlMissingFromPathIsReplied) {
  const std::string emptyDir = kRoot + "/empty-bin";
  e2e::makeDirs(emptyDir);
  auto r = e2e::runTool({.args = {"start", "corda"}, .env = std::vector<std::string>{"PATH=" + emptyDir}});
  EXPECT_EQ(r.out, reply(500, "systemctl: not found in PATH"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(StartCommand, ServiceManagerSeesCLocaleAndDumbTerminalOnlyOnce) {
  const std::string envDump = kRoot + "/systemctl.env";
  const std::vector<std::string> toolEnv = {
      e2e::testEnvironment()[0], "LANG=zh_CN.UTF-8", "LC_ALL=zh_CN.UTF-8", "TERM=xterm",
      "SYSTEMCTL_LOG=" + kLog,   "SYSTEMCTL_ENV=" + envDump, "LANG=en_US.UTF-8"};
  auto r = e2e::runTool({.args = {"start", "corda"}, .env = toolEnv});
  EXPECT_EQ(r.out, kOk);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), call("start corda"));
  // The tool's own environment in its order, the old LANG and TERM dropped.
  EXPECT_EQ(e2e::readFile(envDump), toolEnv[0] + "\nLC_ALL=zh_CN.UTF-8\nSYSTEMCTL_LOG=" + kLog +
                                        "\nSYSTEMCTL_ENV=" + envDump + "\nLANG=C\nTERM=dumb\n");
}

// Runs the tool with standard output on `stdoutFd` and returns its status;
// standard error goes to `errPath`.
int runWithStdout(int stdoutFd, const std::vector<std::string>& words, const std::vector<std::string>& envWords,
                  const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addclose(&actions, 1);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argvWords = {LUMEO_SANDBOX_BIN};
  argvWords.insert(argvWords.end(), words.begin(), words.end());
  std::vector<char*> argv, envp;
  for (auto& w : argvWords) argv.push_back(w.data());
  argv.push_back(nullptr);
  auto envCopy = envWords;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, LUMEO_SANDBOX_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(StartCommand, UnwritableStandardOutputIsReportedOnStandardErrorWithStatus1) {
  const std::string errPath = kRoot + "/stderr";
  int brokenPipe[2];
  ASSERT_EQ(pipe2(brokenPipe, O_CLOEXEC), 0);
  close(brokenPipe[0]);  // nobody will ever read the replies
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);

  struct Case {
    const char* what;
    int fd;
    std::string failRule;
    std::string err;
  } cases[] = {
      {"closed pipe", brokenPipe[1], "",
       "lumeo-deploy: start: cannot write reply: write /dev/stdout: Broken pipe\n"},
      {"full device", full, "", "lumeo-deploy: start: cannot write reply: write /dev/stdout: No space left on device\n"},
      {"no standard output at all", -1, "",
       "lumeo-deploy: start: cannot write reply: write /dev/stdout: Bad file descriptor\n"},
      {"closed pipe after a failed call", brokenPipe[1], "start corda=5",
       "lumeo-deploy: start: systemctl start corda: exit status 5; cannot write reply: write /dev/stdout: Broken "
       "pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::removeTree(kLog);
    EXPECT_EQ(runWithStdout(c.fd, {"start", "corda"}, env(c.failRule), errPath), 1);
    EXPECT_EQ(e2e::readFile(errPath), c.err);
    EXPECT_EQ(calls(), call("start corda"));
  }
  close(brokenPipe[1]);
  close(full);
}

}  // namespace
