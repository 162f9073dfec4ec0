#include "sandbox.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

std::string settingsPath(const std::string& service) { return kRoot + "/" + service + "/cfg/settings.yaml"; }
std::string monitorPath() { return kRoot + "/vistal/cfg/monitor.yaml"; }

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  ASSERT_TRUE(file.good()) << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void removeTree(const std::string& path) { std::filesystem::remove_all(path); }
void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void SandboxTest::SetUp() {
  removeTree(kRoot);
  for (const char* service : {"corda", "velkin", "pelm", "vistal", "stower"}) makeDirs(kRoot + "/" + service + "/cfg");
}

}  // namespace e2e
