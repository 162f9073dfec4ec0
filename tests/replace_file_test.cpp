/*
 * Runs lumeo::FileReplacement against real files in one scratch folder. A test puts some state at
 * kPath or kTemp, calls createTemp() and then usually commit(), and checks the target, the temp
 * file and the returned error, which tests true on failure. The temp file has its mode and
 * attributes before any text is written, and the rename inside commit() is what changes the
 * target. Tests that need the destructor to have run put the object in an inner block. The fixed
 * folder and the process-wide umask are shared, so tests must not run at the same time.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "paths.h"
#include "test_files.h"
#include "test_skips.h"

namespace {

namespace fs = std::filesystem;

const std::string kDir = LUMEO_UNIT_ROOT "/replace-file";
const std::string kPath = kDir + "/settings.yaml";
// Must match the temp name FileReplacement derives from its path; with another name, the checks
// that no temp is left would pass without testing anything.
const std::string kTemp = kPath + ".tmp";

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

// The mask drops the file type but keeps the set-id and sticky bits, so a case can show they were
// removed. If stat fails, the test fails and the zeroed struct gives 0.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class FileReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kDir);
    fs::create_directories(kDir);
    // A known umask makes the modes of files the tests create independent of the caller's shell;
    // TearDown puts the old one back because it applies to the whole process.
    savedUmask_ = umask(022);
  }
  void TearDown() override { umask(savedUmask_); }

 private:
  mode_t savedUmask_ = 022;
};

// The settings hold passwords: a new file is never open to others, whatever
// the umask, and belongs to whoever owns its folder (a service account may).
TEST_F(FileReplacementTest, NewFileGetsWholeTextTheFoldersOwnerAndNoBitsForOthers) {
  // Only root can give the folder to another owner; without it the owner
  // is not checked.
  const bool root = testskips::rootMissing().empty();
  // Each expected mode is 0660 with the umask's bits cleared: 022 gives 0640, 002 gives 0660, 077
  // gives 0600. Even umask 000 yields nothing for others.
  const struct { mode_t umask, mode; } cases[] = {{027, 0640}, {022, 0640}, {002, 0660}, {000, 0660}, {077, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    // Without this, from the second round on the file would count as an old one and keep its
    // earlier mode.
    fs::remove(kPath);
    if (root) {
      ASSERT_EQ(chown(kDir.c_str(), 4321, 8765), 0);
    }
    umask(c.umask);
    lumeo::FileReplacement file(kPath);
    ASSERT_FALSE(file.createTemp());
    ASSERT_FALSE(file.commit("a: 1\nb: 2\n"));
    EXPECT_EQ(readFile(kPath), "a: 1\nb: 2\n");
    EXPECT_EQ(permissions(kPath), c.mode);
    EXPECT_FALSE(exists(kTemp));
    struct stat st {};
    ASSERT_EQ(stat(kPath.c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 8765u);
    }
  }
}

// An old file keeps what the operator set, less the bits that would make a
// file of passwords dangerous.
TEST_F(FileReplacementTest, OldModeIsKeptWithoutSetIdStickyOrWriteForOthers) {
  const struct {
    // Each kept mode is the old one masked with 0775: 07777 becomes 0775 and 0666 becomes 0664,
    // while 0604 stays, since reading by others is left as it was set.
    mode_t old, kept;
  } cases[] = {{07777, 0775}, {04755, 0755}, {02640, 0640}, {01600, 0600}, {0666, 0664}, {0604, 0604}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.old);
    writeFile(kPath, "old text\n");
    ASSERT_EQ(chmod(kPath.c_str(), c.old), 0);
    lumeo::FileReplacement file(kPath);
    ASSERT_FALSE(file.createTemp());
    ASSERT_FALSE(file.commit("new\n"));
    EXPECT_EQ(permissions(kPath), c.kept);
  }
}

// A service account may read its settings through an ACL, and a security
// module may label the file: what the old file carried, the new one does.
TEST_F(FileReplacementTest, ExtendedAttributesAreCarriedOver) {
  writeFile(kPath, "old text\n");
  ASSERT_EQ(chmod(kPath.c_str(), 0640), 0);
  // The explicit length keeps the bytes after the embedded NUL, where a plain C string would end:
  // 7 + 1 + 10 characters and the closing NUL make 19.
  const std::string value = std::string("a value\0with a NUL", 19);
  if (setxattr(kPath.c_str(), "user.lumeo.test", value.data(), value.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
  }
  ASSERT_EQ(setxattr(kPath.c_str(), "user.empty", "", 0, 0), 0);
  lumeo::FileReplacement file(kPath);
  ASSERT_FALSE(file.createTemp());
  char got[64];
  const ssize_t size = getxattr(kTemp.c_str(), "user.lumeo.test", got, sizeof got);
  // getxattr returns -1 on failure, which as a string length would become a huge number; it is
  // turned into an empty string so the comparison fails cleanly.
  EXPECT_EQ(std::string(got, size > 0 ? size : 0), value) << "before a byte of the new text is in it";
  ASSERT_FALSE(file.commit("new\n"));
  EXPECT_EQ(getxattr(kPath.c_str(), "user.lumeo.test", got, sizeof got), static_cast<ssize_t>(value.size()));
  EXPECT_EQ(std::string(got, value.size()), value);
  // An empty attribute has size 0 while a missing one gives -1, so this shows it was really
  // copied.
  EXPECT_EQ(getxattr(kPath.c_str(), "user.empty", got, sizeof got), 0);
  EXPECT_EQ(permissions(kPath), 0640u);
}

TEST_F(FileReplacementTest, OldFileChangesOnlyAtCommitAndKeepsItsOwnerAndMode) {
  SKIP_WHEN(testskips::rootMissing());
  writeFile(kPath, "old text\n");
  ASSERT_EQ(chown(kPath.c_str(), 0, 4321), 0);
  ASSERT_EQ(chmod(kPath.c_str(), 0640), 0);
  {
    lumeo::FileReplacement file(kPath);
    ASSERT_FALSE(file.createTemp());
    EXPECT_EQ(permissions(kTemp), 0640u);  // before a byte of the new text is in it
    EXPECT_EQ(readFile(kPath), "old text\n");
    ASSERT_FALSE(file.commit("new\n"));
  }
  EXPECT_EQ(readFile(kPath), "new\n");
  struct stat st {};
  ASSERT_EQ(stat(kPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_FALSE(exists(kTemp));
}

TEST_F(FileReplacementTest, LeftoverTempIsReplacedNotReused) {
  writeFile(kPath, "old text\n");
  chmod(kPath.c_str(), 0600);
  const std::string other = kDir + "/other";
  writeFile(other, "a file the leftover is a hard link to\n");
  // Opening the leftover in place and truncating it would also empty the other file, as both names
  // share one inode.
  ASSERT_EQ(link(other.c_str(), kTemp.c_str()), 0);
  {
    lumeo::FileReplacement file(kPath);
    ASSERT_FALSE(file.createTemp());
    EXPECT_EQ(readFile(kTemp), "");
    ASSERT_FALSE(file.commit("new\n"));
  }
  EXPECT_EQ(readFile(kPath), "new\n");
  EXPECT_EQ(permissions(kPath), 0600u);
  EXPECT_EQ(readFile(other), "a file the leftover is a hard link to\n");
  EXPECT_FALSE(exists(kTemp));
}

TEST_F(FileReplacementTest, EmptyTextGivesEmptyFile) {
  writeFile(kPath, "old\n");
  lumeo::FileReplacement file(kPath);
  ASSERT_FALSE(file.createTemp());
  ASSERT_FALSE(file.commit(""));
  EXPECT_TRUE(exists(kPath));
  EXPECT_EQ(readFile(kPath), "");
}

TEST_F(FileReplacementTest, MissingDirectoryIsNotCreated) {
  const std::string path = kDir + "/missing/settings.yaml";
  lumeo::FileReplacement file(path);
  const auto error = file.createTemp();
  // The folder is named, not the temp file: opening the folder is the step that fails.
  EXPECT_EQ(error.message(), "open " + kDir + "/missing: No such file or directory");
  EXPECT_FALSE(exists(kDir + "/missing"));
}

TEST_F(FileReplacementTest, SymbolicLinkAtTempIsRemovedNeverFollowed) {
  const std::string target = kDir + "/elsewhere";
  writeFile(target, "not ours\n");
  writeFile(kPath, "old\n");
  ASSERT_EQ(symlink(target.c_str(), kTemp.c_str()), 0);
  {
    lumeo::FileReplacement file(kPath);
    ASSERT_FALSE(file.createTemp());
    EXPECT_FALSE(fs::is_symlink(kTemp));
    ASSERT_FALSE(file.commit("new\n"));
  }
  EXPECT_EQ(readFile(target), "not ours\n");
  EXPECT_EQ(readFile(kPath), "new\n");
}

TEST_F(FileReplacementTest, LeftoverThatCannotBeRemovedFailsBeforeAnythingIsWritten) {
  writeFile(kPath, "old\n");
  // unlink refuses a directory, even for root, which makes this a leftover that createTemp()
  // cannot clear.
  fs::create_directories(kTemp);
  {
    lumeo::FileReplacement file(kPath);
    EXPECT_EQ(file.createTemp().message(), "unlink " + kTemp + ": Is a directory");
  }
  EXPECT_EQ(readFile(kPath), "old\n");
  EXPECT_TRUE(fs::is_directory(kTemp));
}

// Another replacement would have to wait from createTemp() until the
// commit is through; an abandoned one lets go too.
TEST_F(FileReplacementTest, WritersLockIsHeldFromCreateUntilCommit) {
  writeFile(kPath, "old\n");
  auto first = std::make_unique<lumeo::FileReplacement>(kPath);
  ASSERT_FALSE(first->createTemp());
  // A flock belongs to the open file description, so this separate open conflicts with the
  // replacement's lock even within one process. LOCK_NB makes the conflict return at once instead
  // of hanging the test.
  const int dir = open(lumeo::lockPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(flock(dir, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_FALSE(first->commit("first\n"));
  // The object is still alive here, so it is commit() that released the lock, not the destructor.
  EXPECT_EQ(flock(dir, LOCK_EX | LOCK_NB), 0) << "the lock outlived the commit";
  // The test has just taken the lock itself and must give it up before the next replacement needs
  // it.
  ASSERT_EQ(flock(dir, LOCK_UN), 0);
  first.reset();

  {
    lumeo::FileReplacement abandoned(kPath);
    ASSERT_FALSE(abandoned.createTemp());
    EXPECT_EQ(flock(dir, LOCK_EX | LOCK_NB), -1);
  }
  EXPECT_EQ(flock(dir, LOCK_EX | LOCK_NB), 0) << "the lock outlived an abandoned replacement";
  close(dir);
}

TEST_F(FileReplacementTest, FailedRenameLeavesPathAndRemovesTemp) {
  fs::create_directories(kPath);
  writeFile(kPath + "/inside", "kept\n");
  lumeo::FileReplacement file(kPath);
  ASSERT_FALSE(file.createTemp());
  EXPECT_EQ(file.commit("new\n").message(), "rename " + kTemp + " " + kPath + ": Is a directory");
  EXPECT_EQ(readFile(kPath + "/inside"), "kept\n");
  // Checked while the object still exists: the failed commit removes the temp itself.
  EXPECT_FALSE(exists(kTemp));
}

TEST_F(FileReplacementTest, AbandonedReplacementRemovesItsTemp) {
  writeFile(kPath, "old\n");
  try {
    lumeo::FileReplacement file(kPath);
    ASSERT_FALSE(file.createTemp());
    ASSERT_TRUE(exists(kTemp));
    // Unwinding destroys the replacement before the handler runs, so the checks below see what its
    // destructor left.
    throw std::runtime_error("a failure between creating and writing");
  } catch (const std::runtime_error&) {}
  EXPECT_FALSE(exists(kTemp));
  EXPECT_EQ(readFile(kPath), "old\n");
}

TEST_F(FileReplacementTest, FailedWriteLeavesPathAndRemovesTemp) {
  // A file size limit makes a real write fail part way, after a short write.
  writeFile(kPath, "old\n");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit also raises SIGXFSZ, which by default kills the process; ignored, the
  // write fails with EFBIG instead.
  auto savedSignal = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Of the 10000 bytes, 4096 fit and the next write fails. Only the soft limit is lowered, so it
  // can be raised again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  lumeo::Error error;
  {
    lumeo::FileReplacement file(kPath);
    error = file.createTemp();
    // No ASSERT is used until the limit and signal handler are restored, because its early return
    // would leave both changed for later tests.
    if (!error) error = file.commit(std::string(10000, 'x'));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedSignal);
  EXPECT_EQ(error.message(), "write " + kTemp + ": File too large");
  EXPECT_EQ(readFile(kPath), "old\n");
  EXPECT_FALSE(exists(kTemp));
}

}  // namespace
