// Every system call of a settings file's replacement made to fail in turn,
// with strace, for each file init writes and for pelm's file as start
// rewrites it. A failure before the rename must leave the old file byte for
// byte; one after it (the directory sync) leaves the whole new text. Either
// way no temporary file of the run remains (a leftover it could not remove
// stays as it was) and the failure is reported exactly once.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "test_skips.h"
#include "tool_run.h"
#include "traced_run.h"

namespace {

using e2e::exists;
using e2e::kServices;
using e2e::oldSettings;
using e2e::readFile;
using e2e::settingsPath;
using e2e::writeFile;

using e2e::kConfirm;
using e2e::kIdentPrompt;

// What strace's -P is pointed at: the injection hits only calls on it, by
// its path or through a descriptor open on it. Folders are reached one
// step at a time, each opened relative to the one before: Root is the
// sandbox root (the lock's folder and every service's folder are opened in
// it), Service the service's own folder (its cfg folder is opened in it).
enum class Target { Temp, Directory, Settings, Service, Root, LockDirectory, Lock };

// One step of the replacement, as strace is told to fail it for the
// settings file of one service.
struct Step {
  std::string what;
  std::string syscalls;  // the kinds to trace and fail
  std::string error;     // the errno injected
  Target target = Target::Temp;
  // Which of the traced calls fails (strace's when=); 0: all. The lock is
  // every writer's: there it counts the calls of the writer under test,
  // `sharedCalls` of them per writer. A run reaches the lock's folder and
  // opens the lock once (`oncePerRun`), for the first file it replaces.
  int nth = 0;
  int sharedCalls = 1;
  bool oncePerRun = false;
  bool leftoverTemp = false;  // a temporary file from an earlier run is in place
  bool leftoverKept = false;  // ... and is still there after the failure
  bool afterRename = false;   // the new text is in place once this step fails
  std::string (*message)(const std::string& path, const std::string& temp, const std::string& dir);
};

const std::string kLockDirectory = e2e::kRoot + "/lock";
const std::string kLock = kLockDirectory + "/lock";
// An extended attribute every old settings file carries, so it is copied.
const std::string kAttribute = "user.lumeo.test";

// In the order the replacement takes them; the owner, attribute and mode
// steps need an old settings file, which every case has.
const Step kSteps[] = {
    {.what = "make the lock's directory",
     .syscalls = "mkdir,mkdirat",
     .error = "EACCES",
     .target = Target::Root,
     .nth = 1,
     .oncePerRun = true,
     .message = [](auto&, auto&, auto&) { return "mkdir " + kLockDirectory + ": Permission denied"; }},
    {.what = "open the lock's directory",
     .syscalls = "open,openat",
     .error = "EMFILE",
     .target = Target::Root,
     .oncePerRun = true,
     .message = [](auto&, auto&, auto&) { return "open " + kLockDirectory + ": Too many open files"; }},
    {.what = "open the lock",
     .syscalls = "open,openat",
     .error = "EACCES",
     .target = Target::LockDirectory,
     .nth = 1,
     .oncePerRun = true,
     .message = [](auto&, auto&, auto&) { return "open " + kLock + ": Permission denied"; }},
    {.what = "take the lock",
     .syscalls = "flock",
     .error = "ENOLCK",
     .target = Target::Lock,
     .nth = 1,
     .sharedCalls = 2,  // taken, then let go
     .message = [](auto&, auto&, auto&) { return "flock " + kLock + ": No locks available"; }},
    {.what = "open the service's folder on the way",
     .syscalls = "open,openat",
     .error = "EACCES",
     .target = Target::Root,
     .message = [](auto&, auto&, auto& dir) { return "open " + dir + ": Permission denied"; }},
    {.what = "look at the service's folder on the way",
     .syscalls = "fstat,newfstatat,statx",
     .error = "EIO",
     .target = Target::Service,
     .nth = 1,
     .message = [](auto&, auto&, auto& dir) { return "stat " + dir + ": Input/output error"; }},
    {.what = "open the cfg folder on the way",
     .syscalls = "open,openat",
     .error = "ENOENT",
     .target = Target::Service,
     .nth = 1,
     .message = [](auto&, auto&, auto& dir) { return "open " + dir + ": No such file or directory"; }},
    {.what = "open the directory",
     .syscalls = "open,openat",
     .error = "EMFILE",
     .target = Target::Directory,
     .nth = 1,
     .message = [](auto&, auto&, auto& dir) { return "open " + dir + ": Too many open files"; }},
    {.what = "look at the directory's owner",
     .syscalls = "fstat,newfstatat,statx",
     .error = "EIO",
     .target = Target::Directory,
     .nth = 1,
     .message = [](auto&, auto&, auto& dir) { return "stat " + dir + ": Input/output error"; }},
    {.what = "look at the old file's owner and mode",
     .syscalls = "fstat,newfstatat,statx",
     .error = "EACCES",
     .target = Target::Directory,
     .nth = 2,
     .message = [](auto& path, auto&, auto&) { return "stat " + path + ": Permission denied"; }},
    {.what = "open the old file for its attributes",
     .syscalls = "open,openat",
     .error = "EACCES",
     .target = Target::Directory,
     .nth = 2,
     .message = [](auto& path, auto&, auto&) { return "open " + path + ": Permission denied"; }},
    {.what = "create the temporary file",
     .syscalls = "open,openat",
     .error = "EACCES",
     .target = Target::Directory,
     .nth = 3,
     .message = [](auto&, auto& temp, auto&) { return "open " + temp + ": Permission denied"; }},
    {.what = "remove a leftover temporary file",
     .syscalls = "unlink,unlinkat",
     .error = "EPERM",
     .target = Target::Directory,
     .leftoverTemp = true,
     .leftoverKept = true,
     .message = [](auto&, auto& temp, auto&) { return "unlink " + temp + ": Operation not permitted"; }},
    {.what = "create the temporary file in place of the removed leftover",
     .syscalls = "open,openat",
     .error = "EACCES",
     .target = Target::Directory,
     .nth = 4,
     .leftoverTemp = true,
     .message = [](auto&, auto& temp, auto&) { return "open " + temp + ": Permission denied"; }},
    {.what = "give it the old file's owner",
     .syscalls = "fchown",
     .error = "EPERM",
     .message = [](auto&, auto& temp, auto&) { return "chown " + temp + ": Operation not permitted"; }},
    {.what = "list the old file's attributes",
     .syscalls = "flistxattr",
     .error = "EIO",
     .target = Target::Settings,
     .message = [](auto& path, auto&, auto&) { return "list attributes of " + path + ": Input/output error"; }},
    {.what = "give it the old file's attributes",
     .syscalls = "fsetxattr",
     .error = "EIO",
     .message = [](auto&, auto& temp,
                   auto&) { return "copy attribute " + kAttribute + " to " + temp + ": Input/output error"; }},
    {.what = "give it the old file's mode",
     .syscalls = "fchmod",
     .error = "EPERM",
     .message = [](auto&, auto& temp, auto&) { return "chmod " + temp + ": Operation not permitted"; }},
    {.what = "write",
     .syscalls = "write",
     .error = "ENOSPC",
     .message = [](auto&, auto& temp, auto&) { return "write " + temp + ": No space left on device"; }},
    {.what = "fsync",
     .syscalls = "fsync",
     .error = "EIO",
     .message = [](auto&, auto& temp, auto&) { return "fsync " + temp + ": Input/output error"; }},
    {.what = "close",
     .syscalls = "close",
     .error = "EIO",
     .message = [](auto&, auto& temp, auto&) { return "close " + temp + ": Input/output error"; }},
    {.what = "rename",
     .syscalls = "rename,renameat,renameat2",
     .error = "EXDEV",
     .target = Target::Directory,
     .message = [](auto& path, auto& temp,
                   auto&) { return "rename " + temp + " " + path + ": Invalid cross-device link"; }},
    {.what = "fsync the directory",
     .syscalls = "fsync",
     .error = "EIO",
     .target = Target::Directory,
     .afterRename = true,
     .message = [](auto&, auto&, auto& dir) { return "fsync " + dir + ": Input/output error"; }},
};

const std::string kLeftover = "half a file from an earlier run";

std::string cfgDirectory(const std::string& service) { return e2e::kRoot + "/" + service + "/cfg"; }

// The folders one run opens in the sandbox root, in order: each once,
// however many files the run replaces. init reaches the lock's folder
// first, then each service's folder as its writer needs it (vistal's
// already for pelm's, to read the monitor file); start pelm reads the
// monitor file before it takes the lock.
const std::vector<std::string> kInitRootOpens = {"lock", "corda", "velkin", "vistal", "pelm", "stower"};
const std::vector<std::string> kStartPelmRootOpens = {"vistal", "lock", "pelm"};

// strace options that fail `step` for `service`'s file and nothing else,
// or nothing when that writer never makes the call, the run having made it
// once already for an earlier file: -P limits both tracing and injection
// to calls on that one path. The service's file is the `writer`-th the run
// replaces (from 0); `init` tells init's run from start pelm's.
std::optional<std::vector<std::string>> injection(const Step& step, const std::string& service, int writer,
                                                  bool init = true) {
  std::string target;
  int nth = step.nth;
  switch (step.target) {
    case Target::Directory: target = cfgDirectory(service); break;
    case Target::Settings: target = settingsPath(service); break;
    case Target::Temp: target = settingsPath(service) + ".tmp"; break;
    case Target::Service: target = e2e::kRoot + "/" + service; break;
    case Target::Root: target = e2e::kRoot; break;
    case Target::LockDirectory: target = kLockDirectory; break;
    case Target::Lock: target = kLock; break;
  }
  if (step.oncePerRun && writer != 0) return std::nullopt;
  if (step.target == Target::Lock) nth += writer * step.sharedCalls;
  const bool opens = step.syscalls.find("open") != std::string::npos;
  if (step.target == Target::Root && opens) {
    const auto& order = init ? kInitRootOpens : kStartPelmRootOpens;
    const std::string folder = step.oncePerRun ? "lock" : service;
    nth = static_cast<int>(std::find(order.begin(), order.end(), folder) - order.begin()) + 1;
  }
  // init's pelm writer walks vistal's folders to read the monitor file, and
  // opens the file in its cfg folder: vistal's writer then finds both
  // folders reached and looked at, and counts its opens in the cfg folder
  // from the second.
  if (init && service == "vistal") {
    const bool stats = step.syscalls.find("stat") != std::string::npos;
    if (step.target == Target::Root || step.target == Target::Service) return std::nullopt;
    if (step.target == Target::Directory && stats && nth == 1) return std::nullopt;
    if (step.target == Target::Directory && opens && nth != 0) nth += 1;
  }
  std::string inject = "inject=" + step.syscalls + ":error=" + step.error;
  if (nth != 0) inject += ":when=" + std::to_string(nth);
  return std::vector<std::string>{"-P", target, "-e", "trace=" + step.syscalls, "-e", inject};
}

std::string expectedMessage(const Step& step, const std::string& service) {
  const std::string path = settingsPath(service);
  return step.message(path, path + ".tmp", cfgDirectory(service));
}

class ReplacementFaults : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    SKIP_WHEN(e2e::straceUnusableReason());
    newSettings_ = e2e::completeInitSettings();
  }

  // Old settings everywhere, pelm switched on, and the step's precondition.
  void prepare(const Step& step, const std::string& service) {
    e2e::writeOldSettings();
    for (const auto& each : kServices) {
      const std::string path = settingsPath(each);
      ASSERT_EQ(setxattr(path.c_str(), kAttribute.c_str(), each.data(), each.size(), 0), 0) << std::strerror(errno);
    }
    if (step.leftoverTemp) writeFile(settingsPath(service) + ".tmp", kLeftover);
  }

  void expectNew(std::size_t index) {
    EXPECT_EQ(e2e::withFixedSeed(readFile(settingsPath(kServices[index]))), newSettings_[index])
        << kServices[index] << " should hold its complete new text";
  }

  void expectOld(std::size_t index) {
    EXPECT_EQ(readFile(settingsPath(kServices[index])), oldSettings(kServices[index]))
        << kServices[index] << " should hold its old text";
  }

  // None, or only the leftover the step could not remove, as it was.
  void expectTemporaryFiles(const Step& step, const std::string& failing) {
    for (const auto& service : kServices) {
      const std::string temp = settingsPath(service) + ".tmp";
      if (service == failing && step.leftoverKept) {
        EXPECT_EQ(readFile(temp), kLeftover) << service;
      } else {
        EXPECT_FALSE(exists(temp)) << service;
      }
    }
  }

  std::array<std::string, 5> newSettings_;
};

// init stops at the first failure: the files before the failing one are
// new, the files after it were never touched.
TEST_F(ReplacementFaults, InitReportsEveryFailingStepOfEveryFile) {
  for (std::size_t failing = 0; failing < kServices.size(); ++failing) {
    const std::string& service = kServices[failing];
    for (const Step& step : kSteps) {
      SCOPED_TRACE(service + ": " + step.what + " fails with " + step.error);
      const auto options = injection(step, service, static_cast<int>(failing));
      if (!options) continue;
      prepare(step, service);
      const auto r = e2e::runTraced(*options, {"init"}, e2e::kAnswers);

      // Both answers are read before the first file is touched.
      EXPECT_EQ(r.out, kConfirm + kIdentPrompt);
      // A log item opened by the message, then the front end's error line.
      e2e::expectInitFailure(r, expectedMessage(step, service));

      for (std::size_t i = 0; i < kServices.size(); ++i) {
        if (i < failing || (i == failing && step.afterRename)) {
          expectNew(i);
        } else {
          expectOld(i);
        }
      }
      expectTemporaryFiles(step, service);
    }
  }
}

// start replies to the failure once, on standard output, and never asks
// the service manager to enable a unit whose settings are in doubt.
TEST_F(ReplacementFaults, StartPelmRepliesEveryFailingStepWith500) {
  const std::string& log = e2e::kSystemctlLog;
  constexpr std::size_t kPelm = 2;
  ASSERT_EQ(kServices[kPelm], "pelm");
  const auto env = e2e::loggingEnvironment();

  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what + " fails with " + step.error);
    prepare(step, "pelm");
    e2e::removeTree(log);
    // -f: the service manager, had it been called, would be traced too.
    auto options = injection(step, "pelm", 0, false).value();
    options.insert(options.begin(), "-f");
    const auto r = e2e::runTraced(options, {"start", "pelm"}, "", env);

    EXPECT_EQ(r.out, e2e::reply(500, expectedMessage(step, "pelm")));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(log)) << readFile(log);
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      if (i == kPelm && step.afterRename) {
        expectNew(i);
      } else {
        expectOld(i);
      }
    }
    expectTemporaryFiles(step, "pelm");
  }
}

}  // namespace
