#include "safe_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "private_folder.h"
#include "run_folders.h"
#include "test_files.h"
#include "test_skips.h"

namespace {

const std::string kDir = LUMEO_UNIT_ROOT "/safe-folder";

bool sameFolder(const struct stat& st, const std::string& path) {
  struct stat want {};
  return ::stat(path.c_str(), &want) == 0 && want.st_dev == st.st_dev && want.st_ino == st.st_ino;
}

// A folder reached, or refused by one of the walk's rules.
struct RuleCase {
  const char* what;
  std::function<void()> plant;
  std::string path;
  std::string message;  // empty: reached
};

class SafeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kDir);
    std::filesystem::create_directories(kDir + "/a/b");
    testfiles::writeFile(kDir + "/file", "not a folder\n");
  }
  void TearDown() override { std::filesystem::remove_all(kDir); }

  // On a fresh tree: a refusal by a rule is no missing or unfit component.
  void expectRule(const RuleCase& c) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.plant();
    lumeo::Folder folder;
    int cause = -1;
    const lumeo::Error error = lumeo::openFolder(c.path, folder, &cause);
    EXPECT_EQ(error.message(), c.message);
    if (!c.message.empty()) {
      EXPECT_EQ(cause, 0);
    }
  }
};

// Links are followed by hand, ".." goes back the way the walk came, and a
// path the kernel would refuse is refused with the kernel's reason; the
// owner rule is never in the way where one owner holds everything.
TEST_F(SafeFolder, FollowsLinksAndRefusesWhatTheKernelWould) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string path;
    std::string reached;  // the folder reached; empty: refused
    int cause = 0;        // when refused
  } cases[] = {
      {"a plain path", [] {}, kDir + "/a/b", kDir + "/a/b"},
      {"slashes and dots", [] {}, kDir + "//a/./b/", kDir + "/a/b"},
      {"\"..\" on the way", [] {}, kDir + "/a/b/../b/..", kDir + "/a"},
      {"\"..\" above the top", [] {}, "/../.." + kDir, kDir},
      {"a relative link", [] { ASSERT_EQ(symlink("a/b", (kDir + "/l").c_str()), 0); }, kDir + "/l", kDir + "/a/b"},
      {"a relative link with \"..\"", [] { ASSERT_EQ(symlink("../../a", (kDir + "/a/b/up").c_str()), 0); },
       kDir + "/a/b/up/b", kDir + "/a/b"},
      {"an absolute link", [] { ASSERT_EQ(symlink((kDir + "/a").c_str(), (kDir + "/l").c_str()), 0); }, kDir + "/l/b",
       kDir + "/a/b"},
      {"a link to a link",
       [] {
         ASSERT_EQ(symlink("a", (kDir + "/l1").c_str()), 0);
         ASSERT_EQ(symlink("l1/b", (kDir + "/l2").c_str()), 0);
       },
       kDir + "/l2", kDir + "/a/b"},
      {"a missing folder", [] {}, kDir + "/a/missing", "", ENOENT},
      {"a missing folder on the way", [] {}, kDir + "/missing/b", "", ENOENT},
      {"a regular file", [] {}, kDir + "/file", "", ENOTDIR},
      {"a regular file on the way", [] {}, kDir + "/file/b", "", ENOTDIR},
      {"a dangling link", [] { ASSERT_EQ(symlink("nowhere", (kDir + "/l").c_str()), 0); }, kDir + "/l", "", ENOENT},
      {"a link to a file", [] { ASSERT_EQ(symlink("file", (kDir + "/l").c_str()), 0); }, kDir + "/l", "", ENOTDIR},
      {"a link to itself", [] { ASSERT_EQ(symlink("l", (kDir + "/l").c_str()), 0); }, kDir + "/l", "", ELOOP},
      {"two links in a loop",
       [] {
         ASSERT_EQ(symlink("l2", (kDir + "/l1").c_str()), 0);
         ASSERT_EQ(symlink("l1", (kDir + "/l2").c_str()), 0);
       },
       kDir + "/l1/b", "", ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.plant();
    lumeo::Folder walked, opened;
    int cause = -1;
    const lumeo::Error walkError = lumeo::walkToFolder(c.path, walked, &cause);
    const lumeo::Error openError = lumeo::openFolder(c.path, opened);
    if (c.reached.empty()) {
      EXPECT_EQ(walkError.message(), "open " + c.path + ": " + std::strerror(c.cause));
      EXPECT_EQ(cause, c.cause);
      EXPECT_EQ(openError.message(), walkError.message());
    } else {
      ASSERT_FALSE(walkError) << walkError.message();
      ASSERT_FALSE(openError) << openError.message();
      EXPECT_EQ(cause, 0);
      EXPECT_TRUE(sameFolder(walked.st, c.reached));
      EXPECT_TRUE(sameFolder(opened.st, c.reached));
      // Only the opened folder can be synced and read; both name files.
      EXPECT_EQ(::fsync(opened.fd.get()), 0);
      EXPECT_NE(::fsync(walked.fd.get()), 0);
      struct stat st {};
      EXPECT_EQ(::fstatat(walked.fd.get(), ".", &st, 0), 0);
    }
  }
}

// What an account owns may lead only to what the same account owns; what
// root owns may lead anywhere.
TEST_F(SafeFolder, StepsOutOfAnAccountsHandsAreRefused) {
  SKIP_WHEN(testskips::rootMissing());
  constexpr uid_t kAccount = 65534, kOther = 65533;
  auto give = [](const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; };
  auto step = [](const std::string& path, const std::string& from, uid_t a, const std::string& to, uid_t b) {
    return "open " + path + ": unsafe step from " + from + " (owned by uid " + std::to_string(a) + ") to " + to +
           " (owned by uid " + std::to_string(b) + ")";
  };
  const RuleCase cases[] = {
      {"root's folder in root's", [] {}, kDir + "/a/b", ""},
      {"an account's folder in root's", [&] { give(kDir + "/a", kAccount); }, kDir + "/a", ""},
      {"an account's folder in its own",
       [&] {
         give(kDir + "/a", kAccount);
         give(kDir + "/a/b", kAccount);
       },
       kDir + "/a/b", ""},
      {"root's folder in an account's", [&] { give(kDir + "/a", kAccount); }, kDir + "/a/b",
       step(kDir + "/a/b", kDir + "/a", kAccount, kDir + "/a/b", 0)},
      {"another account's folder in an account's",
       [&] {
         give(kDir + "/a", kAccount);
         give(kDir + "/a/b", kOther);
       },
       kDir + "/a/b", step(kDir + "/a/b", kDir + "/a", kAccount, kDir + "/a/b", kOther)},
      {"\"..\" out of an account's folder", [&] { give(kDir + "/a", kAccount); }, kDir + "/a/../a",
       step(kDir + "/a/../a", kDir + "/a", kAccount, kDir, 0)},
      {"an account's relative link to its own folder",
       [&] {
         give(kDir + "/a", kAccount);
         give(kDir + "/a/b", kAccount);
         ASSERT_EQ(symlink("b", (kDir + "/a/l").c_str()), 0);
         give(kDir + "/a/l", kAccount);
       },
       kDir + "/a/l", ""},
      {"an account's absolute link",
       [&] {
         give(kDir + "/a", kAccount);
         give(kDir + "/a/b", kAccount);
         ASSERT_EQ(symlink((kDir + "/a/b").c_str(), (kDir + "/a/l").c_str()), 0);
         give(kDir + "/a/l", kAccount);
       },
       kDir + "/a/l", step(kDir + "/a/l", kDir + "/a/l", kAccount, "/", 0)},
      {"an account's relative link in root's folder",
       [&] {
         ASSERT_EQ(symlink("a", (kDir + "/l").c_str()), 0);
         give(kDir + "/l", kAccount);
       },
       kDir + "/l", step(kDir + "/l", kDir + "/l", kAccount, kDir, 0)},
      {"root's link in root's folder to an account's folder",
       [&] {
         give(kDir + "/a", kAccount);
         ASSERT_EQ(symlink((kDir + "/a").c_str(), (kDir + "/l").c_str()), 0);
       },
       kDir + "/l", ""},
  };
  for (const auto& c : cases) expectRule(c);
}

// Whoever may write a folder on the way may rename what stands in it: such
// a folder is refused wherever it stands, unless the sticky bit keeps
// others to their own names, and then what follows it must be root's or
// the folder owner's, links included. The folder reached is not judged:
// that is for what is done in it.
TEST_F(SafeFolder, FoldersOthersMayWriteOnTheWay) {
  SKIP_WHEN(testskips::rootMissing());
  constexpr uid_t kAccount = 65534;
  const std::string a = kDir + "/a", b = kDir + "/a/b";
  auto mode = [](const std::string& path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0) << path; };
  auto give = [](const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; };
  const RuleCase cases[] = {
      {"others may write it", [&] { mode(a, 0777); }, b,
       "open " + b + ": " + a + ": writable by other users without the sticky bit (mode 0777)"},
      {"others may write it, the path going on through a link",
       [&] {
         mode(a, 0757);
         ASSERT_EQ(symlink("b", (a + "/l").c_str()), 0);
       },
       a + "/l", "open " + a + "/l: " + a + ": writable by other users without the sticky bit (mode 0757)"},
      {"sticky, root's folder next", [&] { mode(a, 01777); }, b, ""},
      {"sticky and the account's, the account's folder next",
       [&] {
         mode(a, 01777);
         give(a, kAccount);
         give(b, kAccount);
       },
       b, ""},
      {"sticky, an account's folder next",
       [&] {
         mode(a, 01777);
         give(b, kAccount);
       },
       b,
       "open " + b + ": " + b + ": owned by uid 65534 in " + a +
           ", which other users may write (mode 1777, owned by uid 0)"},
      {"sticky, an account's link next",
       [&] {
         mode(a, 01777);
         ASSERT_EQ(symlink("b", (a + "/l").c_str()), 0);
         give(a + "/l", kAccount);
       },
       a + "/l",
       "open " + a + "/l: " + a + "/l: owned by uid 65534 in " + a +
           ", which other users may write (mode 1777, owned by uid 0)"},
      {"its group may write it", [&] { mode(a, 02775); }, b, ""},
      {"the folder reached itself", [&] { mode(b, 0777); }, b, ""},
  };
  for (const auto& c : cases) expectRule(c);
}

// Within one run every folder a walk reached stays open and checked, and
// later walks go on from it: a folder renamed after the first walk is
// still the one reached by its old path, as it was checked, until the run
// ends.
TEST_F(SafeFolder, WalksOfOneRunGoOnFromTheFoldersReached) {
  lumeo::Folder first;
  std::optional<lumeo::RunFolders> run(std::in_place);
  ASSERT_FALSE(lumeo::walkToFolder(kDir + "/a/b", first));
  std::filesystem::create_directories(kDir + "/a/c");
  std::filesystem::rename(kDir + "/a", kDir + "/moved");

  lumeo::Folder again, sibling;
  EXPECT_FALSE(lumeo::openFolder(kDir + "/a/b", again));
  EXPECT_TRUE(sameFolder(again.st, kDir + "/moved/b"));
  // A folder not reached before is opened from the kept one.
  EXPECT_FALSE(lumeo::openFolder(kDir + "/a/c", sibling));
  EXPECT_TRUE(sameFolder(sibling.st, kDir + "/moved/c"));

  run.reset();
  lumeo::Folder after;
  int cause = 0;
  EXPECT_TRUE(lumeo::openFolder(kDir + "/a/b", after, &cause));
  EXPECT_EQ(cause, ENOENT);
}

// Who may change a program root runs, or a folder or link on its way:
// root and the tool's own account alone.
TEST(OthersMayChange, OwnerGroupAndOthersAreJudgedLinksByTheirOwnerAlone) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uid_t self;
    std::string message;  // empty: nobody else may change it
  } cases[] = {
      {0, 0, S_IFDIR | 0755, 0, ""},
      {0, 0, S_IFREG | 0755, 0, ""},
      {0, 0, S_IFDIR | 0775, 0, ""},  // root's group
      {0, 0, S_IFDIR | 02775, 0, ""},
      {0, 50, S_IFDIR | 0755, 0, ""},  // another group that may only read
      {0, 50, S_IFDIR | 0775, 0, "/p is writable by group 50 (mode 0775)"},
      {0, 50, S_IFREG | 0575, 0, "/p is writable by group 50 (mode 0575)"},
      {0, 0, S_IFDIR | 0757, 0, "/p is writable by other users (mode 0757)"},
      {0, 0, S_IFDIR | 01777, 0, "/p is writable by other users (mode 1777)"},
      {0, 0, S_IFREG | 0777, 0, "/p is writable by other users (mode 0777)"},
      {0, 50, S_IFDIR | 0777, 0, "/p is writable by group 50 (mode 0777)"},
      {1000, 1000, S_IFDIR | 0755, 0, "/p is owned by uid 1000"},
      {1000, 0, S_IFDIR | 0700, 0, "/p is owned by uid 1000"},
      {1000, 1000, S_IFDIR | 0755, 1000, ""},  // the tool's own account
      {1000, 1000, S_IFDIR | 0775, 1000, "/p is writable by group 1000 (mode 0775)"},
      {0, 0, S_IFDIR | 0755, 1000, ""},
      {1001, 1001, S_IFDIR | 0755, 1000, "/p is owned by uid 1001"},
      {0, 50, S_IFLNK | 0777, 0, ""},
      {1000, 1000, S_IFLNK | 0777, 0, "/p is owned by uid 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uid << ":" << c.gid << " " << std::oct << c.mode << " self " << std::dec
                                    << c.self);
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_mode = c.mode;
    EXPECT_EQ(lumeo::othersMayChange("/p", st, c.self).message(), c.message);
  }
}

// The walk to a program: every folder from "/", every link and the file
// itself must be what only root (or the tool's own account) may change.
class OnlyRootMayChange : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WHEN(testskips::rootMissing());
    ASSERT_FALSE(folder_.path().empty()) << folder_.whyNot();
    top_ = folder_.path();
    std::filesystem::create_directories(top_ + "/a/b");
    testfiles::writeFile(top_ + "/a/b/prog", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((top_ + "/a/b/prog").c_str(), 0755), 0);
  }

  testfolders::PrivateFolder folder_;
  std::string top_;
};

TEST_F(OnlyRootMayChange, EveryStepFromTheTopIsJudged) {
  constexpr uid_t kAccount = 65534;
  const std::string& t = top_;
  const std::string a = t + "/a", b = t + "/a/b", prog = t + "/a/b/prog";
  auto give = [](const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  };
  auto mode = [](const std::string& path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0) << path; };
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string path;
    uid_t self;
    std::string message;  // empty: reached, and it is prog
  } cases[] = {
      {"root's folders and file", [] {}, prog, 0, ""},
      {"root's group may write", [&] { mode(b, 0775); }, prog, 0, ""},
      {"root's relative link with \"..\"", [&] { link("a/../a/b", t + "/l"); }, t + "/l/prog", 0, ""},
      {"root's absolute link to the file", [&] { link(prog, t + "/l"); }, t + "/l", 0, ""},
      {"an account's folder on the way", [&] { give(a, kAccount, kAccount); }, prog, 0, a + " is owned by uid 65534"},
      {"root's folder in an account's", [&] { give(a, kAccount, 0); }, prog, 0, a + " is owned by uid 65534"},
      {"another group may write a folder",
       [&] {
         give(b, 0, kAccount);
         mode(b, 0775);
       },
       prog, 0, b + " is writable by group 65534 (mode 0775)"},
      {"a sticky folder others may write", [&] { mode(a, 01777); }, prog, 0,
       a + " is writable by other users (mode 1777)"},
      {"an account's link",
       [&] {
         link("a/b", t + "/l");
         give(t + "/l", kAccount, kAccount);
       },
       t + "/l/prog", 0, t + "/l is owned by uid 65534"},
      {"root's link to an account's folder",
       [&] {
         give(b, kAccount, kAccount);
         link(b, t + "/l");
       },
       t + "/l/prog", 0, b + " is owned by uid 65534"},
      {"an account's file", [&] { give(prog, kAccount, kAccount); }, prog, 0, prog + " is owned by uid 65534"},
      {"a file others may write", [&] { mode(prog, 0757); }, prog, 0, prog + " is writable by other users (mode 0757)"},
      {"the tool's own account's folders and file",
       [&] {
         give(a, kAccount, kAccount);
         give(b, kAccount, kAccount);
         give(prog, kAccount, kAccount);
       },
       prog, kAccount, ""},
      {"a missing file", [] {}, b + "/none", 0, "open " + b + "/none: No such file or directory"},
      {"a file on the way", [] {}, prog + "/x", 0, "open " + prog + "/x: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(t + "/l");
    for (const std::string& path : {a, b, prog}) {
      give(path, 0, 0);
      mode(path, 0755);
    }
    c.plant();
    struct stat st {};
    EXPECT_EQ(lumeo::walkOnlyRootMayChange(c.path, c.self, st).message(), c.message);
    if (c.message.empty()) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_TRUE(sameFolder(st, prog));
    }
  }
}

// A system path as the host has it (/bin a link to usr/bin on Debian 12,
// a folder elsewhere) passes.
TEST_F(OnlyRootMayChange, TheHostsShellIsReached) {
  struct stat st {};
  EXPECT_EQ(lumeo::walkOnlyRootMayChange("/bin/sh", 0, st).message(), "");
  EXPECT_TRUE(sameFolder(st, "/bin/sh"));
}

// The folders a run keeps were judged by the owners' rule, which lets an
// account's folder lead to its own: a program's walk never takes them.
TEST_F(OnlyRootMayChange, FoldersARunKeepsAreJudgedAgain) {
  const std::string a = top_ + "/a", b = top_ + "/a/b";
  ASSERT_EQ(::chown(a.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(b.c_str(), 65534, 65534), 0);
  lumeo::RunFolders run;
  lumeo::Folder kept;
  ASSERT_EQ(lumeo::walkToFolder(b, kept).message(), "");
  struct stat st {};
  EXPECT_EQ(lumeo::walkOnlyRootMayChange(b + "/prog", 0, st).message(), a + " is owned by uid 65534");
}

}  // namespace
