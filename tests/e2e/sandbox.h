// The end-to-end fixtures: the sandbox install root of the end-to-end
// binary (a fresh tree of the five services' cfg directories for every
// test), the texts runs are fed and judged by, and the settings files as
// they stand before and after an init.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_files.h"
#include "tool_run.h"

namespace e2e {

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

inline const std::string kRoot = LUMEO_SANDBOX_ROOT;

// The five services in the order init writes their settings files.
inline const std::array<std::string, 5> kServices = {"corda", "velkin", "pelm", "vistal", "stower"};

// init's two prompts, byte for byte, and the answers most tests give them.
inline const std::string kConfirm = "此操作将会覆盖原来的配置文件，存在一定的风险，请确定是否执行(Y/N)?";
inline const std::string kIdentPrompt = "Please enter corda ident: ";
inline const std::string kAnswers = "Y\ncorda-7\n";
// A monitor file that switches pelm on, with one remote: the one the
// expected pelm file holds, as it stands there.
inline const std::string kMonitorOn = "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n";
inline const std::string kRemoteLine = "    edge-1: 10.0.0.9:7000";

// The token seed the expected files carry in place of a random one.
inline const std::string kFixedSeed = "0123456789abcdef0123456789abcdef";

// start's JSON reply as the tool must write it; `mesg` is given as it
// appears in JSON.
inline std::string reply(int code, const std::string& mesg) {
  return "{\n    \"code\": " + std::to_string(code) + ",\n    \"mesg\": \"" + mesg + "\"\n}\n";
}
inline const std::string kOk = reply(200, "OK");

// Where the stand-in systemctl logs its calls, and the tests' environment
// with the variable that tells it to.
inline const std::string kSystemctlLog = kRoot + "/systemctl.log";
std::vector<std::string> loggingEnvironment();

// "<root>/<service>/cfg/settings.yaml".
std::string settingsPath(const std::string& service);
std::string monitorPath();

void removeTree(const std::string& path);
void makeDirs(const std::string& path);

// `text` split at its line ends.
std::vector<std::string> lines(const std::string& text);

// The line of a settings text that holds `keys`, a mapping key at each
// level, each level two blanks deeper ({"corda", "ident"} finds
// "  ident: corda-7" in velkin's file). Empty, and a test failure, when
// there is none.
std::string lineAt(const std::string& text, const std::vector<std::string>& keys);

// The text of the token_seed line, if the settings text has one.
std::optional<std::string> tokenSeed(const std::string& text);

// `text` with its token seed, if it has one, replaced by kFixedSeed; the
// seed must have the shape of a real one (32 lower-case hex digits), else
// the text is returned as it is, which then compares unequal.
std::string withFixedSeed(const std::string& text);

// The expected settings file of `service` (example values, kAnswers'
// identifier, kMonitorOn's remote, kFixedSeed).
std::string expected(const std::string& service);

// What a settings file held before the run under test.
std::string oldSettings(const std::string& service);

// Gives every service its old settings file, removes every temporary file
// and switches pelm on, so a complete init rewrites all five.
void writeOldSettings();

// The five files, seeds fixed, as a complete untraced init writes them over
// writeOldSettings(). Leaves the settings files new.
std::array<std::string, 5> completeInitSettings();

// A failed init: one log item on standard error, then the front end's error
// line, status 1. The log item's frames are the failure library's business;
// only its shape is checked here. Checks the message when one is given, and
// returns the one written.
std::string expectInitFailure(const ToolResult& r, const std::string& message = "");

// A monitor file that another program could leave in vistal's folder, with
// the error that must refuse it, for the init and start tests alike.
struct FailingMonitor {
  const char* name;
  std::function<void()> place;  // puts it at monitorPath()
  std::string message;          // the failure it gives
  // The decoder and the YAML reader word these failures their own way: the
  // message then only has to hold `message`, the monitor file's name.
  bool onlyPartOfMessage = false;
};

// A readable YAML file outside vistal's folder that switches pelm on; its
// name must never reach pelm's settings.
inline const std::string kElsewhere = kRoot + "/elsewhere.yaml";
inline const std::string kElsewhereName = "name-from-elsewhere";

// What is not a regular file, too large, deep or oddly typed to decode, or
// open to writes by any local user.
std::vector<FailingMonitor> hostileMonitors();
// Nothing at the monitor path, and vistal's folder as SetUp makes it.
void clearMonitorPath();
// Regular files that hold no document or one that does not decode.
std::vector<FailingMonitor> undecodableMonitors();

// Each test starts from an empty root holding the five cfg directories.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace e2e
