// The sandbox install root of the end-to-end binary: a fresh tree of the five
// services' cfg directories for every test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

namespace e2e {

inline const std::string kRoot = LUMEO_SANDBOX_ROOT;

// init's two prompts, byte for byte, and the answers most tests give them.
inline const std::string kConfirm = "此操作将会覆盖原来的配置文件，存在一定的风险，请确定是否执行(Y/N)?";
inline const std::string kIdentPrompt = "Please enter corda ident: ";
inline const std::string kAnswers = "Y\ncorda-7\n";
// A monitor file that switches pelm on, with one remote.
inline const std::string kMonitorOn = "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n";

// "<root>/<service>/cfg/settings.yaml".
std::string settingsPath(const std::string& service);
std::string monitorPath();

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void removeTree(const std::string& path);
void makeDirs(const std::string& path);

// Each test starts from an empty root holding the five cfg directories.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace e2e
