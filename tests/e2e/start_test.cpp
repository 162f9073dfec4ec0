// The start command against a stand-in systemctl (tests/e2e/bin/systemctl)
// that records every call with the LANG and TERM it was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "private_folder.h"
#include "sandbox.h"
#include "test_skips.h"
#include "tool_run.h"
#include "traced_run.h"

namespace {

using e2e::kRoot;
using Clock = std::chrono::steady_clock;

const std::string& kLog = e2e::kSystemctlLog;

// One line of the stand-in's log for a call made with LANG=C and TERM=dumb,
// each given exactly once.
std::string call(const std::string& args) { return args + " LANG=C TERM=dumb #LANG=1 #TERM=1\n"; }

using e2e::kMonitorOn;
using e2e::kOk;
using e2e::reply;

const std::string kPelmSkipped = reply(200, "pelm已设置为不启动,跳过");
const std::string kUnknown = reply(404, "无效的服务名");

// A monitor file whose reading fails with "EOF": proof that it was read.
const std::string kMonitorEmpty = "";

class StartCommand : public e2e::SandboxTest {
 protected:
  std::vector<std::string> env(const std::string& failRule = "") {
    auto env = e2e::loggingEnvironment();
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
  EXPECT_NE(e2e::readFile(e2e::settingsPath("pelm")).find("\n" + e2e::kRemoteLine + "\n"), std::string::npos);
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

// Whatever lies at the monitor path, start pelm replies 500 with the
// failure and calls nothing.
TEST_F(StartCommand, MonitorFileThatCannotBeDecodedFailsPelmBeforeAnyCall) {
  auto monitors = e2e::hostileMonitors();
  for (auto& monitor : e2e::undecodableMonitors()) monitors.push_back(std::move(monitor));
  for (const auto& monitor : monitors) {
    SCOPED_TRACE(monitor.name);
    e2e::removeTree(kLog);
    e2e::clearMonitorPath();
    monitor.place();
    auto r = e2e::runTool(e2e::withTimeLimit({.args = {"start", "pelm"}, .env = env()}));
    if (monitor.onlyPartOfMessage) {
      // The wording is the decoder's own; the reply's frame is ours.
      EXPECT_TRUE(r.out.starts_with("{\n    \"code\": 500,\n    \"mesg\": \"")) << r.out;
      EXPECT_TRUE(r.out.ends_with("\"\n}\n")) << r.out;
      EXPECT_GT(r.out.size(), reply(500, "").size());
      EXPECT_NE(r.out.find(monitor.message), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, reply(500, monitor.message));
    }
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
      e2e::testEnvironment()[0], "LANG=zh_CN.UTF-8",         "LC_ALL=zh_CN.UTF-8", "TERM=xterm",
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

// A caller standing in a directory that holds a `systemctl` of its own:
// whatever PATH says, the tool never runs a program found relative to where
// it was started. PATH values with an absolute entry holding no systemctl
// give the usual not-found reply.
TEST_F(StartCommand, SystemctlIsNeverTakenFromTheCurrentDirectory) {
  const std::string here = kRoot + "/caller";
  const std::string marker = kRoot + "/ran-from-the-current-directory";
  const std::string planted = "#!/bin/sh\necho \"$*\" >>" + marker + "\n";
  for (const std::string& dir : {here, here + "/bin"}) {
    e2e::makeDirs(dir);
    e2e::writeFile(dir + "/systemctl", planted);
    ASSERT_EQ(chmod((dir + "/systemctl").c_str(), 0755), 0);
  }
  // The stand-in's directory, and the one its own commands come from.
  const std::string standIn = e2e::standInDirectory();
  const std::string tools = "/bin";
  const std::string notFound = reply(500, "systemctl: not found in PATH");
  struct Case {
    std::string path;
    std::string out;
  } cases[] = {
      {"./:" + standIn + ":" + tools, kOk}, {":" + standIn + ":" + tools, kOk}, {"bin:" + standIn + ":" + tools, kOk},
      {standIn + ":" + tools + ":", kOk},   {"/nonexistent:", notFound},        {"/nonexistent::bin:.:./", notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path);
    e2e::removeTree(kLog);
    auto environment = env();
    environment[0] = "PATH=" + c.path;
    auto r = e2e::runTool({.args = {"start", "corda"}, .env = environment, .cwd = here});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), c.out == kOk ? call("start corda") : "<no call>");
    EXPECT_FALSE(e2e::exists(marker)) << e2e::readFile(marker);
  }
}

// Another account's systemctl, or one in a place another account or group
// may change, would run as root: each is passed over for the next PATH
// entry, and only root's stand-in runs. The planted ones would log with
// their own marker. With nothing but such places on PATH, the reply names
// each one passed over and why.
TEST_F(StartCommand, SystemctlOnlyFromWhereNobodyButRootMayChangeIt) {
  SKIP_WHEN(testskips::rootMissing());
  const testfolders::PrivateFolder top;
  ASSERT_FALSE(top.path().empty()) << top.whyNot();
  const std::string p = top.path();
  constexpr uid_t kAccount = 1234;
  const std::string marker = kRoot + "/planted-systemctl-ran";
  auto folder = [](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    e2e::makeDirs(path);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  };
  auto plant = [&](const std::string& dir, uid_t uid) {
    const std::string path = dir + "/systemctl";
    e2e::writeFile(path, "#!/bin/sh\necho \"planted $*\" >>" + marker + "\n");
    ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
  };
  folder(p + "/account-bin", kAccount, kAccount, 0755);
  plant(p + "/account-bin", kAccount);
  folder(p + "/sticky", 0, 0, 01777);
  plant(p + "/sticky", kAccount);
  folder(p + "/group-bin", 0, kAccount, 0775);
  plant(p + "/group-bin", 0);
  folder(p + "/account", kAccount, kAccount, 0755);
  folder(p + "/account/root-bin", 0, 0, 0755);
  plant(p + "/account/root-bin", 0);
  ASSERT_EQ(symlink((p + "/account-bin").c_str(), (p + "/link").c_str()), 0);
  folder(p + "/root-bin", 0, 0, 0755);
  plant(p + "/root-bin", kAccount);
  // Root's own: a folder with a copy of the stand-in, and a link of root's
  // to it, as Debian's /bin is one to usr/bin.
  folder(p + "/roots", 0, 0, 0755);
  std::filesystem::copy_file(e2e::standInDirectory() + "/systemctl", p + "/roots/systemctl");
  ASSERT_EQ(chmod((p + "/roots/systemctl").c_str(), 0755), 0);
  ASSERT_EQ(symlink("roots", (p + "/roots-link").c_str()), 0);

  const std::string rest = ":" + e2e::standInDirectory() + ":/usr/bin:/bin";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"another account's folder first", p + "/account-bin" + rest},
      {"a sticky folder others may write", p + "/sticky" + rest},
      {"a folder of root's another group may write", p + "/group-bin" + rest},
      {"a folder of root's in an account's", p + "/account/root-bin" + rest},
      {"root's link to an account's folder", p + "/link" + rest},
      {"another account's systemctl in a folder of root's", p + "/root-bin" + rest},
      {"all of them", p + "/account-bin:" + p + "/sticky:" + p + "/group-bin:" + p + "/link" + rest},
      // The stand-in's own commands come from /usr/bin and /bin.
      {"root's own folder", p + "/roots:" + p + "/account-bin:/usr/bin:/bin"},
      {"root's own link to root's own folder", p + "/roots-link:" + p + "/account-bin:/usr/bin:/bin"},
  };
  for (const auto& [what, path] : cases) {
    SCOPED_TRACE(what);
    e2e::removeTree(kLog);
    auto environment = env();
    environment[0] = "PATH=" + path;
    auto r = e2e::runTool({.args = {"start", "corda"}, .env = environment});
    EXPECT_EQ(r.out, kOk);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), call("start corda"));
    EXPECT_FALSE(e2e::exists(marker)) << e2e::readFile(marker);
  }

  e2e::removeTree(kLog);
  auto environment = env();
  environment[0] = "PATH=" + p + "/account-bin:" + p + "/sticky:" + p + "/group-bin:" + p + "/account/root-bin:" + p +
                   "/link:" + p + "/root-bin";
  auto r = e2e::runTool({.args = {"start", "corda"}, .env = environment});
  EXPECT_EQ(r.out, reply(500, "systemctl: not found in PATH where only root may write (passed over " + p +
                                  "/account-bin/systemctl: " + p + "/account-bin is owned by uid 1234; " + p +
                                  "/sticky/systemctl: " + p + "/sticky is writable by other users (mode 1777); " + p +
                                  "/group-bin/systemctl: " + p + "/group-bin is writable by group 1234 (mode 0775); " +
                                  p + "/account/root-bin/systemctl: " + p + "/account is owned by uid 1234; " + p +
                                  "/link/systemctl: " + p + "/account-bin is owned by uid 1234; " + p +
                                  "/root-bin/systemctl: " + p + "/root-bin/systemctl is owned by uid 1234)"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), "<no call>");
  EXPECT_FALSE(e2e::exists(marker)) << e2e::readFile(marker);
}

// With no absolute entry in PATH, or no PATH at all, the standard system
// path is searched. Which systemctl it finds there is the host's: strace
// shows the one the tool starts and makes that start fail, so the host's
// service manager never runs.
TEST_F(StartCommand, WithoutAnAbsolutePathEntryTheStandardPathIsSearched) {
  SKIP_WHEN(e2e::straceUnusableReason());
  const std::string here = kRoot + "/caller";
  e2e::makeDirs(here + "/bin");
  for (const std::string& dir : {here, here + "/bin"}) {
    e2e::writeFile(dir + "/systemctl", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod((dir + "/systemctl").c_str(), 0755), 0);
  }
  std::string expected;  // the host's first systemctl in the standard path
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/systemctl";
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      expected = candidate;
      break;
    }
  }
  const std::string trace = kRoot + "/execve.strace";
  for (const char* path : std::initializer_list<const char*>{".", "", "bin:.", nullptr}) {
    SCOPED_TRACE(path != nullptr ? std::string("PATH=") + path : std::string("PATH unset"));
    std::vector<std::string> environment = e2e::tracedEnvironment();
    environment.erase(environment.begin());  // PATH
    if (path != nullptr) environment.push_back(std::string("PATH=") + path);
    const std::vector<std::string> args = {
        "-f",    "-o",   trace, "-e", "trace=execve", "-e", "inject=execve:error=EACCES", LUMEO_SANDBOX_BIN,
        "start", "corda"};
    auto r = e2e::runTool({.args = args, .env = environment, .program = e2e::kStrace, .cwd = here});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string calls = e2e::readFile(trace);
    if (expected.empty()) {
      EXPECT_EQ(r.out, reply(500, "systemctl: not found in PATH"));
    } else {
      EXPECT_EQ(r.out, reply(500, "systemctl start corda: Permission denied"));
      EXPECT_NE(calls.find("execve(\"" + expected + "\", [\"systemctl\", \"start\", \"corda\"]"), std::string::npos)
          << calls;
    }
    EXPECT_EQ(calls.find("execve(\"" + here), std::string::npos) << calls;
    EXPECT_EQ(calls.find("execve(\"./"), std::string::npos) << calls;
  }
}

// Callers that leave signals ignored or blocked: SIGCHLD ignored would have
// the kernel reap systemctl before the tool could wait for it. Each call
// still succeeds, and systemctl starts with every signal at its default and
// none blocked. (The C library keeps its two internal signals, 32 and 33,
// ignored in every program it starts.)
TEST_F(StartCommand, CallersSignalStateReachesNeitherTheToolNorSystemctl) {
  e2e::writeFile(e2e::monitorPath(), kMonitorOn);
  const std::string signals = kRoot + "/systemctl.signals";
  const std::string clean = " SigBlk=0000000000000000 SigIgn=0000000180000000\n";
  struct Case {
    const char* what;
    std::vector<std::string> envOptions;  // env(1) sets them before it starts the tool
  } cases[] = {
      {"SIGCHLD ignored", {"--ignore-signal=CHLD"}},
      {"every signal ignored", {"--ignore-signal"}},
      {"every signal blocked", {"--block-signal"}},
      {"every signal ignored and blocked", {"--ignore-signal", "--block-signal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::removeTree(kLog);
    e2e::removeTree(signals);
    auto environment = env();
    environment.push_back("SYSTEMCTL_SIGNALS=" + signals);
    std::vector<std::string> args = c.envOptions;
    args.push_back(LUMEO_SANDBOX_BIN);
    for (std::vector<std::string> words : {std::vector<std::string>{"start", "pelm"}, {"start", "corda"}}) {
      std::vector<std::string> all = args;
      all.insert(all.end(), words.begin(), words.end());
      auto r = e2e::runTool({.args = all, .env = environment, .program = "/usr/bin/env"});
      EXPECT_EQ(r.out, kOk) << words[1];
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(calls(), call("enable pelm") + call("start pelm") + call("start corda"));
    EXPECT_EQ(e2e::readFile(signals), "enable pelm" + clean + "start pelm" + clean + "start corda" + clean);
  }
}

// A systemctl that leaves a process behind holding its output pipe: its
// exit decides, so the reply comes at once, whether the tool learns of the
// exit from a pidfd or, where the kernel has no pidfd_open, by asking.
TEST_F(StartCommand, ProcessLeftBehindBySystemctlDelaysNoReply) {
  const std::string leftBehind = kRoot + "/left-behind.pids";
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string failRule;
    bool withoutPidfd;
    std::string out, calls;
  } cases[] = {
      {"start corda", {"corda"}, "", false, kOk, call("start corda")},
      {"failing start",
       {"corda"},
       "start corda=5",
       false,
       reply(500, "systemctl start corda: exit status 5"),
       call("start corda")},
      {"enable and start pelm", {"pelm"}, "", false, kOk, call("enable pelm") + call("start pelm")},
      {"start corda, no pidfd_open", {"corda"}, "", true, kOk, call("start corda")},
  };
  e2e::writeFile(e2e::monitorPath(), kMonitorOn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.withoutPidfd && !e2e::straceUnusableReason().empty()) {
      std::cout << "skipped \"" << c.what << "\": " << e2e::straceUnusableReason() << "\n";
      continue;
    }
    e2e::removeTree(kLog);
    e2e::removeTree(leftBehind);
    auto environment = env(c.failRule);
    environment.push_back("SYSTEMCTL_LEAVE_BEHIND=" + leftBehind);
    std::vector<std::string> words = {"start"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    e2e::ToolRun run{.args = words, .env = environment};
    if (c.withoutPidfd) {
      std::vector<std::string> args = {
          "-o", "/dev/null", "-e", "trace=pidfd_open", "-e", "inject=pidfd_open:error=ENOSYS", LUMEO_SANDBOX_BIN};
      args.insert(args.end(), words.begin(), words.end());
      run = {.args = args, .env = e2e::tracedEnvironment(environment), .program = e2e::kStrace};
    }
    // Without the limit, a tool that waits for the pipe's end would hold
    // the suite for the five minutes the process lives.
    auto r = e2e::runTool(e2e::withTimeLimit(run));
    std::istringstream pids(e2e::exists(leftBehind) ? e2e::readFile(leftBehind) : "");
    int count = 0;
    for (pid_t pid; pids >> pid; ++count) kill(pid, SIGKILL);
    EXPECT_EQ(count, c.words[0] == "pelm" ? 2 : 1) << "processes left behind";
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), c.calls);
  }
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
  std::vector<std::string> argv = {LUMEO_SANDBOX_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  const pid_t pid = e2e::spawn(LUMEO_SANDBOX_BIN, std::move(argv), envWords, actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid > 0 ? e2e::exitStatus(pid) : -1;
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
       "lumeo-deploy-sandbox: start: cannot write reply: write /dev/stdout: Broken pipe\n"},
      {"full device", full, "",
       "lumeo-deploy-sandbox: start: cannot write reply: write /dev/stdout: No space left on device\n"},
      {"no standard output at all", -1, "",
       "lumeo-deploy-sandbox: start: cannot write reply: write /dev/stdout: Bad file descriptor\n"},
      {"closed pipe after a failed call", brokenPipe[1], "start corda=5",
       "lumeo-deploy-sandbox: start: systemctl start corda: exit status 5; cannot write reply: write /dev/stdout: "
       "Broken "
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
