// What another local user can do to a run of the tool, which runs as root on
// hosts where services run under their own accounts: hold a lock it waits
// for, read the passwords it writes, keep a copy of them by a signal, a
// file-size limit or a core dump, choose pelm's remote, or lead root's
// writes through a folder or link of theirs. None of it may work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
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
#include "text_match.h"
#include "tool_run.h"
#include "traced_run.h"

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

std::string folder(const std::string& name) { return kRoot + "/" + name; }

// What the stand-in systemctl logs for start pelm when pelm is on.
std::string pelmStarted() {
  return "enable pelm LANG=C TERM=dumb #LANG=1 #TERM=1\nstart pelm LANG=C TERM=dumb #LANG=1 #TERM=1\n";
}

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

// `env` with the sanitizers' handlers of the fault signals switched off:
// they take such a signal for a fault and end the run with a report and
// status 1, where this test sends it from outside, to end the tool as it
// ends a build without them. (A no-op for other builds.)
std::vector<std::string> withoutFaultHandlers(std::vector<std::string> env) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string name = "ASAN_OPTIONS=";
  const std::string off = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
  for (auto& entry : env) {
    if (entry.starts_with(name)) {
      entry += ":" + off;
      return env;
    }
  }
  env.push_back(name + off);
#endif
  return env;
}

// Words and environment entries as execve takes them; `words` must outlive
// the result.
std::vector<char*> execWords(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

// A caller of init that aims `signal` at it as its parent-death signal
// (PR_SET_PDEATHSIG, kept across execve) and exits once `temp` has been
// written: init then runs under strace, detached with -D so that the
// caller stays its parent, with its first sync of `temp` held a second.
// Only async-signal-safe calls between fork and exec: the test program
// has threads.
void callerDyingAtTheSync(int signal, const std::string& temp, const std::string& log) {
  std::vector<std::string> words = {e2e::kStrace,
                                    "-D",
                                    "-o",
                                    log,
                                    "-P",
                                    temp,
                                    "-e",
                                    "trace=fsync",
                                    "-e",
                                    "inject=fsync:delay_enter=1000000:when=1",
                                    LUMEO_SANDBOX_BIN,
                                    "init"};
  std::vector<std::string> environment = withoutFaultHandlers(e2e::tracedEnvironment());
  const std::vector<char*> argv = execWords(words), envp = execWords(environment);
  int answers[2];
  ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
  ASSERT_EQ(write(answers[1], kAnswers.data(), kAnswers.size()), static_cast<ssize_t>(kAnswers.size()));
  close(answers[1]);
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);

  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    const pid_t tool = fork();
    if (tool == 0) {
      if (prctl(PR_SET_PDEATHSIG, signal) != 0 || dup2(answers[0], 0) < 0 || dup2(quiet, 1) < 0 || dup2(quiet, 2) < 0) {
        _exit(126);
      }
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    struct stat st {};
    const timespec pause{0, 10'000'000};
    for (int i = 0; i < 1000 && !(stat(temp.c_str(), &st) == 0 && st.st_size > 0); ++i) nanosleep(&pause, nullptr);
    _exit(tool > 0 ? 0 : 1);
  }
  close(answers[0]);
  close(quiet);
  int status = 0;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Any signal can be aimed at the tool by a caller that need not even be
// there when it comes: a parent-death signal, of any number, comes when the
// caller exits. Here it exits while corda's new file is being synced, for
// the six signals the kernel also sends for a fault and for 32 and 33,
// which the C library keeps for its threads: the run ends by that signal
// once the file is renamed, with no temporary file left holding the
// passwords, corda's file whole and new, the others as they were.
TEST_F(Traced, ParentDeathSignalAtASyncLeavesNoTemporaryFile) {
  const std::string temp = settingsPath("corda") + ".tmp";
  const std::string log = kRoot + "/strace.log";
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, 32, 33}) {
    SCOPED_TRACE(std::to_string(signal) + " " + strsignal(signal));
    e2e::writeOldSettings();
    e2e::removeTree(log);
    callerDyingAtTheSync(signal, temp, log);
    // The traced run ends on its own; strace's last line says how.
    std::string ending;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < giveUp) {
      const std::string traced = exists(log) ? readFile(log) : "";
      const auto last = traced.rfind("+++ ");
      if (last != std::string::npos && traced.back() == '\n') {
        ending = traced.substr(last);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // strace names 32 and 33 as the kernel counts real-time signals.
    const char* abbreviation = sigabbrev_np(signal);
    const std::string name = abbreviation != nullptr ? abbreviation : signal == 32 ? "RTMIN" : "RT_1";
    EXPECT_EQ(ending.rfind("+++ killed by SIG" + name + " ", 0), 0u) << ending;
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

// Each row gives stower's folders to its account or plants a link on the
// way to stower's cfg folder; init either refuses stower's writer, with
// every earlier file written and corda's holding corda's text, or writes
// stower's file where the row says.
TEST_F(OtherUsers, LinksAndOwnersOnTheWayToACfgFolder) {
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

// A folder's name is the account's choice, control characters included: a
// CR and an erase sequence would have the terminal show a false line in
// place of the error, a window title sequence would retitle it. The error
// line shows them escaped; the log item above it cleans the message as it
// cleans any (a CR ends a line there, the other controls are dropped).
TEST_F(OtherUsers, ControlCharactersInAnAccountsFolderNameAreShownEscaped) {
  e2e::writeOldSettings();
  const std::string stower = folder("stower");
  const std::string name = "x\r\x1b[2Klumeo-deploy-sandbox: init done\x1b]0;owned\a\x7f";
  giveTo(stower, kServiceAccount);
  ASSERT_EQ(mkdir((stower + "/" + name).c_str(), 0755), 0);
  giveTo(stower + "/" + name, kServiceAccount);
  ASSERT_EQ(mkdir((stower + "/" + name + "/cfg").c_str(), 0755), 0);
  replaceStowerCfg(name + "/cfg", kServiceAccount);

  const auto r = e2e::runTool({.args = {"init"}, .input = kAnswers});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
  const std::string shown = "x\\r\\x1b[2Klumeo-deploy-sandbox: init done\\x1b]0;owned\\a\\x7f";
  const std::string errorLine = "lumeo-deploy-sandbox: error: open " + stower + "/cfg: unsafe step from " + stower +
                                "/" + shown + " (owned by uid 65534) to " + stower + "/" + shown +
                                "/cfg (owned by uid 0)\n";
  const std::string cleaned = "[2Klumeo-deploy-sandbox: init done]0;owned";
  const std::string item = "  open " + stower + "/cfg: unsafe step from " + stower + "/x\n  " + cleaned +
                           " (owned by uid 65534) to " + stower + "/x\n  " + cleaned +
                           "/cfg (owned by uid 0)\n  callstack:\n";
  // The item's time, its message, its frames, then the error line.
  const std::size_t firstEnd = r.err.find('\n') + 1;
  EXPECT_TRUE(textmatch::wholeMatch(r.err.substr(0, firstEnd), "- [0-9]{8}_[0-9]{6}\\.[0-9]{3}(Z|[+-][0-9]{4}): \\|\n"))
      << r.err;
  EXPECT_EQ(r.err.substr(firstEnd, item.size()), item);
  ASSERT_TRUE(r.err.size() >= firstEnd + item.size() + errorLine.size()) << r.err;
  const std::size_t framesEnd = r.err.size() - errorLine.size();
  EXPECT_EQ(r.err.substr(framesEnd), errorLine);
  for (const auto& frame : e2e::lines(r.err.substr(firstEnd + item.size(), framesEnd - firstEnd - item.size()))) {
    EXPECT_TRUE(frame.starts_with("  - ")) << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(stower + "/" + name + "/cfg")) << "written past the refused step";
}

// start pelm walks to pelm's cfg folder and to vistal's for the monitor
// file: a step out of an account's hands on either way is a 500 reply,
// with nothing written and the service manager never called.
TEST_F(OtherUsers, StartPelmRefusesAnAccountsLinks) {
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
TEST_F(OtherUsers, CfgFolderOthersMayWriteIsRefused) {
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
TEST_F(OtherUsers, FileSizeLimitFailsTheWriteAndLeavesNoCopy) {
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

// "open <path>: <folder>: writable by other users without the sticky bit
// (mode <mode>)", the walk's refusal of a folder on the way.
std::string othersMayRename(const std::string& path, const std::string& folder, const char* mode) {
  return "open " + path + ": " + folder + ": writable by other users without the sticky bit (mode " + mode + ")";
}

// "<entry>: owned by uid <uid> in <folder>, which other users may write
// (mode <mode>, owned by uid <owner>)".
std::string planted(const std::string& entry, uid_t uid, const std::string& folder, const char* mode, uid_t owner) {
  return entry + ": owned by uid " + std::to_string(uid) + " in " + folder + ", which other users may write (mode " +
         mode + ", owned by uid " + std::to_string(owner) + ")";
}

// Every settings file as it was, and nothing in a cfg folder an account
// made its own.
void expectOldWhereRootsFolders() {
  for (const auto& service : kServices) {
    const std::string cfg = folder(service + "/cfg");
    struct stat st {};
    ASSERT_EQ(lstat(cfg.c_str(), &st), 0) << cfg;
    if (st.st_uid == kStranger) {
      EXPECT_FALSE(exists(settingsPath(service))) << "written into the account's " << cfg;
    } else {
      EXPECT_EQ(readFile(settingsPath(service)), oldSettings(service)) << service;
    }
  }
}

// A folder of the account's own, made where `path` was (renamed away
// first when it stood there), as anyone may do in a folder others may
// write.
void makeOwnFolder(const std::string& path, uid_t uid) {
  if (exists(path)) {
    ASSERT_EQ(rename(path.c_str(), (path + ".away").c_str()), 0) << path;
  }
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  giveTo(path, uid);
}

// Whoever may write a folder on the way to a cfg folder or to the monitor
// file may put a folder of their own in place of what follows: then init
// would hand them the passwords, or they would choose pelm's remote. Every
// folder on the way is judged, not only the last. Each row changes the
// sandbox and names the run it is tried with: init (corda's file, the
// first, is refused or written) or start pelm (refused with a 500 reply
// before any call, or taken).
TEST_F(OtherUsers, FoldersOnTheWayThatOthersMayWrite) {
  const std::string corda = folder("corda");
  const std::string cordaCfg = folder("corda/cfg");
  const std::string vistal = folder("vistal");
  const std::string vistalCfg = folder("vistal/cfg");
  struct Case {
    const char* what;
    bool init;  // else start pelm
    std::function<void()> plant;
    std::string message;  // empty: taken
  } cases[] = {
      {"corda's folder at 0777, cfg renamed away and an account's made", true,
       [&] {
         ASSERT_EQ(chmod(corda.c_str(), 0777), 0);
         makeOwnFolder(cordaCfg, kStranger);
       },
       othersMayRename(cordaCfg, corda, "0777")},
      {"corda's folder at 1777, an account's cfg made before root's", true,
       [&] {
         ASSERT_EQ(chmod(corda.c_str(), 01777), 0);
         e2e::removeTree(cordaCfg);
         makeOwnFolder(cordaCfg, kStranger);
       },
       "open " + cordaCfg + ": " + planted(cordaCfg, kStranger, corda, "1777", 0)},
      {"vistal's folder at 0777 with an account's cfg and monitor file", false,
       [&] {
         ASSERT_EQ(chmod(vistal.c_str(), 0777), 0);
         makeOwnFolder(vistalCfg, kStranger);
         writeFile(vistalCfg + "/monitor.yaml", "name: taken\naddr: 6.6.6.6:1\nstatus: 1\n");
         giveTo(vistalCfg + "/monitor.yaml", kStranger);
       },
       othersMayRename(vistalCfg, vistal, "0777")},
      {"the root at 0777 (start pelm)", false, [&] { ASSERT_EQ(chmod(kRoot.c_str(), 0777), 0); },
       othersMayRename(vistalCfg, kRoot, "0777")},
      {"the root at 0777 (init)", true, [&] { ASSERT_EQ(chmod(kRoot.c_str(), 0777), 0); },
       othersMayRename(cordaCfg, kRoot, "0777")},
      {"the root at 1777 above root's folders, as /tmp (init)", true,
       [&] { ASSERT_EQ(chmod(kRoot.c_str(), 01777), 0); }, ""},
      {"the root at 1777 above root's folders, as /tmp (start pelm)", false,
       [&] { ASSERT_EQ(chmod(kRoot.c_str(), 01777), 0); }, ""},
      {"service folders their group may write", true,
       [&] {
         for (const auto& service : kServices) ASSERT_EQ(chmod(folder(service).c_str(), 02775), 0);
       },
       ""},
      {"vistal's folders its group may write", false,
       [&] {
         ASSERT_EQ(chmod(vistal.c_str(), 0775), 0);
         ASSERT_EQ(chmod(vistalCfg.c_str(), 0775), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::SandboxTest::SetUp();
    e2e::writeOldSettings();
    c.plant();
    if (c.init) {
      const auto r = init();
      EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
      if (c.message.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& service : kServices) {
          EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath(service))), expected(service)) << service;
        }
      } else {
        e2e::expectInitFailure(r, c.message);
        expectOldWhereRootsFolders();
      }
    } else {
      const auto r = start({"pelm"});
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      if (c.message.empty()) {
        EXPECT_EQ(r.out, e2e::kOk);
        EXPECT_EQ(calls(), pelmStarted());
        EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath("pelm"))), expected("pelm"));
      } else {
        EXPECT_EQ(r.out, reply(500, c.message));
        EXPECT_EQ(calls(), "<no call>");
        expectOldWhereRootsFolders();
      }
      e2e::removeTree(e2e::kSystemctlLog);
    }
    expectNoTemporaryFiles();
  }
}

// In a cfg folder that others may write with the sticky bit (a tmpfs
// mounted there without mode=), the sticky bit keeps others from replacing
// root's monitor file, not from creating one where there is none: a file
// that neither root nor the folder's owner made is refused by start pelm
// and by init's pelm writer alike; root's own there is taken.
TEST_F(OtherUsers, MonitorFileInAStickyFolderOthersMayWrite) {
  const std::string vistalCfg = folder("vistal/cfg");
  const std::string monitor = e2e::monitorPath();
  const std::string refused = planted(monitor, kStranger, vistalCfg, "1777", 0);
  for (const uid_t owner : {kStranger, uid_t{0}}) {
    SCOPED_TRACE("owned by uid " + std::to_string(owner));
    e2e::SandboxTest::SetUp();
    e2e::writeOldSettings();
    ASSERT_EQ(chmod(vistalCfg.c_str(), 01777), 0);
    ASSERT_EQ(unlink(monitor.c_str()), 0);
    writeFile(monitor, owner == 0 ? e2e::kMonitorOn : "name: taken\naddr: 6.6.6.6:1\nstatus: 1\n");
    giveTo(monitor, owner);

    auto r = start({"pelm"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    if (owner == 0) {
      EXPECT_EQ(r.out, e2e::kOk);
      EXPECT_EQ(calls(), pelmStarted());
      EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath("pelm"))), expected("pelm"));
    } else {
      EXPECT_EQ(r.out, reply(500, refused));
      EXPECT_EQ(calls(), "<no call>");
      EXPECT_EQ(readFile(settingsPath("pelm")), oldSettings("pelm"));
    }
    e2e::removeTree(e2e::kSystemctlLog);

    // corda's and velkin's files come first and are new. Root's monitor
    // file gives pelm's file its remote; then vistal's own file is refused,
    // its folder being open to others.
    r = init();
    if (owner == 0) {
      e2e::expectInitFailure(r, vistalCfg + ": writable by other users (mode 1777)");
      EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath("pelm"))), expected("pelm"));
    } else {
      e2e::expectInitFailure(r, refused);
      EXPECT_EQ(readFile(settingsPath("pelm")), oldSettings("pelm"));
    }
    EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath("velkin"))), expected("velkin"));
    EXPECT_EQ(readFile(settingsPath("stower")), oldSettings("stower"));
    EXPECT_EQ(readFile(settingsPath("pelm")).find("6.6.6.6"), std::string::npos);
    expectNoTemporaryFiles();
  }
}

}  // namespace
