// A power cut at every point of init replacing the five settings files, and
// of start pelm replacing pelm's: every state the disk may then hold, under
// the persistence model at the top of crash_states.h, laid down in the
// sandbox and judged. Each settings file must be whole, the old text with
// its old attributes or the new text with the attributes the tool gives it
// (a file that did not exist may be missing); init writes the files in
// order, so a later one is never new while an earlier one is not; from the
// moment the caller is told of success (init's exit status 0, start's 200
// reply written) every file is new. Then the command runs again, as after
// the reboot: it must succeed, leave no temporary file and, for start pelm,
// reply as it should.
//
// Runs that fail halfway (a folder refused or missing, a full disk) are
// explored alike: each file old or as the run replaced it, none claimed
// new, and the command, its fault mended, runs again and succeeds.
//
// The same explorer, on runs where strace turned one sync into a no-op or
// where the folder's sync was moved after the reply, must find broken
// states and name where the power cut makes them.
//
// scripts/crash-states prints the figures of each exploration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "crash_states.h"
#include "sandbox.h"
#include "test_skips.h"
#include "text_match.h"
#include "tool_run.h"
#include "traced_run.h"

namespace {

// LUMEO_CRASH_STATES_FIGURES=1: a table row per exploration; 2: also every
// crash point and state.
bool figuresWanted() {
  const char* value = std::getenv("LUMEO_CRASH_STATES_FIGURES");
  return value != nullptr && (std::string(value) == "1" || std::string(value) == "2");
}
bool listWanted() {
  const char* value = std::getenv("LUMEO_CRASH_STATES_FIGURES");
  return value != nullptr && std::string(value) == "2";
}

using crashstates::describe;
using crashstates::Node;
using crashstates::Tree;
using e2e::kRoot;

// The sandbox build's lock folder, which stands for a tmpfs.
const std::string kLockFolder = "lock";
const std::string kLog = kRoot + "-crash-states.strace";

std::string settings(const std::string& service) { return service + "/cfg/settings.yaml"; }

// The bytes as -xx prints them.
std::string hex(const std::string& bytes) {
  std::string text;
  for (const unsigned char c : bytes) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    text += escaped;
  }
  return text;
}

// An access ACL giving uid 1234 read, as setfacl -m u:1234:r stores it.
std::string aclReadFor1234() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, ~0u}, {0x02, 4, 1234}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  std::string value(4, '\0');
  value[0] = 2;  // the format's version
  for (const Entry& e : entries) {
    char bytes[8];
    std::memcpy(bytes, &e.tag, 2);
    std::memcpy(bytes + 2, &e.perm, 2);
    std::memcpy(bytes + 4, &e.id, 4);
    value.append(bytes, 8);
  }
  return value;
}

// An operator's settings file, with its owner, mode and attributes.
void placeOld(const std::string& service, uid_t uid, gid_t gid, mode_t mode, bool acl) {
  const std::string path = e2e::settingsPath(service);
  e2e::writeFile(path, e2e::oldSettings(service));
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << std::strerror(errno);
  const std::string note = "kept by " + service;
  ASSERT_EQ(setxattr(path.c_str(), "user.lumeo.test", note.data(), note.size(), 0), 0) << std::strerror(errno);
  if (acl) {
    const std::string value = aclReadFor1234();
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << std::strerror(errno);
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

struct Scenario {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> files;  // what the command replaces, in its order
  bool inOrder = false;            // ... one after the other, each synced
  void (*prepare)() = nullptr;
  // A run that fails: how (strace's inject=, or a fault prepare() leaves in
  // the tree), and what mends the fault before a run after the reboot.
  bool fails = false;
  std::string inject;
  void (*mend)() = nullptr;
};

const std::vector<std::string> kInitFiles = {settings("corda"), settings("velkin"), settings("pelm"),
                                             settings("vistal"), settings("stower")};

// Old files of every kind an operator leaves: another owner and an ACL,
// root's own at 0600, set-group-ID (dropped by the tool), none at all, and
// none but a temporary file an interrupted run left.
void placeOldFilesOfEveryKind() {
  placeOld("corda", 1234, 5678, 0640, true);
  placeOld("velkin", 0, 0, 0600, false);
  placeOld("pelm", 0, 4321, 02664, false);
  e2e::writeFile(e2e::settingsPath("stower") + ".tmp", "half a");
  e2e::writeFile(e2e::monitorPath(), e2e::kMonitorOn);
}

const Scenario kInit = {
    .name = "init",
    .args = {"init"},
    .input = e2e::kAnswers,
    .files = kInitFiles,
    .inOrder = true,
    .prepare = placeOldFilesOfEveryKind,
};

void placeOldPelm() {
  placeOld("pelm", 0, 4321, 0640, true);
  e2e::writeFile(e2e::monitorPath(), e2e::kMonitorOn);
}

const Scenario kStartPelm = {
    .name = "start pelm",
    .args = {"start", "pelm"},
    .files = {settings("pelm")},
    .prepare = placeOldPelm,
};

const Scenario kStartPelmFirstTime = {
    .name = "start pelm, no file yet",
    .args = {"start", "pelm"},
    .files = {settings("pelm")},
    .prepare = [] { e2e::writeFile(e2e::monitorPath(), e2e::kMonitorOn); },
};

// init over old files of every kind, failing halfway: at a fault that
// `prepare` leaves in the tree and `mend` mends before the run after the
// reboot, or at a call strace fails (`inject`).
Scenario failingInit(const char* name, void (*prepare)(), void (*mend)(), std::string inject = "") {
  Scenario scenario = kInit;
  scenario.name = name;
  scenario.prepare = prepare;
  scenario.fails = true;
  scenario.inject = std::move(inject);
  scenario.mend = mend;
  return scenario;
}

// velkin's folder open to every user, which init refuses after it has
// replaced corda's file.
const Scenario kInitVelkinFolderOpen = failingInit(
    "init, velkin's cfg folder writable by all",
    [] {
      placeOldFilesOfEveryKind();
      ASSERT_EQ(chmod((kRoot + "/velkin/cfg").c_str(), 0777), 0);
    },
    [] { ASSERT_EQ(chmod((kRoot + "/velkin/cfg").c_str(), 0755), 0); });

// stower's folder missing, found after four files are replaced.
const Scenario kInitStowerFolderMissing = failingInit(
    "init, stower's cfg folder missing",
    [] {
      placeOldFilesOfEveryKind();
      e2e::removeTree(kRoot + "/stower/cfg");
    },
    [] {
      e2e::makeDirs(kRoot + "/stower/cfg");
      ASSERT_EQ(chmod((kRoot + "/stower/cfg").c_str(), 0755), 0);
    });

// A full disk at the write of velkin's temporary file: init's writes are
// the two prompts, then each file's text.
const Scenario kInitFullDisk =
    failingInit("init, disk full at velkin's write", placeOldFilesOfEveryKind, nullptr, "write:error=ENOSPC:when=4");

const Scenario kStartPelmFullDisk = {
    .name = "start pelm, disk full at the write",
    .args = {"start", "pelm"},
    .files = {settings("pelm")},
    .prepare = placeOldPelm,
    .fails = true,
    .inject = "write:error=ENOSPC:when=1",
};

// One line of the stand-in's log, as start_test.cpp reads it.
std::string call(const std::string& args) { return args + " LANG=C TERM=dumb #LANG=1 #TERM=1\n"; }

struct Broken {
  std::size_t crashPoint = 0;
  std::string where;  // the change the power cut came right after
  std::string how;    // what of the unsynced changes the state keeps and loses
  std::string fault;
};

struct Exploration {
  std::size_t crashPoints = 0;
  std::size_t states = 0;    // summed over the crash points
  std::size_t distinct = 0;  // laid down and run on
  std::size_t holding = 0;
  std::vector<Broken> broken;
  std::vector<std::string> skipped;   // calls strace made no-ops
  std::vector<std::string> replaced;  // the files the run replaced
  std::string error;                  // the exploration could not be done
  double seconds = 0;
  // The moment the caller was told (init's exit, start's reply written)
  // as a crash point, what it was told, and the states judged from then
  // on against what a success claims.
  std::size_t toldAt = 0;
  std::string told;
  std::size_t statesAfterSuccess = 0;
};

// A change to the recording before it is explored: a sync strace made a
// no-op, or one moved after the reply, as builds that lack it or make it
// late would record.
struct Mutation {
  std::string inject;          // strace's inject=, e.g. "fsync:retval=0:when=2"
  std::string syncAfterReply;  // the folder whose fsync moves after the reply
};

class Explorer {
 public:
  Explorer(const Scenario& scenario, Mutation mutation = {}) : s_(scenario), mutation_(std::move(mutation)) {}

  Exploration run() {
    const auto started = std::chrono::steady_clock::now();
    record();
    if (result_.error.empty()) walk();
    result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result_;
  }

 private:
  void record() {
    s_.prepare();
    std::string error;
    initial_ = crashstates::snapshot(kRoot, kLockFolder, error);
    if (!error.empty()) return fail(error);
    if (s_.fails) {
      if ((error = referenceRun()); !error.empty()) return fail(error);
    }
    std::vector<std::string> options = crashstates::recordingOptions(kLog);
    for (const std::string& inject : {s_.inject, mutation_.inject}) {
      if (!inject.empty()) options.insert(options.end(), {"-e", "inject=" + inject});
    }
    // No SYSTEMCTL_LOG: the stand-in must change nothing in the root.
    const auto r = e2e::runTraced(options, s_.args, s_.input);
    const bool failed = s_.args[0] == "init" ? r.status == 1 : r.status == 0 && replyCode(r.out) == "500";
    const bool succeeded = r.status == 0 && (s_.args[0] == "init" || r.out == e2e::kOk);
    if (s_.fails ? !failed : !succeeded) {
      return fail("the recorded run ended with status " + std::to_string(r.status) + ", reply \"" + r.out +
                  "\": " + r.err);
    }
    if (!mutation_.syncAfterReply.empty()) {
      if ((error = moveSyncAfterReply(mutation_.syncAfterReply)); !error.empty()) return fail(error);
    }
    recording_ = crashstates::readLog(kLog, kRoot, kLockFolder, initial_);
    e2e::removeTree(kLog);
    if (!recording_.error.empty()) return fail("reading the recording: " + recording_.error);
    result_.skipped = recording_.skipped;
    if ((error = findTheTelling(r)); !error.empty()) return fail(error);
    final_ = crashstates::snapshot(kRoot, kLockFolder, error);
    if (!error.empty()) return fail(error);
    if (!s_.fails) expected_ = final_;
    for (const auto& file : s_.files) {
      if (!expected_.contains(file)) return fail(file + " missing after a run that succeeded");
      if (replacedByTheRun(file)) result_.replaced.push_back(file);
    }
    // The model must end where the real run did: proof that the log was
    // read whole and right.
    if ((error = crashstates::materialise(recording_.disks.back().current(), kRoot)); !error.empty())
      return fail(error);
    const Tree modelled = crashstates::snapshot(kRoot, kLockFolder, error);
    if (modelled != final_) return fail("the model's last state is not the disk's: " + difference(modelled, final_));
  }

  // What a run that succeeds leaves, for a run that fails to be judged
  // against once the fault is mended: the command run untraced on the
  // initial tree, mended; then the initial tree again.
  std::string referenceRun() {
    if (s_.mend != nullptr) s_.mend();
    const auto r = e2e::runTool({.args = s_.args, .input = s_.input});
    if (r.status != 0) return "the run on the mended tree ended with status " + std::to_string(r.status) + ": " + r.err;
    std::string error;
    expected_ = crashstates::snapshot(kRoot, kLockFolder, error);
    if (error.empty()) error = crashstates::materialise(initial_, kRoot);
    return error;
  }

  // The run left a file there other than the one that stood before.
  bool replacedByTheRun(const std::string& file) const {
    const auto made = final_.find(file), old = initial_.find(file);
    return made != final_.end() && (old == initial_.end() || !(made->second == old->second));
  }

  static std::string replyCode(const std::string& reply) {
    const std::string key = "\"code\": ";
    const auto at = reply.find(key);
    return at == std::string::npos ? "" : reply.substr(at + key.size(), 3);
  }

  // Where the caller learns the outcome, and whether it is a success that
  // speaks for every file the run replaced: init's exit status, start's
  // reply once written whole.
  std::string findTheTelling(const e2e::ToolResult& r) {
    std::string out;
    for (const auto& output : recording_.output) out += output.bytes;
    // Proof that the recording holds the reply the caller read.
    if (out != r.out) return "the recording's standard output is not the run's: \"" + out + "\"";
    if (s_.args[0] == "init") {
      if (recording_.exitAt == crashstates::Recording::kNever) return "no exit in the recording";
      result_.toldAt = recording_.exitAt;
      result_.told = "exit " + std::to_string(r.status);
      claimsSuccess_ = r.status == 0;
      claim_ = "init exited 0";
    } else {
      if (recording_.output.empty()) return "no reply in the recording";
      result_.toldAt = recording_.output.back().crashPoint;
      result_.told = "reply " + replyCode(r.out);
      claimsSuccess_ = r.out == e2e::kOk;
      claim_ = "the reply said OK";
    }
    return "";
  }

  // The log as a build would record it that syncs `folder` after the
  // reply instead of before: the call's line moved after the last write to
  // standard output.
  std::string moveSyncAfterReply(const std::string& folder) const {
    const std::string sync = "<" + hex(kRoot + "/" + folder) + ">) = 0";
    std::vector<std::string> lines = e2e::lines(e2e::readFile(kLog));
    const auto syncLine = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("fsync(") && line.ends_with(sync);
    });
    if (syncLine == lines.end()) return "no fsync of " + folder + " in the recording";
    const std::string moved = *syncLine;
    lines.erase(syncLine);
    const auto reply = std::find_if(lines.rbegin(), lines.rend(),
                                    [](const std::string& line) { return line.starts_with("write(1<"); });
    if (reply == lines.rend()) return "no reply in the recording";
    lines.insert(reply.base(), moved);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    e2e::writeFile(kLog, text);
    return "";
  }

  void walk() {
    const std::size_t last = recording_.ops.size();
    result_.crashPoints = last + 1;
    for (std::size_t k = 0; k <= last; ++k) {
      std::string error;
      const auto states = recording_.disks[k].crashStates(error);
      if (!error.empty()) return fail("crash point " + std::to_string(k) + ": " + error);
      const std::string where = k == 0 ? "before the first change" : "after " + recording_.ops[k - 1].text();
      // A power cut from here on may come after the caller was told.
      const bool afterSuccess = claimsSuccess_ && k >= result_.toldAt;
      if (listWanted()) {
        std::cout << "crash point " << k << ", " << where << ": " << states.size() << " states"
                  << (k == result_.toldAt ? ", the caller told (" + result_.told + ")" : "") << "\n";
      }
      for (const auto& state : states) {
        if (listWanted()) std::cout << "  " << (state.how.empty() ? "as synced" : state.how) << "\n";
        ++result_.states;
        const Seen& seen = layDown(state.tree);
        if (!result_.error.empty()) return;
        if (afterSuccess) ++result_.statesAfterSuccess;
        std::string fault = judge(seen.tree, afterSuccess);
        if (fault.empty()) fault = seen.rerunFault;
        if (fault.empty()) {
          ++result_.holding;
        } else {
          result_.broken.push_back({k, where, state.how, fault});
          if (listWanted()) std::cout << "    broken: " << fault << "\n";
        }
      }
    }
  }

  struct Seen {
    Tree tree;               // as laid down, read back
    std::string rerunFault;  // what the run after the reboot did wrong
  };

  // Each distinct state is laid down, read back and run on once.
  const Seen& layDown(const Tree& tree) {
    const std::string key = crashstates::keyOf(tree);
    if (auto found = seen_.find(key); found != seen_.end()) return found->second;
    Seen& seen = seen_[key];
    ++result_.distinct;
    std::string error = crashstates::materialise(tree, kRoot);
    if (error.empty()) seen.tree = crashstates::snapshot(kRoot, kLockFolder, error);
    if (!error.empty()) {
      fail(error);
      return seen;
    }
    seen.rerunFault = runAgain();
    return seen;
  }

  // What is wrong with the files themselves; empty when the state holds.
  std::string judge(const Tree& state, bool afterSuccess) const {
    std::string faults;
    std::string notNew;  // the first file of the run that is not new
    for (const auto& file : s_.files) {
      // A file the run did not replace (a failed run stopped before it)
      // may only be old.
      const bool replaced = replacedByTheRun(file);
      const Node made = replaced ? final_.at(file) : Node{};
      const auto old = initial_.find(file);
      const auto now = state.find(file);
      const bool isNew = replaced && now != state.end() && now->second == made;
      const bool isOld = old == initial_.end() ? now == state.end() : now != state.end() && now->second == old->second;
      if (!isNew && !isOld) {
        if (now == state.end()) {
          faults += file + ": gone, though it stood before the run; ";
        } else {
          const std::string& data = now->second.data;
          std::string text = replaced && data == made.data ? "the new text"
                             : old != initial_.end() && data == old->second.data
                                 ? "the old text"
                                 : "neither the old text nor the new (" + std::to_string(data.size()) + " bytes)";
          faults += file + ": " + text + " as " + describe(now->second) + "; ";
        }
      }
      if (isNew && !notNew.empty() && s_.inOrder) faults += file + ": new while " + notNew + " is not; ";
      if (!isNew && notNew.empty()) notNew = file;
      if (!isNew && afterSuccess) faults += file + ": not the new file although " + claim_ + "; ";
    }
    // What the run left as it was is as it was.
    for (const auto& [path, node] : initial_) {
      const auto after = final_.find(path);
      if (after == final_.end() || !(after->second == node)) continue;
      const auto now = state.find(path);
      if (now == state.end() || !(now->second == node)) faults += path + ": changed, though the run left it; ";
    }
    return faults;
  }

  // The command again after the reboot, on the state laid down, its fault
  // mended.
  std::string runAgain() const {
    if (s_.mend != nullptr) s_.mend();
    e2e::removeTree(e2e::kSystemctlLog);
    const auto r = e2e::runTool({.args = s_.args, .input = s_.input, .env = e2e::loggingEnvironment()});
    std::string faults;
    const std::string what = s_.args[0] + " after the reboot";
    if (s_.args[0] == "init") {
      if (r.status != 0) faults += what + ": status " + std::to_string(r.status) + ": " + r.err + "; ";
    } else {
      if (r.status != 0 || r.out != e2e::kOk || !r.err.empty()) {
        faults +=
            what + ": status " + std::to_string(r.status) + ", reply \"" + r.out + "\", error \"" + r.err + "\"; ";
      }
      const std::string calls = e2e::exists(e2e::kSystemctlLog) ? e2e::readFile(e2e::kSystemctlLog) : "<no call>";
      if (calls != call("enable pelm") + call("start pelm")) faults += what + ": systemctl calls \"" + calls + "\"; ";
    }
    std::string error;
    const Tree after = crashstates::snapshot(kRoot, kLockFolder, error);
    if (!error.empty()) return faults + error;
    for (const auto& [path, node] : after) {
      if (path.ends_with(".tmp")) faults += what + ": " + path + " left behind; ";
    }
    for (const auto& file : s_.files) {
      const Node& made = expected_.at(file);
      const auto now = after.find(file);
      if (now == after.end()) {
        faults += what + ": " + file + " missing; ";
      } else if (e2e::withFixedSeed(now->second.data) != e2e::withFixedSeed(made.data) ||
                 now->second.meta != made.meta) {
        faults += what + ": " + file + " is " + describe(now->second) + ", not the new file; ";
      }
    }
    return faults;
  }

  static std::string difference(const Tree& got, const Tree& want) {
    for (const auto& [path, node] : want) {
      const auto found = got.find(path);
      if (found == got.end()) return path + " missing";
      if (!(found->second == node)) return path + ": " + describe(found->second) + " against " + describe(node);
    }
    for (const auto& [path, node] : got) {
      if (!want.contains(path)) return path + " extra";
    }
    return "";
  }

  void fail(const std::string& error) {
    if (result_.error.empty()) result_.error = error;
  }

  const Scenario& s_;
  Mutation mutation_;
  bool claimsSuccess_ = false;
  std::string claim_;
  Exploration result_;
  Tree initial_;
  Tree final_;
  Tree expected_;  // what a run that succeeds leaves
  crashstates::Recording recording_;
  std::map<std::string, Seen> seen_;
};

// One table row per exploration, for scripts/crash-states.
void report(const std::string& name, const Exploration& e) {
  const std::string key = textmatch::replaceAll(name, "[^a-z0-9]+", "_");
  ::testing::Test::RecordProperty(key + "_crash_points", std::to_string(e.crashPoints));
  ::testing::Test::RecordProperty(key + "_states", std::to_string(e.states));
  ::testing::Test::RecordProperty(key + "_states_holding", std::to_string(e.holding));
  if (!figuresWanted()) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", e.seconds);
  std::cout << "| " << name << " | " << e.crashPoints << " | " << e.toldAt << ", " << e.told << " | "
            << e.statesAfterSuccess << " | " << e.states << " | " << e.distinct << " | " << e.holding << " | "
            << e.broken.size() << " | "
            << (e.broken.empty() ? std::string("none")
                                 : std::to_string(e.broken.front().crashPoint) + ", " + e.broken.front().where)
            << " | " << seconds << " |" << std::endl;
}

// Empty when the file system under the sandbox root keeps extended
// attributes and ACLs, which the old settings files carry.
std::string attributesUnkeptReason() {
  const std::string probe = kRoot + "/attribute-probe";
  e2e::writeFile(probe, "");
  const std::string acl = aclReadFor1234();
  std::string reason;
  if (setxattr(probe.c_str(), "user.lumeo.test", "x", 1, 0) != 0 ||
      setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    reason = "the file system under " + kRoot + " keeps no extended attributes or ACLs: " + std::strerror(errno);
  }
  e2e::removeTree(probe);
  return reason;
}

class CrashStates : public e2e::SandboxTest {
 protected:
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    // The old settings files belong to other users and carry a system ACL.
    SKIP_WHEN(testskips::rootMissing());
    SKIP_WHEN(e2e::straceUnusableReason());
    SKIP_WHEN(attributesUnkeptReason());
  }
  void TearDown() override { e2e::removeTree(kLog); }
};

// Every state explored holds, each broken one named with its crash point;
// and every replacement added states beyond the one at each crash point:
// proof that the unsynced changes were seen.
void expectEveryStateHolds(const Exploration& e) {
  for (const auto& b : e.broken) {
    ADD_FAILURE() << "crash point " << b.crashPoint << ", " << b.where << "\n  state: " << b.how
                  << "\n  fault: " << b.fault;
  }
  EXPECT_EQ(e.holding, e.states);
  EXPECT_GT(e.states, e.crashPoints);
}

TEST_F(CrashStates, EveryStateAfterAPowerCutHoldsAndTheCommandRunsAgain) {
  for (const Scenario* scenario : {&kInit, &kStartPelm, &kStartPelmFirstTime}) {
    SCOPED_TRACE(scenario->name);
    e2e::SandboxTest::SetUp();
    const Exploration e = Explorer(*scenario).run();
    report(scenario->name, e);
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.skipped, std::vector<std::string>{});
    expectEveryStateHolds(e);
  }
}

// A run that fails halfway, its fault made by the file system (a write
// refused for a full disk) or met in the tree (a folder the tool refuses,
// one missing): every state holds each file whole, old or new, none is
// claimed new, and once the fault is mended the command runs again and
// succeeds. The files replaced before the failure show where it came.
TEST_F(CrashStates, EveryStateOfAFailedRunIsWholeAndTheNextRunSucceeds) {
  struct Case {
    const Scenario* scenario;
    std::vector<std::string> skipped;   // the call strace failed
    std::vector<std::string> replaced;  // before the failure
  };
  const Case cases[] = {
      {&kInitVelkinFolderOpen, {}, {settings("corda")}},
      {&kInitStowerFolderMissing, {}, {settings("corda"), settings("velkin"), settings("pelm"), settings("vistal")}},
      {&kInitFullDisk, {"write " + settings("velkin") + ".tmp"}, {settings("corda")}},
      {&kStartPelmFullDisk, {"write " + settings("pelm") + ".tmp"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario->name);
    e2e::SandboxTest::SetUp();
    const Exploration e = Explorer(*c.scenario).run();
    report(c.scenario->name, e);
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.skipped, c.skipped);
    EXPECT_EQ(e.replaced, c.replaced);
    expectEveryStateHolds(e);
  }
}

// A sync turned into a no-op by strace, as a build without it would run, or
// moved after the reply, as a build that makes it late would record: the
// explorer must find broken states, the first of them at the crash point
// named.
TEST_F(CrashStates, AMissingOrLateSyncIsFoundAndItsCrashPointNamed) {
#if defined(__SANITIZE_ADDRESS__)
  // This checks the explorer, not the program; four traced runs of the
  // sanitizer build take minutes for nothing the plain build misses.
  GTEST_SKIP() << "the explorer's own check is left to the build without sanitizers";
#endif
  struct Case {
    const Scenario* scenario;
    Mutation mutation;
    std::string skipped;      // the call strace made a no-op
    std::string firstBroken;  // where the first broken state arises
    std::string firstFault;
  };
  const std::string velkinTemp = settings("velkin") + ".tmp", pelmTemp = settings("pelm") + ".tmp";
  const Case cases[] = {
      // Each file is written to its temporary file, synced, renamed over
      // the old one, its folder synced: the second sync of init is
      // velkin's temporary file, the fourth velkin's folder.
      {&kInit,
       {.inject = "fsync:retval=0:when=3"},
       "fsync " + velkinTemp,
       "after rename " + velkinTemp + " " + settings("velkin"),
       settings("velkin") + ": neither the old text nor the new (0 bytes) as file 0600 0:0, 0 bytes; "},
      {&kInit,
       {.inject = "fsync:retval=0:when=4"},
       "fsync velkin/cfg",
       "after rename " + pelmTemp + " " + settings("pelm"),
       settings("pelm") + ": new while " + settings("velkin") + " is not; "},
      {&kStartPelm,
       {.inject = "fsync:retval=0:when=1"},
       "fsync " + pelmTemp,
       "after rename " + pelmTemp + " " + settings("pelm"),
       settings("pelm") + ": neither the old text nor the new (0 bytes) as file 0600 0:0, 0 bytes; "},
      {&kStartPelm,
       {.inject = "fsync:retval=0:when=2"},
       "fsync pelm/cfg",
       "after rename " + pelmTemp + " " + settings("pelm"),
       settings("pelm") + ": not the new file although the reply said OK; "},
      // A run that fails keeps what it replaced before the failure whole:
      // without corda's sync, init refused at velkin's folder leaves it
      // empty.
      {&kInitVelkinFolderOpen,
       {.inject = "fsync:retval=0:when=1"},
       "fsync " + settings("corda") + ".tmp",
       "after rename " + settings("corda") + ".tmp " + settings("corda"),
       settings("corda") + ": neither the old text nor the new (0 bytes) as file 0600 0:0, 0 bytes; "},
      // The folder synced, but after the reply: a power cut between the two
      // loses the rename the caller was told of.
      {&kStartPelm,
       {.syncAfterReply = "pelm/cfg"},
       "",
       "after rename " + pelmTemp + " " + settings("pelm"),
       settings("pelm") + ": not the new file although the reply said OK; "},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.scenario->name) +
        (c.skipped.empty() ? ", " + c.mutation.syncAfterReply + " synced after the reply" : " without " + c.skipped);
    SCOPED_TRACE(name);
    e2e::SandboxTest::SetUp();
    const Exploration e = Explorer(*c.scenario, c.mutation).run();
    report(name, e);
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(e.skipped, c.skipped.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.skipped});
    ASSERT_FALSE(e.broken.empty());
    const Broken& first = e.broken.front();
    EXPECT_EQ(first.where, c.firstBroken)
        << "crash point " << first.crashPoint << ", state: " << first.how << "\n  fault: " << first.fault;
    EXPECT_EQ(first.fault, c.firstFault) << first.how;
  }
}

// ---- the log reader, on hand-written lines of strace -yy -xx ----

std::string str(const std::string& bytes) { return "\"" + hex(bytes) + "\""; }
// A descriptor with the path -yy adds; AT_FDCWD carries the working directory's.
std::string fd(const std::string& number, const std::string& path) { return number + "<" + hex(path) + ">"; }

const std::string kFile = "/r/pelm/cfg/settings.yaml";

// pelm's folder and settings file under the root /r.
Tree smallTree() {
  const crashstates::Meta folder{0, 0, 0755, {}}, file{0, 0, 0644, {}};
  return {{"pelm", {true, "", folder}},
          {"pelm/cfg", {true, "", folder}},
          {"pelm/cfg/settings.yaml", {false, "old\n", file}}};
}

// The log read as a run under /r from the working directory /w.
crashstates::Recording readLines(const std::vector<std::string>& lines) {
  char path[] = "/tmp/lumeo-crash-log-XXXXXX";
  const int descriptor = mkstemp(path);
  EXPECT_GE(descriptor, 0) << std::strerror(errno);
  close(descriptor);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  e2e::writeFile(path, text);
  auto recording = crashstates::readLog(path, "/r", "lock", smallTree(), "/w");
  unlink(path);
  return recording;
}

std::vector<std::string> opTexts(const crashstates::Recording& recording) {
  std::vector<std::string> texts;
  for (const auto& op : recording.ops) texts.push_back(op.text());
  return texts;
}

// A call the model does not cover is refused by name wherever it reaches
// the root from: an absolute name, a descriptor under it, the root's own
// descriptor or the working directory with a relative name.
TEST(CrashStateLog, ACallTheModelDoesNotCoverIsRefusedByName) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"linkat(" + fd("AT_FDCWD", "/w") + ", " + str(kFile) + ", " + fd("3", "/r/pelm/cfg") + ", " + str("copy") +
           ", 0) = 0",
       "linkat: not modelled, and it reaches pelm/cfg/settings.yaml"},
      {"linkat(" + fd("3", "/r") + ", " + str("pelm/cfg/settings.yaml") + ", " + fd("3", "/r") + ", " +
           str("pelm/cfg/copy") + ", 0) = 0",
       "linkat: not modelled, and it reaches pelm/cfg/settings.yaml"},
      {"linkat(" + fd("AT_FDCWD", "/") + ", " + str("r/pelm/cfg/settings.yaml") + ", " + fd("AT_FDCWD", "/") + ", " +
           str("r/pelm/cfg/copy") + ", 0) = 0",
       "linkat: not modelled, and it reaches pelm/cfg/settings.yaml"},
      {"symlinkat(" + str("settings.yaml") + ", " + fd("3", "/r/pelm/cfg") + ", " + str("link") + ") = 0",
       "symlinkat: not modelled, and it reaches pelm/cfg/link"},
      {"utimensat(" + fd("3", "/r") + ", " + str("pelm/cfg/settings.yaml") + ", NULL, 0) = 0",
       "utimensat: not modelled, and it reaches pelm/cfg/settings.yaml"},
      {"fallocate(" + fd("4", kFile) + ", 0, 0, 8192) = 0",
       "fallocate: not modelled, and it reaches pelm/cfg/settings.yaml"},
      {"ioctl(" + fd("4", kFile) + ", FS_IOC_SETFLAGS, [FS_IMMUTABLE_FL]) = 0",
       "ioctl: not modelled, and it reaches pelm/cfg/settings.yaml"},
      {"syscall_0x1c3(" + fd("3", "/r/pelm/cfg") + ", 0) = 0", "syscall_0x1c3: not modelled, and it reaches pelm/cfg"},
      {"sync() = 0", "sync: not modelled, and it reaches the root"},
      // What a ring does is not in the log at all, so it may reach anything.
      {"io_uring_enter(7<anon_inode:[io_uring]>, 1, 0, 0, NULL, 8) = 1",
       "io_uring_enter: not modelled: its operations are not in the log"},
      {"mmap(NULL, 4096, PROT_READ|PROT_WRITE, MAP_SHARED, " + fd("4", kFile) + ", 0) = 0x7f0000000000",
       "mmap: a shared mapping is not modelled: pelm/cfg/settings.yaml"},
      {"fchmod(" + fd("3", "/r") + ", 0777) = 0", "fchmod: changes the root folder itself, which is not modelled"},
      {"fcntl(" + fd("4", kFile) + ", F_SETFL, O_WRONLY|O_APPEND) = 0",
       "fcntl: appending is not modelled: pelm/cfg/settings.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto recording = readLines({c.line});
    EXPECT_EQ(recording.error, c.error);
    EXPECT_EQ(opTexts(recording), std::vector<std::string>{});
  }
}

// Changes made by name, through a folder's descriptor, AT_FDCWD or the
// working directory, reach the model as the same changes made through a
// file's descriptor; calls that only read, or name nothing under the root,
// change nothing.
TEST(CrashStateLog, ChangesByNameFromAnyFolderAreModelledAndReadsIgnored) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> ops;
  };
  const std::string file = "pelm/cfg/settings.yaml";
  const Case cases[] = {
      {"the root's descriptor",
       {"fchmodat(" + fd("3", "/r") + ", " + str(file) + ", 0600) = 0"},
       {"chmod " + file + " 0600"}},
      {"AT_FDCWD in a folder under the root",
       {"fchmodat(" + fd("AT_FDCWD", "/r/pelm") + ", " + str("cfg/settings.yaml") + ", 0600) = 0"},
       {"chmod " + file + " 0600"}},
      {"the working directory, changed",
       {"chdir(" + str("/r/pelm") + ") = 0", "chmod(" + str("cfg/settings.yaml") + ", 0600) = 0",
        "chown(" + str("cfg/settings.yaml") + ", 1234, 5678) = 0"},
       {"chmod " + file + " 0600", "chown " + file + " 1234:5678"}},
      {"a folder's own descriptor with an empty name",
       {"fchownat(" + fd("3", "/r/pelm/cfg") + ", " + str("") + ", 1234, 5678, AT_EMPTY_PATH) = 0"},
       {"chown pelm/cfg 1234:5678"}},
      {"an absolute name",
       {"setxattr(" + str(kFile) + ", " + str("user.note") + ", " + str("x") + ", 1, 0) = 0"},
       {"set attribute user.note of " + file}},
      {"a name through ..",
       {"unlinkat(" + fd("AT_FDCWD", "/r") + ", " + str("pelm/cfg/../cfg/settings.yaml") + ", 0) = 0"},
       {"unlink " + file}},
      {"a vector written to a new file",
       {"openat(" + fd("3", "/r") + ", " + str("pelm/cfg/new") +
            ", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0640) = " + fd("4", "/r/pelm/cfg/new"),
        "writev(" + fd("4", "/r/pelm/cfg/new") + ", [{iov_base=" + str("ab") + ", iov_len=2}, {iov_base=" + str("cd") +
            ", iov_len=2}], 2) = 4",
        "fsync(" + fd("3", "/r") + ") = 0"},
       {"create pelm/cfg/new 0640", "write pelm/cfg/new 4 bytes at 0", "fsync ."}},
      {"reads, and calls that name nothing under the root",
       {"newfstatat(" + fd("3", "/r") + ", " + str(file) + ", {st_mode=S_IFREG|0644, st_size=4, ...}, 0) = 0",
        "read(" + fd("4", kFile) + ", " + str("old\n") + ", 4096) = 4",
        "flistxattr(" + fd("4", kFile) + ", NULL, 0) = 0",
        "poll([{fd=5<pipe:[14517]>, events=POLLIN}, {fd=6<pid:8314>, events=POLLIN}], 2, -1) = 1 ([{fd=5, "
        "revents=POLLIN}])",
        "wait4(8314, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 8314",
        "getpeername(7<UNIX-STREAM:[1->2]>, NULL, NULL) = 0", "write(2<pipe:[14518]>, " + str("chatter") + ", 7) = 7",
        "mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, " + fd("4", kFile) + ", 0) = 0x7f0000000000"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recording = readLines(c.lines);
    EXPECT_EQ(recording.error, "");
    EXPECT_EQ(opTexts(recording), c.ops);
  }
}

// The moments the caller learns the outcome sit between the changes they
// follow: a reply written after the rename and before the folder's sync
// is at crash point 1, and the exit after that sync at crash point 2.
TEST(CrashStateLog, TheReplyAndTheExitKeepTheCrashPointTheyHappenAt) {
  const auto recording = readLines({
      "renameat(" + fd("3", "/r/pelm/cfg") + ", " + str("settings.yaml") + ", " + fd("3", "/r/pelm/cfg") + ", " +
          str("old.yaml") + ") = 0",
      "write(1<pipe:[7]>, " + str("{\"code\": 200") + ", 14) = 5",
      "write(1<pipe:[7]>, " + str("\"code\": 200") + ", 9) = 9",
      "fsync(" + fd("3", "/r/pelm/cfg") + ") = 0",
      "exit_group(0) = ?",
  });
  ASSERT_EQ(recording.error, "");
  EXPECT_EQ(opTexts(recording),
            (std::vector<std::string>{"rename pelm/cfg/settings.yaml pelm/cfg/old.yaml", "fsync pelm/cfg"}));
  ASSERT_EQ(recording.output.size(), 2u);
  EXPECT_EQ(recording.output[0].crashPoint, 1u);
  // Only what the call wrote: the count it returned, not the buffer's size.
  EXPECT_EQ(recording.output[0].bytes, "{\"cod");
  EXPECT_EQ(recording.output[1].crashPoint, 1u);
  EXPECT_EQ(recording.exitAt, 2u);
}

}  // namespace
