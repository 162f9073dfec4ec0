// The sandbox install root of the end-to-end binary: a fresh tree of the five
// services' cfg directories for every test, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>

namespace e2e {

inline const std::string kRoot = LUMEO_SANDBOX_ROOT;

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
