// What an account that owns a folder on the way to the settings can do to
// root's writes, and what a caller's limits and signals can do to a write:
// a link an account planted leads root nowhere but into the same account's
// folders, a cfg folder others may write is refused before a file of theirs
// can receive the passwords, and neither a file-size limit nor a signal
// leaves a copy of them behind (nor does a signal: see other_users_test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test_skips.h"
#include "tool_run.h"

namespace {

using e2e::exists;
using e2e::expected;
using e2e::kAnswers;
using e2e::kConfirm;
using e2e::kIdentPrompt;
using e2e::kRoot;
using e2e::kServices;
using e2e::oldSettings;
using e2e::readFile;
using e2e::reply;
using e2e::settingsPath;
using e2e::writeFile;

// A service's account and an unrelated one, on no host in particular.
constexpr uid_t kServiceAccount = 65534;
constexpr uid_t kStranger = 65533;

std::string folder(const std::string& name) { return kRoot + "/" + name; }

void giveTo(const std::string& path, uid_t uid) { ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path; }

// `link` made to point at `target`, owned by `uid`.
void plantLink(const std::string& target, const std::string& link, uid_t uid) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  giveTo(link, uid);
}

// stower's cfg folder, the last init writes, swapped for a link.
void replaceStowerCfg(const std::string& target, uid_t uid) {
  e2e::removeTree(folder("stower/cfg"));
  plantLink(target, folder("stower/cfg"), uid);
}

std::string unsafeStep(const std::string& path, const std::string& from, uid_t fromUid, const std::string& to,
                       uid_t toUid) {
  return "open " + path + ": unsafe step from " + from + " (owned by uid " + std::to_string(fromUid) + ") to " + to +
         " (owned by uid " + std::to_string(toUid) + ")";
}

std::string calls() { return exists(e2e::kSystemctlLog) ? readFile(e2e::kSystemctlLog) : "<no call>"; }

class FolderSteps : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    SKIP_WHEN(testskips::rootMissing());
  }
};

// Each row gives stower's folders to its account or plants a link on the
// way to stower's cfg folder; init either refuses stower's writer, with
// every earlier file written and corda's holding corda's text, or writes
// stower's file where the row says.
TEST_F(FolderSteps, LinksAndOwnersOnTheWayToACfgFolder) {
  const std::string stower = folder("stower");
  const std::string stowerCfg = folder("stower/cfg");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string message;  // empty: taken
    std::string written;  // where stower's file lands when taken
  } cases[] = {
      {"an account's relative link to another service's cfg folder",
       [&] {
         giveTo(stower, kServiceAccount);
         replaceStowerCfg("../corda/cfg", kServiceAccount);
       },
       unsafeStep(stowerCfg, stower, kServiceAccount, kRoot, 0)},
      {"an account's absolute link to another service's cfg folder",
       [&] {
         giveTo(stower, kServiceAccount);
         replaceStowerCfg(folder("corda/cfg"), kServiceAccount);
       },
       unsafeStep(stowerCfg, stowerCfg, kServiceAccount, "/", 0)},
      {"an account's link to a folder only root may enter",
       [&] {
         ASSERT_EQ(mkdir(folder("secret").c_str(), 0700), 0);
         giveTo(stower, kServiceAccount);
         replaceStowerCfg("../secret", kServiceAccount);
       },
       unsafeStep(stowerCfg, stower, kServiceAccount, kRoot, 0)},
      {"an account's link in root's folder", [&] { replaceStowerCfg(folder("corda/cfg"), kServiceAccount); },
       unsafeStep(stowerCfg, stowerCfg, kServiceAccount, "/", 0)},
      {"root's cfg folder in an account's folder", [&] { giveTo(stower, kServiceAccount); },
       unsafeStep(stowerCfg, stower, kServiceAccount, stowerCfg, 0)},
      {"an account's link to a folder of its own",
       [&] {
         giveTo(stower, kServiceAccount);
         e2e::makeDirs(stower + "/own/cfg");
         giveTo(stower + "/own", kServiceAccount);
         giveTo(stower + "/own/cfg", kServiceAccount);
         replaceStowerCfg("own/cfg", kServiceAccount);
       },
       "", stower + "/own/cfg/settings.yaml"},
      {"root's link to a data folder",
       [&] {
         e2e::makeDirs(folder("data/stower-cfg"));
         replaceStowerCfg(folder("data/stower-cfg"), 0);
       },
       "", folder("data/stower-cfg/settings.yaml")},
      {"an account's own cfg folder", [&] { giveTo(stowerCfg, kServiceAccount); }, "", settingsPath("stower")},
      {"an account's own folders",
       [&] {
         giveTo(stower, kServiceAccount);
         giveTo(stowerCfg, kServiceAccount);
       },
       "", settingsPath("stower")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::SandboxTest::SetUp();
    e2e::writeOldSettings();
    c.plant();
    const auto r = e2e::runTool({.args = {"init"}, .input = kAnswers});
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    for (const std::string service : {"corda", "velkin", "pelm", "vistal"}) {
      EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath(service))), expected(service)) << service;
    }
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readFile(c.written), expected("stower"));
      EXPECT_FALSE(exists(c.written + ".tmp"));
    } else {
      e2e::expectInitFailure(r, c.message);
      if (exists(folder("secret"))) {
        EXPECT_TRUE(std::filesystem::is_empty(folder("secret"))) << "written into a root-only folder";
      }
    }
  }
}

// start pelm walks to pelm's cfg folder and to vistal's for the monitor
// file: a step out of an account's hands on either way is a 500 reply,
// with nothing written and the service manager never called.
TEST_F(FolderSteps, StartPelmRefusesAnAccountsLinks) {
  const auto env = e2e::loggingEnvironment();
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string message;
  } cases[] = {
      {"pelm's cfg folder a link to corda's",
       [] {
         giveTo(folder("pelm"), kServiceAccount);
         e2e::removeTree(folder("pelm/cfg"));
         plantLink("../corda/cfg", folder("pelm/cfg"), kServiceAccount);
       },
       unsafeStep(folder("pelm/cfg"), folder("pelm"), kServiceAccount, kRoot, 0)},
      {"vistal's cfg folder a link to another monitor file's",
       [] {
         e2e::makeDirs(folder("elsewhere-cfg"));
         writeFile(folder("elsewhere-cfg/monitor.yaml"), "name: from-elsewhere\naddr: 10.9.9.9:1\nstatus: 1\n");
         giveTo(folder("vistal"), kServiceAccount);
         e2e::removeTree(folder("vistal/cfg"));
         plantLink("../elsewhere-cfg", folder("vistal/cfg"), kServiceAccount);
       },
       unsafeStep(folder("vistal/cfg"), folder("vistal"), kServiceAccount, kRoot, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::SandboxTest::SetUp();
    e2e::writeOldSettings();
    c.plant();
    const auto r = e2e::runTool({.args = {"start", "pelm"}, .env = env});
    EXPECT_EQ(r.out, reply(500, c.message));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls(), "<no call>");
    EXPECT_EQ(readFile(settingsPath("corda")), oldSettings("corda"));
    e2e::removeTree(e2e::kSystemctlLog);
  }
}

// In a cfg folder others may write, sticky or not, any account can create
// the settings file first, and a replacement keeps the replaced file's
// owner: the folder is refused before anything is written, and the planted
// file stays empty.
TEST_F(FolderSteps, CfgFolderOthersMayWriteIsRefused) {
  for (const mode_t mode : {01777, 0777}) {
    SCOPED_TRACE(mode);
    for (const std::string service : {"corda", "pelm"}) {
      SCOPED_TRACE(service);
      e2e::SandboxTest::SetUp();
      e2e::writeOldSettings();
      const std::string cfg = folder(service + "/cfg");
      const std::string planted = settingsPath(service);
      ASSERT_EQ(chmod(cfg.c_str(), mode), 0);
      ASSERT_EQ(unlink(planted.c_str()), 0);
      const int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fchown(fd, kStranger, kStranger), 0);
      close(fd);
      const std::string message = cfg + ": writable by other users (mode " + (mode == 01777 ? "1777" : "0777") + ")";

      if (service == "corda") {
        const auto r = e2e::runTool({.args = {"init"}, .input = kAnswers});
        e2e::expectInitFailure(r, message);
      } else {
        const auto r = e2e::runTool({.args = {"start", "pelm"}, .env = e2e::loggingEnvironment()});
        EXPECT_EQ(r.out, reply(500, message));
        EXPECT_EQ(calls(), "<no call>");
        e2e::removeTree(e2e::kSystemctlLog);
      }
      struct stat st {};
      ASSERT_EQ(lstat(planted.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kStranger);
      EXPECT_EQ(st.st_size, 0) << "the planted file received the settings";
      EXPECT_FALSE(exists(planted + ".tmp"));
      for (const auto& other : kServices) {
        if (other != service) {
          EXPECT_EQ(readFile(settingsPath(other)), oldSettings(other)) << other;
        }
      }
    }
  }
}

// A caller's file-size limit below a settings file's size: the write fails
// with EFBIG, reported as any failed write, and the temporary file with the
// first part of the passwords is gone.
TEST_F(FolderSteps, FileSizeLimitFailsTheWriteAndLeavesNoCopy) {
  const auto limited = [](std::vector<std::string> args, std::vector<std::string> env, const std::string& input) {
    args.insert(args.begin(), {"--fsize=300", LUMEO_SANDBOX_BIN});
    return e2e::runTool({.args = args, .input = input, .env = env, .program = "/usr/bin/prlimit"});
  };
  e2e::writeOldSettings();
  auto r = limited({"init"}, e2e::testEnvironment(), kAnswers);
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  e2e::expectInitFailure(r, "write " + settingsPath("corda") + ".tmp: File too large");
  for (const auto& service : kServices) {
    EXPECT_EQ(readFile(settingsPath(service)), oldSettings(service)) << service;
    EXPECT_FALSE(exists(settingsPath(service) + ".tmp")) << service;
  }

  r = limited({"start", "pelm"}, e2e::loggingEnvironment(), "");
  EXPECT_EQ(r.out, reply(500, "write " + settingsPath("pelm") + ".tmp: File too large"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(calls(), "<no call>");
  EXPECT_EQ(readFile(settingsPath("pelm")), oldSettings("pelm"));
  EXPECT_FALSE(exists(settingsPath("pelm") + ".tmp"));
}

}  // namespace
