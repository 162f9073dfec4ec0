// What another local user can do to a run of the tool, which runs as root on
// hosts where services run under their own accounts: hold a lock it waits
// for, read the passwords it writes, keep a copy of them by a signal or a
// core dump, or choose pelm's remote. None of it may work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "test_skips.h"
#include "tool_run.h"
#include "traced_run.h"

namespace {

using e2e::exists;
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

const std::string kLockDirectory = kRoot + "/lock";
const std::string kLock = kLockDirectory + "/lock";

// Two accounts that exist on no host in particular: a service's and an
// unrelated user's.
constexpr uid_t kServiceAccount = 65534;
constexpr uid_t kStranger = 65533;

struct Mode {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Mode&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Mode& m) {
  return out << m.uid << ":" << m.gid << " " << std::oct << m.mode << std::dec;
}
Mode modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// Whether `uid` can read `path`, tried by a process of that user's.
bool canRead(uid_t uid, const std::string& path) {
  const std::string id = std::to_string(uid);
  const auto r = e2e::runTool(
      {.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/cat", path}, .program = "/usr/bin/setpriv"});
  return r.status == 0;
}

// A run that waits for good is killed after 30 s (status 124): longer than
// the lock's own bound.
e2e::ToolResult limited(e2e::ToolRun run) {
  run.args.insert(run.args.begin(), {"-s", "KILL", "30", run.program});
  run.program = "/usr/bin/timeout";
  return e2e::runTool(run);
}

e2e::ToolResult init(const std::string& umask = "022") {
  return limited({.args = {"-c", "umask " + umask + "; exec \"$0\" \"$@\"", LUMEO_SANDBOX_BIN, "init"},
                  .input = kAnswers,
                  .program = "/bin/sh"});
}

e2e::ToolResult start(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"start"};
  args.insert(args.end(), words.begin(), words.end());
  return limited({.args = args, .env = e2e::loggingEnvironment()});
}

std::string calls() { return exists(e2e::kSystemctlLog) ? readFile(e2e::kSystemctlLog) : "<no call>"; }

void expectAllOld() {
  for (const auto& service : kServices) EXPECT_EQ(readFile(settingsPath(service)), oldSettings(service)) << service;
}

void expectNoTemporaryFiles() {
  for (const auto& service : kServices) EXPECT_FALSE(exists(settingsPath(service) + ".tmp")) << service;
}

// Another user is played by root: files are given to other accounts and
// commands run as them.
class OtherUsers : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    SKIP_WHEN(testskips::rootMissing());
  }
};

// flock(2) needs only a descriptor open for reading, which anyone gets on a
// folder they may enter: a lock held on every cfg folder stops nothing.
TEST_F(OtherUsers, LocksOnTheServicesFoldersHoldNobodyBack) {
  e2e::writeOldSettings();
  std::vector<int> held;
  for (const auto& service : kServices) {
    const int fd = open((kRoot + "/" + service + "/cfg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  auto r = init();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  r = start({"pelm"});
  EXPECT_EQ(r.out, e2e::kOk);
  EXPECT_EQ(r.status, 0);
  r = start({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  for (const int fd : held) close(fd);

  // The lock the writers do take is root's alone.
  EXPECT_EQ(modeOf(kLockDirectory), (Mode{0, 0, 0700}));
  EXPECT_EQ(modeOf(kLock), (Mode{0, 0, 0600}));
}

// A run that holds the lock for good (stopped, or stuck in a kernel call)
// is waited for a bounded time, then named. init fails before its first
// file changes; start answers 500 and asks nothing of the service manager.
TEST_F(OtherUsers, LockHeldTooLongIsAFailureNamingIt) {
  e2e::writeOldSettings();
  ASSERT_EQ(mkdir(kLockDirectory.c_str(), 0700), 0);
  const int fd = open(kLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  // Side by side: each waits out the whole bound.
  auto initRun = std::async(std::launch::async, [] { return init(); });
  auto startRun = std::async(std::launch::async, [] { return start({"pelm"}); });
  const auto i = initRun.get();
  const auto s = startRun.get();
  close(fd);

  const std::string busy = kLock + " is busy: another run has held it for 10 s";
  EXPECT_EQ(i.out, kConfirm + kIdentPrompt);
  e2e::expectInitFailure(i, busy);
  EXPECT_EQ(s.out, reply(500, busy));
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(calls(), "<no call>");
  expectAllOld();
  expectNoTemporaryFiles();
}

// Whatever another account could have planted at the lock's place is
// refused at once, never waited on and never used.
TEST_F(OtherUsers, PlantedLockIsRefusedAtOnce) {
  struct Case {
    const char* what;
    void (*plant)();
    std::string message;
  } cases[] = {
      {"a FIFO",
       [] {
         ASSERT_EQ(mkdir(kLockDirectory.c_str(), 0700), 0);
         ASSERT_EQ(mkfifo(kLock.c_str(), 0600), 0);
       },
       kLock + ": not a regular file (a FIFO)"},
      {"a lock of another user's",
       [] {
         ASSERT_EQ(mkdir(kLockDirectory.c_str(), 0700), 0);
         writeFile(kLock, "");
         ASSERT_EQ(chown(kLock.c_str(), kStranger, kStranger), 0);
         ASSERT_EQ(chmod(kLock.c_str(), 0600), 0);
       },
       kLock + ": owned by uid 65533, not by uid 0"},
      {"a lock others may open",
       [] {
         ASSERT_EQ(mkdir(kLockDirectory.c_str(), 0700), 0);
         writeFile(kLock, "");
         ASSERT_EQ(chmod(kLock.c_str(), 0644), 0);
       },
       kLock + ": open to other users (mode 0644)"},
      {"a folder others may enter",
       [] {
         ASSERT_EQ(mkdir(kLockDirectory.c_str(), 0700), 0);
         ASSERT_EQ(chmod(kLockDirectory.c_str(), 0755), 0);
       },
       kLockDirectory + ": open to other users (mode 0755)"},
      {"a folder of another user's",
       [] {
         ASSERT_EQ(mkdir(kLockDirectory.c_str(), 0700), 0);
         ASSERT_EQ(chown(kLockDirectory.c_str(), kStranger, kStranger), 0);
       },
       kLockDirectory + ": owned by uid 65533, not by uid 0"},
      {"a link to a folder",
       [] {
         ASSERT_EQ(mkdir((kRoot + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(symlink((kRoot + "/elsewhere").c_str(), kLockDirectory.c_str()), 0);
       },
       kLockDirectory + ": not a directory (a symbolic link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::SandboxTest::SetUp();
    e2e::writeOldSettings();
    c.plant();
    auto r = init();
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    e2e::expectInitFailure(r, c.message);
    r = start({"pelm"});
    EXPECT_EQ(r.out, reply(500, c.message));
    EXPECT_EQ(calls(), "<no call>");
    expectAllOld();
    expectNoTemporaryFiles();
  }
}

// A folder the test may hand to other accounts: the sandbox lies in the
// build tree, which only root may enter (it holds the passwords).
class ServiceFolderOutsideTheBuildTree : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    SKIP_WHEN(testskips::rootMissing());
    char dir[] = "/tmp/lumeo-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    outside_ = dir;
    ASSERT_EQ(chmod(outside_.c_str(), 0755), 0);
    cfg_ = outside_ + "/cfg";
    ASSERT_EQ(mkdir(cfg_.c_str(), 0755), 0);
    // velkin's cfg folder is that one.
    e2e::removeTree(kRoot + "/velkin/cfg");
    ASSERT_EQ(symlink(cfg_.c_str(), (kRoot + "/velkin/cfg").c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(outside_); }

  std::string outside_, cfg_;
};

// A settings file written for the first time belongs to whoever owns the
// service's folder, and nobody else can read it, whatever the umask.
TEST_F(ServiceFolderOutsideTheBuildTree, NewFilesAreTheFolderOwnersAndNeverOpenToOthers) {
  ASSERT_EQ(chown(cfg_.c_str(), kServiceAccount, kServiceAccount), 0);
  const std::string path = cfg_ + "/settings.yaml";
  for (const auto& [umask, mode] : {std::pair{"022", 0640u}, std::pair{"000", 0660u}}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    unlink(path.c_str());
    unlink(settingsPath("corda").c_str());
    const auto r = init(umask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(path), (Mode{kServiceAccount, kServiceAccount, mode}));
    EXPECT_TRUE(canRead(kServiceAccount, path));
    EXPECT_FALSE(canRead(kStranger, path));
    // corda's folder is root's: its new file is root's and root's group's.
    EXPECT_EQ(modeOf(settingsPath("corda")), (Mode{0, 0, mode}));
  }
}

// A service account that reads its settings through an ACL still can after
// init, and attributes of the operator's survive too.
TEST_F(ServiceFolderOutsideTheBuildTree, AclsAndExtendedAttributesSurviveInit) {
  const std::string path = cfg_ + "/settings.yaml";
  writeFile(path, "old velkin settings\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const auto acl = e2e::runTool(
      {.args = {"-m", "u:" + std::to_string(kServiceAccount) + ":r", path}, .program = "/usr/bin/setfacl"});
  if (acl.status != 0) GTEST_SKIP() << "no ACLs here: " << acl.err;
  ASSERT_EQ(setxattr(path.c_str(), "user.origin", "operator", 8, 0), 0) << std::strerror(errno);
  ASSERT_TRUE(canRead(kServiceAccount, path));

  const auto r = init();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(path), "old velkin settings\n");
  EXPECT_TRUE(canRead(kServiceAccount, path));
  EXPECT_FALSE(canRead(kStranger, path));
  const auto got =
      e2e::runTool({.args = {"--omit-header", "--absolute-names", "--numeric", path}, .program = "/usr/bin/getfacl"});
  EXPECT_EQ(got.out,
            "user::rw-\nuser:" + std::to_string(kServiceAccount) + ":r--\ngroup::r--\nmask::r--\nother::---\n\n");
  char value[16] = {};
  EXPECT_EQ(getxattr(path.c_str(), "user.origin", value, sizeof value), 8);
  EXPECT_STREQ(value, "operator");
}

// Runs under strace, which slows or interrupts a chosen system call.
class Traced : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    SKIP_WHEN(e2e::straceUnusableReason());
  }
};

// Every signal whose default action ends the process, sent while corda's
// new text is being written (strace delivers it as the write starts),
// takes effect once the file is renamed: the run ends by that signal, no
// temporary file holds a copy of the passwords, corda's file is whole and
// new, the others are untouched. Besides an operator's or a supervisor's,
// a caller can aim any of them: interval timers, a CPU limit, F_SETOWN on
// an inherited descriptor and a parent-death signal all survive exec.
TEST_F(Traced, EndingSignalDuringAWriteLeavesNoTemporaryFile) {
  const std::string temp = settingsPath("corda") + ".tmp";
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                           SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(std::to_string(signal) + " " + strsignal(signal));
    e2e::writeOldSettings();
    const auto r = e2e::runTraced(
        {"-P", temp, "-e", "trace=write", "-e", "inject=write:signal=" + std::to_string(signal) + ":when=1"}, {"init"},
        kAnswers);
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
    EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath("corda"))), e2e::expected("corda"));
    for (const std::string service : {"velkin", "pelm", "vistal", "stower"}) {
      EXPECT_EQ(readFile(settingsPath(service)), oldSettings(service)) << service;
    }
    expectNoTemporaryFiles();
  }
}

// Whoever may write a service's parent folder can swap its cfg folder while
// a run is writing: the run keeps to the folder it opened, the new text
// lands there whole, and nothing reaches the folder swapped in.
TEST_F(Traced, FolderSwappedDuringAWriteIsNeverWritten) {
  e2e::writeOldSettings();
  const std::string cfg = kRoot + "/corda/cfg";
  const std::string opened = kRoot + "/corda/cfg.opened";
  // The second draw of random bytes is corda's seed (the C library's own
  // start-up draw comes first), made while its temporary file is open.
  auto run = std::async(std::launch::async, [] {
    return e2e::runTraced({"-e", "trace=getrandom", "-e", "inject=getrandom:delay_enter=1500000:when=2"}, {"init"},
                          kAnswers);
  });
  // The temporary file is there: the run holds the folder open and waits.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!exists(cfg + "/settings.yaml.tmp") && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rename(cfg.c_str(), opened.c_str()), 0);
  ASSERT_EQ(mkdir(cfg.c_str(), 0755), 0);
  const auto r = run.get();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::withFixedSeed(readFile(opened + "/settings.yaml")), e2e::expected("corda"));
  EXPECT_TRUE(std::filesystem::is_empty(cfg)) << "written into the folder swapped in";
  EXPECT_FALSE(exists(opened + "/settings.yaml.tmp"));
}

// The process holds the passwords from its first instruction on: a SIGQUIT
// at the prompt, with core files allowed, writes none.
TEST_F(OtherUsers, QuitAtThePromptWritesNoCoreFile) {
  char dir[] = "/tmp/lumeo-core-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string("ulimit -c unlimited && cd ") + dir + " && exec \"$0\" init";
  const auto tool = e2e::startConversation("/bin/sh", {"/bin/sh", "-c", script, LUMEO_SANDBOX_BIN});
  ASSERT_GT(tool.pid, 0);

  // The whole prompt is out: the tool now waits for the answer.
  std::string prompt;
  EXPECT_TRUE(e2e::readUntil(tool.output, kConfirm, prompt)) << prompt;
  ASSERT_EQ(kill(tool.pid, SIGQUIT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(tool.pid, &status, 0), tool.pid);
  close(tool.input);
  close(tool.output);

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
