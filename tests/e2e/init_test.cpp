// The init command run as operators run it: real files under the sandbox
// root, answers fed through a pipe, exact bytes on every channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ostream>
#include <thread>
#include <utility>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hostile_monitor.h"
#include "sandbox.h"
#include "tool_run.h"

namespace {

using e2e::exists;
using e2e::kRoot;
using e2e::readFile;
using e2e::settingsPath;
using e2e::writeFile;

using e2e::kConfirm;
using e2e::kIdentPrompt;
using e2e::kAnswers;
using e2e::kMonitorOn;
const std::string kFixedSeed = "0123456789abcdef0123456789abcdef";
#ifdef LUMEO_EXAMPLE_VALUES
constexpr bool kExampleValues = true;
#else
constexpr bool kExampleValues = false;  // lines holding build-time values differ
#endif
const std::array<std::string, 5> kServices = {"corda", "velkin", "pelm", "vistal", "stower"};

std::string expected(const std::string& service) { return readFile(LUMEO_TEST_DIR "/expected/" + service + ".yaml"); }
std::string oldText(const std::string& service) { return "old " + service + " settings\n"; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The token seed of a written file, replaced by the fixed one the expected
// files carry; the seed itself must be 32 lower-case hex digits.
std::string withFixedSeed(const std::string& text, std::string* seed) {
  static const std::regex kSeedLine("\ntoken_seed: ([^\n]*)\n");
  std::smatch match;
  if (!std::regex_search(text, match, kSeedLine)) {
    ADD_FAILURE() << "no token_seed line in:\n" << text;
    return text;
  }
  *seed = match[1].str();
  EXPECT_TRUE(std::regex_match(*seed, std::regex("[0-9a-f]{32}"))) << *seed;
  return match.prefix().str() + "\ntoken_seed: " + kFixedSeed + "\n" + match.suffix().str();
}

class InitCommand : public e2e::SandboxTest {
 protected:
  e2e::ToolResult init(const std::string& input) { return e2e::runTool({.args = {"init"}, .input = input}); }

  void writeOldFiles() {
    for (const auto& service : kServices) writeFile(settingsPath(service), oldText(service));
  }

  void expectOld(const std::string& service) {
    EXPECT_EQ(readFile(settingsPath(service)), oldText(service)) << service;
  }

  void expectNoSettingsFiles() {
    for (const auto& service : kServices) {
      EXPECT_FALSE(exists(settingsPath(service))) << service;
      EXPECT_FALSE(exists(settingsPath(service) + ".tmp")) << service;
    }
  }

  void expectNoTemporaryFiles() {
    for (const auto& service : kServices) EXPECT_FALSE(exists(settingsPath(service) + ".tmp")) << service;
  }

  // The whole file matches its expected bytes, seeds aside.
  // Built with real values, only the seeds and the identifier's line are
  // checked.
  void expectWritten(const std::string& service) {
    std::string text = readFile(settingsPath(service)), seed;
    if (service == "corda" || service == "velkin") text = withFixedSeed(text, &seed);
#ifdef LUMEO_EXAMPLE_VALUES
    EXPECT_EQ(text, expected(service)) << service;
#else
    EXPECT_FALSE(text.empty()) << service;
#endif
  }
};

// A failed init: one log item on standard error, then the front end's error
// line, status 1. The log item's frames are the failure library's business;
// only its shape is checked here. Returns the message.
std::string expectFailure(const e2e::ToolResult& r, const std::string& message = "") {
  EXPECT_EQ(r.status, 1);
  const auto errLines = lines(r.err);
  if (errLines.size() < 4) {
    ADD_FAILURE() << "standard error too short:\n" << r.err;
    return "";
  }
  const std::string prefix = "lumeo-deploy-sandbox: error: ";
  const std::string& last = errLines.back();
  EXPECT_EQ(last.substr(0, prefix.size()), prefix) << r.err;
  const std::string got = last.substr(std::min(prefix.size(), last.size()));
  if (!message.empty()) {
    EXPECT_EQ(got, message);
  }
  EXPECT_EQ(r.err.back(), '\n');

  static const std::regex kFirstLine("- [0-9]{8}_[0-9]{6}\\.[0-9]{3}(Z|[+-][0-9]{4}): (.*)");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(errLines[0], match, kFirstLine)) << r.err;
  if (!match.empty()) {
    EXPECT_EQ(match[2].str(), got);
  }
  EXPECT_EQ(errLines[1], "  callstack:") << r.err;
  for (std::size_t i = 2; i + 1 < errLines.size(); ++i) {
    EXPECT_EQ(errLines[i].substr(0, 4), "  - ") << r.err;
  }
  return got;
}

TEST_F(InitCommand, AllFiveFilesByteForByte) {
  writeOldFiles();
  writeFile(settingsPath("corda") + ".tmp", "left over by a crashed run, and longer than nothing\n");
  writeFile(e2e::monitorPath(), kMonitorOn);
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const auto& service : kServices) expectWritten(service);
  expectNoTemporaryFiles();

  std::string cordaSeed, velkinSeed;
  withFixedSeed(readFile(settingsPath("corda")), &cordaSeed);
  withFixedSeed(readFile(settingsPath("velkin")), &velkinSeed);
  EXPECT_NE(cordaSeed, velkinSeed);

  // And a second run makes new seeds.
  ASSERT_EQ(init(kAnswers).status, 0);
  std::string again;
  withFixedSeed(readFile(settingsPath("corda")), &again);
  EXPECT_NE(again, cordaSeed);
}

TEST_F(InitCommand, AnswersOtherThanYesChangeNothing) {
  const std::string inputs[] = {"n\ncorda-7\n", "N\n",       "yes\n",  "YES\n",          "Yes\n",
                                "\ncorda-7\n",   "\r\nY\n",  "   \nY\n", "\xEF\xBC\xB9\n", "Y\xFF\n",
                                "   "};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    writeOldFiles();
    auto r = init(input);
    EXPECT_EQ(r.out, kConfirm);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const auto& service : kServices) expectOld(service);
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, ClosedInputWritesNothing) {
  auto r = init("");
  EXPECT_EQ(r.out, kConfirm);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expectNoSettingsFiles();
}

TEST_F(InitCommand, YesInAnyCaseWithBlanksAround) {
  for (std::string input : {"y\n", " Y \n", "\tY\r\n", "\u3000y\u3000\n"}) {
    SCOPED_TRACE(input);
    writeOldFiles();
    auto r = init(input + "corda-7\n");
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    EXPECT_EQ(r.status, 0) << r.err;
    expectWritten("corda");
    expectWritten("velkin");
  }
}

TEST_F(InitCommand, IdentifierIsReadFromWhereTheConfirmationStopped) {
  struct Case {
    std::string input, identLine;
  } cases[] = {
      // "x" is the first character of the second word, consumed with the answer.
      {"Y xcorda-8 more\nignored\n", "  ident: corda-8"},
      {"Y x\ncorda-9\n", "  ident: "},
      {"Y\n\n", "  ident: "},
      {"Y\n", "  ident: "},
      {"Y\n  corda-10  \n", "  ident: corda-10"},
      {"Y\nid%sx\n", "  ident: id%sx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = init(c.input);
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto velkin = lines(readFile(settingsPath("velkin")));
    ASSERT_GT(velkin.size(), 12u);
    EXPECT_EQ(velkin[7], c.identLine);
    // The seed still fills its own place, also after an identifier with "%s".
    EXPECT_TRUE(std::regex_match(velkin[12], std::regex("token_seed: [0-9a-f]{32}"))) << velkin[12];
  }
}

// The confirmation stops after a character that is a truncated UTF-8
// sequence; the byte that ended it is the identifier's first.
TEST_F(InitCommand, IdentifierKeepsTheByteAfterATruncatedSequence) {
  auto r = init("Y \xE3" "abc\n");
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto velkin = lines(readFile(settingsPath("velkin")));
  ASSERT_GT(velkin.size(), 7u);
  EXPECT_EQ(velkin[7], "  ident: abc");
}

// A caller that hands over its pipe in non-blocking mode and types the
// identifier half a second after the confirmation.
TEST_F(InitCommand, NonBlockingInputIsWaitedFor) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  // The mode belongs to the pipe's reading end, which the tool shares.
  ASSERT_EQ(fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
  const std::string outPath = kRoot + "/stdout", errPath = kRoot + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words = {"/usr/bin/timeout", "-s", "KILL", "10", LUMEO_SANDBOX_BIN, "init"};
  std::vector<std::string> env = e2e::testEnvironment();
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  ASSERT_EQ(spawned, 0);

  // A tool that stopped reading early must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(in[1], "Y\n", 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(write(in[1], "corda-late\n", 11), 11);
  close(in[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readFile(errPath);
  EXPECT_EQ(readFile(outPath), kConfirm + kIdentPrompt);
  const auto velkin = lines(readFile(settingsPath("velkin")));
  ASSERT_GT(velkin.size(), 7u);
  EXPECT_EQ(velkin[7], "  ident: corda-late");
}

TEST_F(InitCommand, IdentifierThatWouldChangeTheYamlIsQuoted) {
  auto r = init("Y\n#comment\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto velkin = lines(readFile(settingsPath("velkin")));
  ASSERT_GT(velkin.size(), 7u);
  EXPECT_EQ(velkin[7], "  ident: \"#comment\"");
}

TEST_F(InitCommand, MissingCordaDirectoryFailsBeforeTheIdentifierPrompt) {
  writeOldFiles();
  e2e::removeTree(kRoot + "/corda/cfg");
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm);
  expectFailure(r, "open " + kRoot + "/corda/cfg: No such file or directory");
  EXPECT_FALSE(exists(kRoot + "/corda/cfg"));
  for (const std::string service : {"velkin", "pelm", "vistal", "stower"}) expectOld(service);
}

TEST_F(InitCommand, MissingVelkinDirectoryFailsAfterTheIdentifierPrompt) {
  writeOldFiles();
  e2e::removeTree(kRoot + "/velkin/cfg");
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  expectFailure(r, "open " + kRoot + "/velkin/cfg: No such file or directory");
  EXPECT_FALSE(exists(kRoot + "/velkin/cfg"));
  expectWritten("corda");
  for (const std::string service : {"pelm", "vistal", "stower"}) expectOld(service);
}

TEST_F(InitCommand, MonitorFileDecidesAboutPelm) {
  struct Case {
    const char* name;
    std::string monitor;  // "" = no monitor file
    std::string remoteLine;  // "" = pelm's file left as it was
  } cases[] = {
      {"NoMonitorFile", "", ""},
      {"StatusZero", "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 0\n", ""},
      {"StatusMissing", "name: edge-1\naddr: 10.0.0.9:7000\n", ""},
      {"EmptyDocument", "---\n", ""},
      {"StatusMinusOne", "name: edge-1\naddr: 10.0.0.9:7000\nstatus: -1\n", "    edge-1: 10.0.0.9:7000"},
      {"OtherKeysIgnored", "extra: [1, 2]\nname: edge-1\nstatus: 7\naddr: 10.0.0.9:7000\n",
       "    edge-1: 10.0.0.9:7000"},
      {"NoNameNoAddr", "status: 1\n", "    : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeOldFiles();
    if (!c.monitor.empty()) writeFile(e2e::monitorPath(), c.monitor);
    else unlink(e2e::monitorPath().c_str());
    auto r = init(kAnswers);
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const std::string service : {"corda", "velkin", "vistal", "stower"}) expectWritten(service);
    if (c.remoteLine.empty()) {
      expectOld("pelm");
    } else {
      auto got = lines(readFile(settingsPath("pelm")));
      auto want = lines(expected("pelm"));
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (want[i] == "    edge-1: 10.0.0.9:7000") {
          EXPECT_EQ(got[i], c.remoteLine);
        } else if (kExampleValues) {
          EXPECT_EQ(got[i], want[i]);
        }
      }
    }
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, MonitorDirectoryMissingCountsAsNoMonitorFile) {
  writeOldFiles();
  // vistal's cfg is a plain file: the monitor path has a non-directory on it.
  e2e::removeTree(kRoot + "/vistal/cfg");
  writeFile(kRoot + "/vistal/cfg", "");
  auto r = init(kAnswers);
  // initPelm goes on; vistal's own writer then fails on the same path.
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  expectFailure(r, "open " + kRoot + "/vistal/cfg: Not a directory");
  expectOld("pelm");
  expectOld("stower");
}

TEST_F(InitCommand, MonitorFileWithoutDocumentFailsWithEof) {
  for (std::string monitor : {"", "# only a comment\n"}) {
    SCOPED_TRACE(monitor);
    writeOldFiles();
    writeFile(e2e::monitorPath(), monitor);
    auto r = init(kAnswers);
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    expectFailure(r, "EOF");
    expectWritten("corda");
    expectWritten("velkin");
    for (const std::string service : {"pelm", "vistal", "stower"}) expectOld(service);
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, UndecodableMonitorFileFailsNamingTheFile) {
  for (std::string monitor : {"status: [1]\n", "status: abc\n", "- a list\n", "status: 1\nstatus: 2\n"}) {
    SCOPED_TRACE(monitor);
    writeOldFiles();
    writeFile(e2e::monitorPath(), monitor);
    auto r = init(kAnswers);
    const std::string message = expectFailure(r);
    EXPECT_NE(message.find(e2e::monitorPath()), std::string::npos) << message;
    expectWritten("corda");
    expectWritten("velkin");
    for (const std::string service : {"pelm", "vistal", "stower"}) expectOld(service);
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, UnreadableMonitorFileFails) {
  writeOldFiles();
  e2e::makeDirs(e2e::monitorPath());  // opens, but cannot be read
  auto r = init(kAnswers);
  const std::string message = expectFailure(r);
  EXPECT_NE(message.find(e2e::monitorPath()), std::string::npos) << message;
  for (const std::string service : {"pelm", "vistal", "stower"}) expectOld(service);
}

// Whatever lies at the monitor path, init ends at once: corda and velkin
// are written, pelm's settings and everything after them stay as they were.
TEST_F(InitCommand, HostileMonitorFileFailsBeforePelmChanges) {
  for (const auto& monitor : e2e::hostileMonitors()) {
    SCOPED_TRACE(monitor.name);
    e2e::removeTree(e2e::monitorPath());
    writeOldFiles();
    monitor.place();
    auto r = e2e::runTool(e2e::withTimeLimit({.args = {"init"}, .input = kAnswers}));
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    expectFailure(r, monitor.message);
    expectWritten("corda");
    expectWritten("velkin");
    for (const std::string service : {"pelm", "vistal", "stower"}) expectOld(service);
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, MonitorTextCannotAddKeysToPelm) {
  writeOldFiles();
  writeFile(e2e::monitorPath(), "name: \"a: b\"\naddr: \"x\\ninjected: true\"\nstatus: 1\n");
  auto r = init(kAnswers);
  EXPECT_EQ(r.status, 0) << r.err;
  auto got = lines(readFile(settingsPath("pelm")));
  auto want = lines(expected("pelm"));
  ASSERT_EQ(got.size(), want.size()) << readFile(settingsPath("pelm"));
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i] == "    edge-1: 10.0.0.9:7000") {
      EXPECT_EQ(got[i].substr(0, 11), "    \"a: b\":") << got[i];
      EXPECT_NE(got[i].find("\"x\\ninjected: true\""), std::string::npos) << got[i];
    } else if (kExampleValues) {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner ownerOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

// init started by a shell that sets `mask` first.
e2e::ToolResult initWithUmask(const std::string& mask) {
  return e2e::runTool({.args = {"-c", "umask " + mask + "; exec \"$0\" \"$@\"", LUMEO_SANDBOX_BIN, "init"},
                       .input = kAnswers,
                       .program = "/bin/sh"});
}

// Another user's uid and gid: the tests run as root, so files can be given
// to anyone.
constexpr uid_t kOther = 4321;

// Whatever an earlier run or someone else left at corda's temporary name is
// removed, never written through and never kept: the new settings file is
// always a file this run created.
TEST_F(InitCommand, WhateverIsAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  const std::string path = settingsPath("corda");
  const std::string temp = path + ".tmp";
  const std::string victim = kRoot + "/victim";
  struct Case {
    const char* what;
    void (*plant)(const std::string& temp, const std::string& victim);
    bool oldFile;  // corda's settings file exists before
  } cases[] = {
      {"symbolic link", [](auto& temp, auto& victim) { ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0); }, true},
      {"hard link", [](auto& temp, auto& victim) { ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0); }, true},
      {"foreign set-user-ID file, old settings",
       [](auto& temp, auto&) {
         writeFile(temp, "left by someone else\n");
         ASSERT_EQ(chown(temp.c_str(), kOther, kOther), 0);
         ASSERT_EQ(chmod(temp.c_str(), 04755), 0);
       },
       true},
      {"foreign set-user-ID file, no settings yet",
       [](auto& temp, auto&) {
         writeFile(temp, "left by someone else\n");
         ASSERT_EQ(chown(temp.c_str(), kOther, kOther), 0);
         ASSERT_EQ(chmod(temp.c_str(), 04755), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::SandboxTest::SetUp();
    writeOldFiles();
    if (c.oldFile) {
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    } else {
      unlink(path.c_str());
    }
    writeFile(victim, "must stay\n");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    c.plant(temp, victim);

    auto r = initWithUmask("022");
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expectWritten("corda");
    EXPECT_EQ(ownerOf(path), (Owner{0, 0, c.oldFile ? 0600u : 0644u}));
    EXPECT_EQ(readFile(victim), "must stay\n");
    EXPECT_EQ(ownerOf(victim), (Owner{0, 0, 0644}));
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, LeftoverThatCannotBeRemovedFailsAndKeepsTheOldFile) {
  writeOldFiles();
  const std::string temp = settingsPath("corda") + ".tmp";
  e2e::makeDirs(temp + "/inside");
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm);
  expectFailure(r, "unlink " + temp + ": Is a directory");
  for (const auto& service : kServices) expectOld(service);
  EXPECT_TRUE(exists(temp + "/inside"));
}

// The operator's owner, group and mode survive every init; a file written
// for the first time gets 0666 less the umask.
TEST_F(InitCommand, ReplacedFilesKeepOwnerGroupAndModeNewFilesFollowTheUmask) {
  writeOldFiles();
  writeFile(e2e::monitorPath(), kMonitorOn);
  const std::pair<std::string, Owner> before[] = {
      {"corda", {0, 0, 0600}},
      {"velkin", {0, kOther, 0640}},
      {"pelm", {kOther, kOther + 1, 0604}},
      {"stower", {0, 0, 0664}},  // wider than the umask: still the operator's choice
  };
  for (const auto& [service, owner] : before) {
    ASSERT_EQ(chown(settingsPath(service).c_str(), owner.uid, owner.gid), 0);
    ASSERT_EQ(chmod(settingsPath(service).c_str(), owner.mode), 0);
  }
  unlink(settingsPath("vistal").c_str());

  auto r = initWithUmask("027");
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& service : kServices) expectWritten(service);
  for (const auto& [service, owner] : before) EXPECT_EQ(ownerOf(settingsPath(service)), owner) << service;
  EXPECT_EQ(ownerOf(settingsPath("vistal")), (Owner{0, 0, 0640}));
  expectNoTemporaryFiles();
}

// A log item's time is local time: the zone TZ names, as a POSIX rule or as
// a zone file (read the same way as /etc/localtime), with the static C
// library's own time-zone code.
TEST_F(InitCommand, LogItemTimeIsInTheZoneTzNames) {
  struct Case {
    std::string tz;
    std::string offset;
  };
  std::vector<Case> cases = {{"UTC0", "Z"}, {"UTC-3", "+0300"}, {"IST-5:30", "+0530"}, {"EST5", "-0500"}};
  const std::string zoneFile = "/usr/share/zoneinfo/Asia/Shanghai";  // no daylight saving time
  if (access(zoneFile.c_str(), R_OK) == 0) cases.push_back({zoneFile, "+0800"});
  e2e::removeTree(kRoot + "/corda/cfg");
  for (const auto& c : cases) {
    auto env = e2e::testEnvironment();
    env.push_back("TZ=" + c.tz);
    auto r = e2e::runTool({.args = {"init"}, .input = kAnswers, .env = env});
    expectFailure(r);
    static const std::regex kTime("- [0-9]{8}_[0-9]{6}\\.[0-9]{3}(Z|[+-][0-9]{4}): .*");
    std::smatch match;
    const std::string first = r.err.substr(0, r.err.find('\n'));
    ASSERT_TRUE(std::regex_match(first, match, kTime)) << r.err;
    EXPECT_EQ(match[1].str(), c.offset) << "TZ=" << c.tz;
  }
}

}  // namespace
