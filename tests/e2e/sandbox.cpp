/*
 * Builds the sandbox tree under kRoot that the end-to-end tests run the tool in, and reads back
 * what a run left there. SandboxTest empties the tree before each test, and the tests then put
 * settings and monitor files in place, run the tool and compare texts. Random token seeds are
 * replaced by a fixed one so that two runs can be compared. The lists of bad monitor files hold
 * deferred actions: nothing is written until a test calls place(), which expects a cleared monitor
 * path.
 */
#include "sandbox.h"
#include "text_match.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace e2e {

std::string settingsPath(const std::string& service) { return kRoot + "/" + service + "/cfg/settings.yaml"; }
std::string monitorPath() { return kRoot + "/vistal/cfg/monitor.yaml"; }

std::vector<std::string> loggingEnvironment() {
  auto env = testEnvironment();
  // Appended at the end so that testEnvironment()'s entries keep their places: start tests replace
  // PATH by index 0.
  env.push_back("SYSTEMCTL_LOG=" + kSystemctlLog);
  return env;
}

// A missing path is no error, and a symbolic link is removed without touching its target.
void removeTree(const std::string& path) { std::filesystem::remove_all(path); }
void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// A final newline adds no empty element: "a\n\nb\n" gives "a", "", "b", and an empty text gives
// nothing.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Narrows the search one key at a time: for {"corda", "ident"} it finds "corda:" at depth 0, then
// looks for "  ident:" from the next line on. The indent is part of the compared text, so a key
// nested deeper does not match.
std::string lineAt(const std::string& text, const std::vector<std::string>& keys) {
  const auto all = lines(text);
  std::size_t from = 0;
  for (std::size_t depth = 0; depth < keys.size(); ++depth) {
    const std::string indent(2 * depth, ' ');
    const std::string key = indent + keys[depth] + ":";
    auto found = all.end();
    for (auto line = all.begin() + static_cast<std::ptrdiff_t>(from); line != all.end(); ++line) {
      if (line->starts_with(key) && (line->size() == key.size() || (*line)[key.size()] == ' ')) {
        found = line;
        break;
      }
      // Without this, a key missing here could be found under a later parent. At depth 0 the
      // indent is empty and the search runs to the end.
      if (!line->starts_with(indent)) break;  // the parent's block ended
    }
    if (found == all.end()) {
      ADD_FAILURE() << "no line for key " << keys[depth] << " at depth " << depth << " in:\n" << text;
      return "";
    }
    if (depth + 1 == keys.size()) return *found;
    from = static_cast<std::size_t>(found - all.begin()) + 1;
  }
  // Reached only when `keys` is empty, and then no failure is added.
  return "";
}

// A seed line with nothing after the blank gives an empty string, not nullopt. The pattern needs a
// newline on both sides, so a seed on the very first line is not found.
std::optional<std::string> tokenSeed(const std::string& text) {
  const auto found = textmatch::search(text, "\ntoken_seed: ([^\n]*)\n");
  if (!found) return std::nullopt;
  return found->groups[1];
}

std::string withFixedSeed(const std::string& text) {
  return textmatch::replaceAll(text, "\ntoken_seed: [0-9a-f]{32}\n", "\ntoken_seed: " + kFixedSeed + "\n");
}

std::string expected(const std::string& service) { return readFile(LUMEO_TEST_DIR "/expected/" + service + ".yaml"); }

std::string oldSettings(const std::string& service) { return "old " + service + " settings\n"; }

void writeOldSettings() {
  for (const auto& service : kServices) {
    writeFile(settingsPath(service), oldSettings(service));
    // The result is ignored because usually there is no temporary file to remove.
    unlink((settingsPath(service) + ".tmp").c_str());
  }
  writeFile(monitorPath(), kMonitorOn);
}

std::array<std::string, 5> completeInitSettings() {
  writeOldSettings();
  const auto r = runTool({.args = {"init"}, .input = kAnswers});
  EXPECT_EQ(r.status, 0) << r.err;
  std::array<std::string, 5> texts;
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    const std::string text = readFile(settingsPath(kServices[i]));
    EXPECT_NE(text, oldSettings(kServices[i]));
    texts[i] = withFixedSeed(text);
  }
  // corda and velkin carry seeds: a shape the pattern missed would leave
  // them unequal between runs, so make sure it matched.
  for (std::size_t i = 0; i < 2; ++i) {
    // Indexes 0 and 1 are these two services only as long as kServices lists them first.
    EXPECT_NE(texts[i].find("\ntoken_seed: " + kFixedSeed + "\n"), std::string::npos) << texts[i];
  }
  return texts;
}

std::string expectInitFailure(const ToolResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  const auto errLines = lines(r.err);
  // The shortest valid output is the item's first line, the callstack line, one frame and the
  // error line. Returning here also keeps the indexing below in range.
  if (errLines.size() < 4) {
    ADD_FAILURE() << "standard error too short:\n" << r.err;
    return "";
  }
  const std::string prefix = "lumeo-deploy-sandbox: error: ";
  const std::string& last = errLines.back();
  EXPECT_EQ(last.substr(0, prefix.size()), prefix) << r.err;
  // The min keeps substr from throwing when the last line is shorter than the prefix.
  const std::string got = last.substr(std::min(prefix.size(), last.size()));
  if (!message.empty()) {
    EXPECT_EQ(got, message);
  }
  // Checked on the raw text, since lines() drops the final newline.
  EXPECT_EQ(r.err.back(), '\n');

  // The log item opens with the same message, right before its call stack.
  const auto match = textmatch::wholeMatch(errLines[0], "- [0-9]{8}_[0-9]{6}\\.[0-9]{3}(Z|[+-][0-9]{4}): (.*)");
  EXPECT_TRUE(match) << r.err;
  if (match) {
    // Group 1 is the time zone, so the message is group 2.
    EXPECT_EQ((*match)[2], got);
  }
  EXPECT_EQ(errLines[1], "  callstack:") << r.err;
  for (std::size_t i = 2; i + 1 < errLines.size(); ++i) {
    EXPECT_EQ(errLines[i].substr(0, 4), "  - ") << r.err;
  }
  return got;
}

void clearMonitorPath() {
  removeTree(monitorPath());
  // One hostile monitor leaves this folder at mode 0777, which would otherwise carry over into the
  // next case of the same test.
  ASSERT_EQ(chmod((kRoot + "/vistal/cfg").c_str(), 0755), 0);
}

// The actions capture their paths by value because they run after this function has returned.
// mkfifo and symlink fail if the path exists, so clearMonitorPath() must come before each place().
std::vector<FailingMonitor> hostileMonitors() {
  const std::string path = monitorPath();
  const std::string folder = kRoot + "/vistal/cfg";
  // OneByteTooLarge adds up to 65537 bytes. DeepNesting stays below the size limit at 60013; its
  // first bracket is in column 4, so column 19 holds the sixteenth, which is one level too many
  // once the surrounding mapping is counted.
  return {
      {"Fifo", [path] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, path + ": not a regular file (a FIFO)"},
      {"SymbolicLinkToYaml",
       [path] {
         writeFile(kElsewhere, "name: " + kElsewhereName + "\naddr: 10.9.9.9:1\nstatus: 1\n");
         ASSERT_EQ(symlink(kElsewhere.c_str(), path.c_str()), 0);
       },
       path + ": not a regular file (a symbolic link)"},
      {"SymbolicLinkToStdin", [path] { ASSERT_EQ(symlink("/dev/stdin", path.c_str()), 0); },
       path + ": not a regular file (a symbolic link)"},
      // Opens, but cannot be read.
      {"Directory", [path] { makeDirs(path); }, path + ": not a regular file (a directory)"},
      {"OneByteTooLarge",
       [path] { writeFile(path, kMonitorOn + "#" + std::string(65536 - kMonitorOn.size() - 1, 'c') + "\n"); },
       path + ": larger than 65536 bytes"},
      {"DeepNesting", [path] { writeFile(path, "status: 1\nx: " + std::string(60000, '[')); },
       path + ":2:19: nested deeper than 16 levels"},
      {"StatusTaggedAsText", [path] { writeFile(path, "name: edge-1\nstatus: !!str 1\n"); },
       path + ":2:9: status must be an integer, not tagged !!str"},
      // Any local user could have chosen pelm's remote.
      {"WritableByOthers",
       [path] {
         writeFile(path, kMonitorOn);
         ASSERT_EQ(chmod(path.c_str(), 0666), 0);
       },
       path + ": writable by other users (mode 0666)"},
      {"InAFolderWritableByOthers",
       [folder] {
         writeFile(folder + "/monitor.yaml", kMonitorOn);
         ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
       },
       folder + ": writable by other users without the sticky bit (mode 0777)"},
  };
}

std::vector<FailingMonitor> undecodableMonitors() {
  const std::string path = monitorPath();
  // Returns an action holding its own copies of path and text, so building the list writes
  // nothing.
  auto file = [path](const std::string& text) { return [path, text] { writeFile(path, text); }; };
  return {
      {"Empty", file(""), "EOF"},
      {"OnlyAComment", file("# only a comment\n"), "EOF"},
      {"StatusAList", file("status: [1]\n"), path, true},
      {"StatusNotANumber", file("status: abc\n"), path, true},
      {"AListAtTheTop", file("- a list\n"), path, true},
      {"StatusTwice", file("status: 1\nstatus: 2\n"), path, true},
      {"UnclosedList", file("status: [1, 2\n"), path, true},
  };
}

void SandboxTest::SetUp() {
  removeTree(kRoot);
  for (const auto& service : kServices) makeDirs(kRoot + "/" + service + "/cfg");
}

}  // namespace e2e
