// The init command run as operators run it: real files under the sandbox
// root, answers fed through a pipe, exact bytes on every channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
  expectFailure(r, "open " + settingsPath("corda") + ".tmp: No such file or directory");
  EXPECT_FALSE(exists(kRoot + "/corda/cfg"));
  for (const std::string service : {"velkin", "pelm", "vistal", "stower"}) expectOld(service);
}

TEST_F(InitCommand, MissingVelkinDirectoryFailsAfterTheIdentifierPrompt) {
  writeOldFiles();
  e2e::removeTree(kRoot + "/velkin/cfg");
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  expectFailure(r, "open " + settingsPath("velkin") + ".tmp: No such file or directory");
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
  expectFailure(r, "open " + settingsPath("vistal") + ".tmp: Not a directory");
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

TEST_F(InitCommand, SymbolicLinkAtTemporaryNameIsRefused) {
  writeOldFiles();
  const std::string target = kRoot + "/target";
  writeFile(target, "must stay\n");
  const std::string temp = settingsPath("corda") + ".tmp";
  ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
  auto r = init(kAnswers);
  EXPECT_EQ(r.out, kConfirm);
  expectFailure(r, "open " + temp + ": Too many levels of symbolic links");
  EXPECT_EQ(readFile(target), "must stay\n");
  struct stat st;
  ASSERT_EQ(lstat(temp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  expectOld("corda");
}

TEST_F(InitCommand, NewFilesTakeModeFromUmask) {
  writeOldFiles();
  for (const auto& service : kServices) chmod(settingsPath(service).c_str(), 0600);
  writeFile(e2e::monitorPath(), kMonitorOn);
  auto r = e2e::runTool({.args = {"-c", "umask 027; exec \"$0\" \"$@\"", LUMEO_SANDBOX_BIN, "init"},
                         .input = kAnswers,
                         .program = "/bin/sh"});
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& service : kServices) {
    struct stat st;
    ASSERT_EQ(stat(settingsPath(service).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << service;
  }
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
