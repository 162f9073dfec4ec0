#include "replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kDir = LUMEO_UNIT_ROOT "/replace-file";
const std::string kPath = kDir + "/settings.yaml";
const std::string kTemp = kPath + ".tmp";

using testfiles::exists;
using testfiles::readFile;
using testfiles::writeFile;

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
    savedUmask_ = umask(022);
  }
  void TearDown() override { umask(savedUmask_); }

 private:
  mode_t savedUmask_ = 022;
};

TEST_F(FileReplacementTest, NewFileGetsWholeTextAndModeLessUmask) {
  umask(027);
  lumeo::FileReplacement file(kPath);
  ASSERT_FALSE(file.createTemp());
  ASSERT_FALSE(file.commit("a: 1\nb: 2\n"));
  EXPECT_EQ(readFile(kPath), "a: 1\nb: 2\n");
  EXPECT_EQ(permissions(kPath), 0640u);
  EXPECT_FALSE(exists(kTemp));
}

TEST_F(FileReplacementTest, OldFileChangesOnlyAtCommitAndKeepsItsOwnerAndMode) {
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
  fs::create_directories(kTemp);
  {
    lumeo::FileReplacement file(kPath);
    EXPECT_EQ(file.createTemp().message(), "unlink " + kTemp + ": Is a directory");
  }
  EXPECT_EQ(readFile(kPath), "old\n");
  EXPECT_TRUE(fs::is_directory(kTemp));
}

// Another replacement in the same directory would have to wait from
// createTemp() until the commit is through; an abandoned one lets go too.
TEST_F(FileReplacementTest, DirectoryIsLockedFromCreateUntilCommit) {
  writeFile(kPath, "old\n");
  auto first = std::make_unique<lumeo::FileReplacement>(kPath);
  ASSERT_FALSE(first->createTemp());
  const int dir = open(kDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(flock(dir, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_FALSE(first->commit("first\n"));
  EXPECT_EQ(flock(dir, LOCK_EX | LOCK_NB), 0) << "the lock outlived the commit";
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
  EXPECT_FALSE(exists(kTemp));
}

TEST_F(FileReplacementTest, AbandonedReplacementRemovesItsTemp) {
  writeFile(kPath, "old\n");
  try {
    lumeo::FileReplacement file(kPath);
    ASSERT_FALSE(file.createTemp());
    ASSERT_TRUE(exists(kTemp));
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
  auto savedSignal = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  lumeo::Error error;
  {
    lumeo::FileReplacement file(kPath);
    error = file.createTemp();
    if (!error) error = file.commit(std::string(10000, 'x'));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedSignal);
  EXPECT_EQ(error.message(), "write " + kTemp + ": File too large");
  EXPECT_EQ(readFile(kPath), "old\n");
  EXPECT_FALSE(exists(kTemp));
}

}  // namespace
