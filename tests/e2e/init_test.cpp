// The init command run as operators run it: real files under the sandbox
// root, answers fed through a pipe, exact bytes on every channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox.h"
#include "test_skips.h"
#include "text_match.h"
#include "tool_run.h"

namespace {

using e2e::exists;
using e2e::expected;
using e2e::expectInitFailure;
using e2e::kAnswers;
using e2e::kConfirm;
using e2e::kIdentPrompt;
using e2e::kRoot;
using e2e::kServices;
using e2e::lineAt;
using e2e::lines;
using e2e::oldSettings;
using e2e::readFile;
using e2e::settingsPath;
using e2e::writeFile;

#ifdef LUMEO_EXAMPLE_VALUES
constexpr bool kExampleValues = true;
#else
constexpr bool kExampleValues = false;  // lines holding build-time values differ
#endif

// velkin's line that holds the identifier.
std::string identLine() { return lineAt(readFile(settingsPath("velkin")), {"corda", "ident"}); }

// The line of pelm's settings that holds its one remote, after every other
// line was found as the expected file has it (built with real values, only
// the number of lines).
std::string pelmRemoteLine() {
  const std::string text = readFile(settingsPath("pelm"));
  const auto got = lines(text), want = lines(expected("pelm"));
  if (got.size() != want.size()) {
    ADD_FAILURE() << "pelm's settings have " << got.size() << " lines, not " << want.size() << ":\n" << text;
    return "";
  }
  std::string remote;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i] == e2e::kRemoteLine) {
      remote = got[i];
    } else if (kExampleValues) {
      EXPECT_EQ(got[i], want[i]);
    }
  }
  return remote;
}

// The token seed of `service`'s settings, which must have the shape of a
// real one: 32 lower-case hex digits.
std::string seedOf(const std::string& service) {
  const auto seed = e2e::tokenSeed(readFile(settingsPath(service)));
  if (!seed) {
    ADD_FAILURE() << "no token_seed line in " << service << "'s settings:\n" << readFile(settingsPath(service));
    return "";
  }
  EXPECT_TRUE(textmatch::matchesWhole(*seed, "[0-9a-f]{32}")) << *seed;
  return *seed;
}

class InitCommand : public e2e::SandboxTest {
 protected:
  e2e::ToolResult init(const std::string& input) { return e2e::runTool({.args = {"init"}, .input = input}); }

  void expectOld(const std::string& service) {
    EXPECT_EQ(readFile(settingsPath(service)), oldSettings(service)) << service;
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

  // The whole file matches its expected bytes, seeds aside; the seeds have
  // the shape of real ones. Built with real values, only the seeds are
  // checked and that the file is there.
  void expectWritten(const std::string& service) {
    std::string text = readFile(settingsPath(service));
    if (service == "corda" || service == "velkin") {
      seedOf(service);
      text = e2e::withFixedSeed(text);
    }
#ifdef LUMEO_EXAMPLE_VALUES
    EXPECT_EQ(text, expected(service)) << service;
#else
    EXPECT_FALSE(text.empty()) << service;
#endif
  }
};

TEST_F(InitCommand, AllFiveFilesByteForByte) {
  e2e::writeOldSettings();
  writeFile(settingsPath("corda") + ".tmp", "left over by a crashed run, and longer than nothing\n");
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  for (const auto& service : kServices) expectWritten(service);
  expectNoTemporaryFiles();

  const std::string cordaSeed = seedOf("corda");
  EXPECT_NE(cordaSeed, seedOf("velkin"));

  // And a second run makes new seeds.
  ASSERT_EQ(init(kAnswers).status, 0);
  EXPECT_NE(seedOf("corda"), cordaSeed);
}

TEST_F(InitCommand, AnswersOtherThanYesChangeNothing) {
  const std::string inputs[] = {"n\ncorda-7\n", "N\n",      "yes\n",          "YES\n",   "Yes\n", "\ncorda-7\n",
                                "\r\nY\n",      "   \nY\n", "\xEF\xBC\xB9\n", "Y\xFF\n", "   "};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    e2e::writeOldSettings();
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
    e2e::writeOldSettings();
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
      {"Y x\ncorda-9\n", "  ident: \"\""},
      {"Y\n\n", "  ident: \"\""},
      {"Y\n", "  ident: \"\""},
      {"Y\n  corda-10  \n", "  ident: corda-10"},
      {"Y\nid%sx\n", "  ident: id%sx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = init(c.input);
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identLine(), c.identLine);
    // The seed still fills its own place, also after an identifier with "%s".
    const std::string seedLine = lineAt(readFile(settingsPath("velkin")), {"token_seed"});
    EXPECT_TRUE(textmatch::matchesWhole(seedLine, "token_seed: [0-9a-f]{32}")) << seedLine;
  }
}

// The confirmation stops after a character that is a truncated UTF-8
// sequence; the byte that ended it is the identifier's first.
TEST_F(InitCommand, IdentifierKeepsTheByteAfterATruncatedSequence) {
  auto r = init(
      "Y \xE3"
      "abc\n");
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identLine(), "  ident: abc");
}

// Where a spawned init's standard output and error go.
const std::string kOutPath = kRoot + "/stdout", kErrPath = kRoot + "/stderr";

// init started with `input` as its standard input, killed after ten
// seconds; its pid, or -1.
pid_t spawnInit(int input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_addopen(&actions, 1, kOutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, kErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const pid_t pid = e2e::spawn("/usr/bin/timeout", {"/usr/bin/timeout", "-s", "KILL", "10", LUMEO_SANDBOX_BIN, "init"},
                               e2e::testEnvironment(), actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A caller that hands over its pipe in non-blocking mode and types the
// identifier half a second after the confirmation.
TEST_F(InitCommand, NonBlockingInputIsWaitedFor) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  // The mode belongs to the pipe's reading end, which the tool shares.
  ASSERT_EQ(fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
  const pid_t pid = spawnInit(in[0]);
  close(in[0]);
  ASSERT_GT(pid, 0);

  // A tool that stopped reading early must fail the test, not kill it.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(in[1], "Y\n", 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(write(in[1], "corda-late\n", 11), 11);
  close(in[1]);
  EXPECT_EQ(e2e::exitStatus(pid), 0) << readFile(kErrPath);
  EXPECT_EQ(readFile(kOutPath), kConfirm + kIdentPrompt);
  EXPECT_EQ(identLine(), "  ident: corda-late");
}

TEST_F(InitCommand, IdentifierThatWouldChangeTheYamlIsQuoted) {
  auto r = init("Y\n#comment\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identLine(), "  ident: \"#comment\"");
}

// A service without its cfg directory: init stops at its file, without
// making the directory, after the files before it and before the ones after.
// Both answers were taken before the first file.
TEST_F(InitCommand, MissingDirectoryFailsAtItsFile) {
  struct Case {
    std::string service;
    std::string out;
    std::vector<std::string> written, old;
  } cases[] = {
      {"corda", kConfirm + kIdentPrompt, {}, {"velkin", "pelm", "vistal", "stower"}},
      {"velkin", kConfirm + kIdentPrompt, {"corda"}, {"pelm", "vistal", "stower"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    e2e::SandboxTest::SetUp();
    e2e::writeOldSettings();
    const std::string dir = kRoot + "/" + c.service + "/cfg";
    e2e::removeTree(dir);
    auto r = init(kAnswers);
    EXPECT_EQ(r.out, c.out);
    expectInitFailure(r, "open " + dir + ": No such file or directory");
    EXPECT_FALSE(exists(dir));
    for (const auto& service : c.written) expectWritten(service);
    for (const auto& service : c.old) expectOld(service);
  }
}

TEST_F(InitCommand, MonitorFileDecidesAboutPelm) {
  struct Case {
    const char* name;
    std::string monitor;     // "" = no monitor file
    std::string remoteLine;  // "" = pelm's file left as it was
  } cases[] = {
      {"NoMonitorFile", "", ""},
      {"StatusZero", "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 0\n", ""},
      {"StatusMissing", "name: edge-1\naddr: 10.0.0.9:7000\n", ""},
      {"EmptyDocument", "---\n", ""},
      {"StatusMinusOne", "name: edge-1\naddr: 10.0.0.9:7000\nstatus: -1\n", e2e::kRemoteLine},
      {"OtherKeysIgnored", "extra: [1, 2]\nname: edge-1\nstatus: 7\naddr: 10.0.0.9:7000\n", e2e::kRemoteLine},
      {"NoNameNoAddr", "status: 1\n", "    \"\": \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::writeOldSettings();
    if (!c.monitor.empty())
      writeFile(e2e::monitorPath(), c.monitor);
    else
      unlink(e2e::monitorPath().c_str());
    auto r = init(kAnswers);
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const std::string service : {"corda", "velkin", "vistal", "stower"}) expectWritten(service);
    if (c.remoteLine.empty()) {
      expectOld("pelm");
    } else {
      EXPECT_EQ(pelmRemoteLine(), c.remoteLine);
    }
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, MonitorDirectoryMissingCountsAsNoMonitorFile) {
  e2e::writeOldSettings();
  // vistal's cfg is a plain file: the monitor path has a non-directory on it.
  e2e::removeTree(kRoot + "/vistal/cfg");
  writeFile(kRoot + "/vistal/cfg", "");
  auto r = init(kAnswers);
  // initPelm goes on; vistal's own writer then fails on the same path.
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  expectInitFailure(r, "open " + kRoot + "/vistal/cfg: Not a directory");
  expectOld("pelm");
  expectOld("stower");
}

// Whatever lies at the monitor path, init ends at once: corda and velkin
// are written, pelm's settings and everything after them stay as they were.
TEST_F(InitCommand, MonitorFileThatCannotBeDecodedFailsBeforePelmChanges) {
  auto monitors = e2e::hostileMonitors();
  for (auto& monitor : e2e::undecodableMonitors()) monitors.push_back(std::move(monitor));
  for (const auto& monitor : monitors) {
    SCOPED_TRACE(monitor.name);
    // Nothing may stand at the monitor path when the old settings are
    // written: writing into a FIFO left by a case before would wait.
    e2e::clearMonitorPath();
    e2e::writeOldSettings();
    e2e::clearMonitorPath();
    monitor.place();
    auto r = e2e::runTool(e2e::withTimeLimit({.args = {"init"}, .input = kAnswers}));
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    if (monitor.onlyPartOfMessage) {
      const std::string message = expectInitFailure(r);
      EXPECT_NE(message.find(monitor.message), std::string::npos) << message;
    } else {
      expectInitFailure(r, monitor.message);
    }
    expectWritten("corda");
    expectWritten("velkin");
    for (const std::string service : {"pelm", "vistal", "stower"}) expectOld(service);
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, MonitorTextCannotAddKeysToPelm) {
  e2e::writeOldSettings();
  writeFile(e2e::monitorPath(), "name: \"a: b\"\naddr: \"x\\ninjected: true\"\nstatus: 1\n");
  auto r = init(kAnswers);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string remote = pelmRemoteLine();
  EXPECT_EQ(remote.substr(0, 11), "    \"a: b\":") << remote;
  EXPECT_NE(remote.find("\"x\\ninjected: true\""), std::string::npos) << remote;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

Owner ownerOf(const std::string& path) {
  struct stat st {};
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

// A set-user-ID file of another user's at `temp`.
void plantForeignSetUserId(const std::string& temp, const std::string&) {
  writeFile(temp, "left by someone else\n");
  ASSERT_EQ(chown(temp.c_str(), kOther, kOther), 0);
  ASSERT_EQ(chmod(temp.c_str(), 04755), 0);
}

// Whatever an earlier run or someone else left at corda's temporary name is
// removed, never written through and never kept: the new settings file is
// always a file this run created.
TEST_F(InitCommand, WhateverIsAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  SKIP_WHEN(testskips::rootMissing());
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
      {"foreign set-user-ID file, old settings", plantForeignSetUserId, true},
      {"foreign set-user-ID file, no settings yet", plantForeignSetUserId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::SandboxTest::SetUp();
    e2e::writeOldSettings();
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
    EXPECT_EQ(ownerOf(path), (Owner{0, 0, c.oldFile ? 0600u : 0640u}));
    EXPECT_EQ(readFile(victim), "must stay\n");
    EXPECT_EQ(ownerOf(victim), (Owner{0, 0, 0644}));
    expectNoTemporaryFiles();
  }
}

TEST_F(InitCommand, LeftoverThatCannotBeRemovedFailsAndKeepsTheOldFile) {
  e2e::writeOldSettings();
  const std::string temp = settingsPath("corda") + ".tmp";
  e2e::makeDirs(temp + "/inside");
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  expectInitFailure(r, "unlink " + temp + ": Is a directory");
  for (const auto& service : kServices) expectOld(service);
  EXPECT_TRUE(exists(temp + "/inside"));
}

// The operator's owner, group and mode survive every init, less the bits
// that make a file of passwords dangerous; a file written for the first
// time gets 0666 less the umask and less every bit for others.
TEST_F(InitCommand, ReplacedFilesKeepOwnerGroupAndModeNewFilesFollowTheUmask) {
  SKIP_WHEN(testskips::rootMissing());
  e2e::writeOldSettings();  // pelm switched on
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

  // Set-user-ID, set-group-ID, sticky and write for others are dropped.
  ASSERT_EQ(chmod(settingsPath("corda").c_str(), 07777), 0);
  r = initWithUmask("027");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ownerOf(settingsPath("corda")), (Owner{0, 0, 0775}));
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
    expectInitFailure(r);
    const std::string first = r.err.substr(0, r.err.find('\n'));
    const auto match = textmatch::wholeMatch(first, "- [0-9]{8}_[0-9]{6}\\.[0-9]{3}(Z|[+-][0-9]{4}): .*");
    ASSERT_TRUE(match) << r.err;
    EXPECT_EQ((*match)[1], c.offset) << "TZ=" << c.tz;
  }
}

// An answer may take 4096 bytes of input whether a line end or the end of
// the input closes it; one byte more is refused.
TEST_F(InitCommand, IdentifierOf4096BytesMayEndWithTheInput) {
  e2e::writeOldSettings();
  auto r = e2e::runTool({.args = {"init"}, .input = "Y\n" + std::string(4096, 'c')});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  EXPECT_EQ(identLine(), "  ident: " + std::string(4096, 'c'));

  e2e::writeOldSettings();
  r = e2e::runTool({.args = {"init"}, .input = "Y\n" + std::string(4097, 'c')});
  expectInitFailure(r, "read /dev/stdin: answer not ended within 4096 bytes");
  for (const auto& service : kServices) expectOld(service);
}

// A program that drives the tool through a terminal (a pty in raw mode)
// types the confirmation and an identifier that fills the 4096 bytes, then
// closes its end: the tool, waiting for more, reads EIO, the end of that
// input as a closed pipe's, and takes the identifier.
TEST_F(InitCommand, IdentifierOf4096BytesMayEndWithATerminalsHangUp) {
  e2e::writeOldSettings();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  termios mode{};
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  cfmakeraw(&mode);
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);

  const pid_t pid = spawnInit(terminal);
  ASSERT_GT(pid, 0);

  const std::string typed = "Y\ncorda-7" + std::string(4096 - 7, ' ');
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // All of it taken, and time for the tool to wait for more.
  int unread = 1;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ioctl(terminal, TIOCINQ, &unread) == 0 && unread > 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(master);
  close(terminal);

  EXPECT_EQ(e2e::exitStatus(pid), 0) << readFile(kErrPath);
  EXPECT_EQ(readFile(kOutPath), kConfirm + kIdentPrompt);
  EXPECT_EQ(identLine(), "  ident: corda-7");
}

// Answers no person types: once an answer has taken 4096 bytes without
// ending, init stops with the limit named, before any file is touched and
// without reading on. Standard input is a file here, so its offset shows
// how far the tool read; /dev/zero never ends at all.
TEST_F(InitCommand, AnswerNotEndedWithin4096BytesFailsBeforeAnyFile) {
  const std::size_t big = std::size_t{48} << 20;
  const std::string file = kRoot + "/answers";
  struct Case {
    const char* what;
    std::string input;  // the file's text; empty: /dev/zero
    std::string out;
    off_t readUpTo;
  } cases[] = {
      {"48 MB confirmation", std::string(big, 'Y') + "\n", kConfirm, 4096},
      {"48 MB identifier", "Y\n" + std::string(big, 'c') + "\ncorda-7\n", kConfirm + kIdentPrompt, 2 + 4096},
      {"48 MB of blanks before the identifier", "Y\n" + std::string(big, ' ') + "corda-7\n", kConfirm + kIdentPrompt,
       2 + 4096},
      {"identifier of 4095 bytes and a blank", "Y\n" + std::string(4095, 'c') + " \n", kConfirm + kIdentPrompt,
       2 + 4096},
      {"endless input", "", kConfirm, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::writeOldSettings();
    if (!c.input.empty()) writeFile(file, c.input);
    const int in = open(c.input.empty() ? "/dev/zero" : file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    const std::string outPath = kRoot + "/stdout", errPath = kRoot + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The limit only keeps a tool that reads without end from holding the
    // suite; how long a run takes is the benchmarks' business.
    const pid_t pid =
        e2e::spawn("/usr/bin/timeout", {"/usr/bin/timeout", "-s", "KILL", "10", LUMEO_SANDBOX_BIN, "init"},
                   e2e::testEnvironment(), actions);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(pid, 0);
    const int status = e2e::exitStatus(pid);
    const off_t offset = lseek(in, 0, SEEK_CUR);
    close(in);

    EXPECT_EQ(readFile(kOutPath), c.out);
    expectInitFailure({.out = readFile(kOutPath), .err = readFile(kErrPath), .status = status},
                      "read /dev/stdin: answer not ended within 4096 bytes");
    if (c.readUpTo >= 0) {
      EXPECT_EQ(offset, c.readUpTo);
    }
    for (const auto& service : kServices) expectOld(service);
    expectNoTemporaryFiles();
  }
  e2e::removeTree(file);
}

// The offset of the first line of a failed init's log item ("Z", "+0545").
std::string logOffset(const e2e::ToolResult& r) {
  const std::string first = r.err.substr(0, r.err.find('\n'));
  const auto match = textmatch::wholeMatch(first, "- [0-9]{8}_[0-9]{6}\\.[0-9]{3}(Z|[+-][0-9]{4}): .*");
  if (!match) {
    ADD_FAILURE() << "no log item:\n" << r.err;
    return "";
  }
  return (*match)[1];
}

// A zone file that the C library reads and then crashes on: no time types,
// one byte of names and a rule after them, in both of the format's parts.
std::string crashingZoneFile() {
  std::string header = "TZif2" + std::string(15, '\0');
  for (char count : {0, 0, 0, 0, 0, 1}) header += std::string(3, '\0') + count;  // ..., typecnt 0, charcnt 1
  return header + "A" + header + "A" + "\nUTC0\n";
}

// A zone file of the format's first version, which the C library also
// reads from a pipe: +0545 all year.
std::string nepalZoneFile() {
  std::string header = "TZif" + std::string(16, '\0');
  for (char count : {0, 0, 0, 0, 1, 4}) header += std::string(3, '\0') + count;  // one type, four bytes of names
  const std::string type = {'\0', '\0', '\x50', '\xDC', '\0', '\0'};             // 20700 s east, no DST, name 0
  return header + type + std::string("NPT\0", 4);
}

// TZ that names anything but a POSIX rule or a root-owned regular file of
// the system's zone directory is ignored: the clock goes by /etc/localtime
// (the offset a run without TZ shows), and never hangs, crashes or reads the
// caller's input. Each run is a failing init: corda's cfg is missing.
TEST_F(InitCommand, UntrustedTzIsIgnoredForLocaltime) {
  const std::string zone = "/usr/share/zoneinfo/Asia/Kathmandu";  // +0545 all year
  if (access(zone.c_str(), R_OK) != 0) GTEST_SKIP() << zone << " is missing";
  e2e::removeTree(kRoot + "/corda/cfg");
  auto failingInit = [](std::vector<std::string> extra, const std::string& input = kAnswers) {
    auto env = e2e::testEnvironment();
    env.insert(env.end(), extra.begin(), extra.end());
    return e2e::runTool(e2e::withTimeLimit({.args = {"init"}, .input = input, .env = env}));
  };
  const auto reference = failingInit({});
  expectInitFailure(reference);
  const std::string localtime = logOffset(reference);
  ASSERT_NE(localtime, "+0545") << "the host's own zone is the test's zone";

  const std::string fifo = kRoot + "/zone-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string crafted = kRoot + "/crafted-zone";
  writeFile(crafted, crashingZoneFile());
  const std::string copy = kRoot + "/zone-copy";  // a real zone, outside the zone directory
  writeFile(copy, readFile(zone));
  const std::string upToRoot = "../../../..";  // from /usr/share/zoneinfo to /

  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string input = kAnswers;
    std::string offset;  // empty: the host's own
  } cases[] = {
      {"FIFO", {"TZ=" + fifo}},
      {"FIFO, colon form", {"TZ=:" + fifo}},
      {"relative path with .. to the FIFO", {"TZ=" + upToRoot + fifo}},
      {"zone name in a TZDIR that holds a FIFO", {"TZDIR=" + kRoot, "TZ=zone-fifo"}},
      {"crafted zone file", {"TZ=" + crafted}},
      {"copy of a real zone outside the zone directory", {"TZ=" + copy}},
      // The zone file stands where the input was left when corda failed
      // before the identifier was asked; now it is the identifier's line.
      {"/dev/stdin, a zone file following the confirmation", {"TZ=/dev/stdin"}, "Y\n" + nepalZoneFile()},
      {"zone name", {"TZ=Asia/Kathmandu"}, kAnswers, "+0545"},
      {"zone name, colon form, TZDIR elsewhere", {"TZDIR=" + kRoot, "TZ=:Asia/Kathmandu"}, kAnswers, "+0545"},
      {"absolute path", {"TZ=" + zone}, kAnswers, "+0545"},
      {"POSIX rule, TZDIR elsewhere", {"TZDIR=" + kRoot, "TZ=NPT-5:45"}, kAnswers, "+0545"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = failingInit(c.env, c.input);
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    expectInitFailure(r, "open " + kRoot + "/corda/cfg: No such file or directory");
    EXPECT_EQ(logOffset(r), c.offset.empty() ? localtime : c.offset);
  }
}

}  // namespace
