#include "find_program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "private_folder.h"
#include "test_files.h"
#include "test_skips.h"

namespace {

constexpr uid_t kAccount = 65534;

class FindProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WHEN(testskips::rootMissing());
    ASSERT_FALSE(folder_.path().empty()) << folder_.whyNot();
  }

  std::string dir(const std::string& name) const { return folder_.path() + "/" + name; }

  // `name`/prog: a regular file with `mode`, owned by `uid`, in a folder
  // of root's.
  void program(const std::string& name, mode_t mode = 0755, uid_t uid = 0) const {
    std::filesystem::create_directories(dir(name));
    const std::string path = dir(name) + "/prog";
    testfiles::writeFile(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  }
  void give(const std::string& name, uid_t uid) const { ASSERT_EQ(::lchown(dir(name).c_str(), uid, uid), 0) << name; }

  testfolders::PrivateFolder folder_;
};

// The first program nobody but root may change is taken; those before it
// are passed over, and named, only when they are programs at all.
TEST_F(FindProgram, TakesTheFirstOnlyRootMayChangeAndNamesThosePassedOver) {
  program("root");
  program("root2");
  program("account");
  give("account", kAccount);
  program("theirs", 0755, kAccount);
  program("open", 0777);
  program("plain", 0644);  // not a program
  std::filesystem::create_directories(dir("folder/prog"));
  std::filesystem::create_directories(dir("empty"));
  ASSERT_EQ(::symlink(dir("account").c_str(), dir("link").c_str()), 0);

  const std::string notFound = "prog: not found in PATH";
  const std::string passed = "prog: not found in PATH where only root may write (passed over ";
  struct Case {
    std::vector<std::string> names;  // folders in the private one, in PATH's order
    uid_t self;
    std::string program;  // the folder whose prog is taken; empty: none
    std::string message;
  } cases[] = {
      {{"root"}, 0, "root", ""},
      {{"empty", "plain", "folder", "root", "root2"}, 0, "root", ""},
      {{"account", "theirs", "link", "open", "root2"}, 0, "root2", ""},
      {{"empty", "plain", "folder"}, 0, "", notFound},
      {{"missing"}, 0, "", notFound},
      {{"account"}, 0, "", passed + dir("account/prog") + ": " + dir("account") + " is owned by uid 65534)"},
      {{"plain", "theirs", "empty", "open", "link"},
       0,
       "",
       passed + dir("theirs/prog") + ": " + dir("theirs/prog") + " is owned by uid 65534; " + dir("open/prog") + ": " +
           dir("open/prog") + " is writable by other users (mode 0777); " + dir("link/prog") + ": " + dir("account") +
           " is owned by uid 65534)"},
      // A developer's run: its own account is trusted as root is.
      {{"account", "root"}, kAccount, "account", ""},
      {{"open"},
       kAccount,
       "",
       "prog: not found in PATH where only root and uid 65534 may write (passed over " + dir("open/prog") + ": " +
           dir("open/prog") + " is writable by other users (mode 0777))"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> directories;
    std::string path;
    for (const auto& name : c.names) {
      directories.push_back(dir(name));
      path += name + " ";
    }
    SCOPED_TRACE(path + "self " + std::to_string(c.self));
    std::string found;
    EXPECT_EQ(lumeo::findProgram("prog", directories, c.self, found).message(), c.message);
    EXPECT_EQ(found, c.program.empty() ? "" : dir(c.program) + "/prog");
  }
}

// A folder PATH names with a trailing slash gives no doubled one.
TEST_F(FindProgram, CandidatesAreNamedAsPathGivesTheirFolders) {
  program("theirs", 0755, kAccount);
  std::string found;
  EXPECT_EQ(lumeo::findProgram("prog", {dir("theirs/")}, 0, found).message(),
            "prog: not found in PATH where only root may write (passed over " + dir("theirs/prog") + ": " +
                dir("theirs/prog") + " is owned by uid 65534)");
  program("root");
  EXPECT_EQ(lumeo::findProgram("prog", {dir("root/")}, 0, found).message(), "");
  EXPECT_EQ(found, dir("root/prog"));
}

}  // namespace
