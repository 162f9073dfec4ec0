#include "safe_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_kind.h"
#include "run_folders.h"

namespace lumeo {
namespace {

// The owners' rule: what root owns may lead anywhere; what an account owns
// may lead only to what the same account owns.
bool unsafeStep(const struct stat& from, const struct stat& to) { return from.st_uid != 0 && from.st_uid != to.st_uid; }

Error unsafeStepError(const std::string& path, std::string_view from, const struct stat& fromSt, std::string_view to,
                      const struct stat& toSt) {
  return Error(fmt::format("open {}: unsafe step from {} (owned by uid {}) to {} (owned by uid {})", path, from,
                           fromSt.st_uid, to, toSt.st_uid));
}

Error onTheWay(const std::string& path, const Error& error) { return Error("open " + path + ": " + error.message()); }

bool othersMayWrite(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

// One folder on the way, with the path it was reached by: always the
// folder's own path from the start, free of links and "..", since links
// are never steps of their own and ".." goes back along the chain.
struct Step {
  int fd = -1;  // held by the walk, or kept by the run
  struct stat st {};
  std::string walked;
};

std::string joined(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

void pushComponents(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> components;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") components.emplace_back(component);
    pos = end + 1;
  }
  todo.insert(todo.begin(), components.begin(), components.end());
}

// The target of the link open as `link` (an O_PATH descriptor of the link
// itself), read whole.
Error linkTarget(int link, const std::string& path, std::string& target) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t got = ::readlinkat(link, "", buffer.data(), buffer.size());
  if (got < 0) return trel::errnoError("open " + path, errno);
  // A target longer than PATH_MAX could not be followed by the kernel either.
  if (static_cast<std::size_t>(got) >= buffer.size()) return trel::errnoError("open " + path, ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(got));
  target = std::move(buffer);
  return {};
}

// Who a walk trusts: by the owners' rule and who may write each folder
// (walkToFolder), or only what root and one account alone may change
// (walkOnlyRootMayChange), where what is reached may be any kind of file.
struct Trust {
  bool onlyRoot = false;
  uid_t self = 0;
};

// One walk. The descriptors it opens are its own, or, in a command's run,
// on an absolute walk by the owners' rule, the run's: a folder's walked
// path then names it for every later walk of the run, which goes on from
// there without opening or checking it again.
class Walk {
 public:
  Walk(const std::string& path, int& cause, Trust trust = {})
      : path_(path),
        failed_(cause),
        absolute_(!path.empty() && path.front() == '/'),
        trust_(trust),
        run_(absolute_ && !trust.onlyRoot ? RunFolders::current() : nullptr) {
    failed_ = 0;
  }

  Error to(Step& reached) {
    // The folders from the start down to the current one: ".." goes back up
    // this chain, which is where the walk really came from.
    std::vector<Step> chain(1);
    if (Error error = start(chain.front())) return error;
    std::deque<std::string> todo;
    pushComponents(todo, path_);
    int links = 0;

    while (!todo.empty()) {
      const std::string name = std::move(todo.front());
      todo.pop_front();
      const Step& here = chain.back();

      if (name == "..") {
        if (chain.size() == 1) continue;  // ".." of the start is the start
        const Step& parent = chain[chain.size() - 2];
        if (!trust_.onlyRoot && unsafeStep(here.st, parent.st)) {
          return unsafeStepError(path_, here.walked, here.st, parent.walked, parent.st);
        }
        chain.pop_back();
        continue;
      }

      Step next;
      if (Error error = enter(here, name, next)) return error;

      if (S_ISLNK(next.st.st_mode)) {
        if (++links > kFolderMaxLinks) return failure(ELOOP);
        std::string target;
        if (Error error = linkTarget(next.fd, path_, target)) return error;
        if (target.empty()) return failure(ENOENT);
        if (target.front() == '/') {
          Step root;
          if (Error error = start(root)) return error;
          if (!trust_.onlyRoot && unsafeStep(next.st, root.st)) {
            return unsafeStepError(path_, next.walked, next.st, root.walked, root.st);
          }
          chain.clear();
          chain.push_back(std::move(root));
        } else if (!trust_.onlyRoot && unsafeStep(next.st, here.st)) {
          return unsafeStepError(path_, next.walked, next.st, here.walked, here.st);
        }
        pushComponents(todo, target);
        continue;
      }
      if (!S_ISDIR(next.st.st_mode)) {
        if (!trust_.onlyRoot || !todo.empty()) return failure(ENOTDIR);
        reached = std::move(next);
        return {};
      }
      chain.push_back(std::move(next));
    }
    reached = std::move(chain.back());
    return {};
  }

  // The descriptor of the folder reached, for the caller to keep: the
  // walk's own, or a new one where the run keeps it.
  UniqueFd take(const Step& reached) {
    for (UniqueFd& fd : opened_) {
      if (fd.get() == reached.fd) return std::move(fd);
    }
    return UniqueFd(::fcntl(reached.fd, F_DUPFD_CLOEXEC, 0));
  }

 private:
  Error failure(int errnum) {
    failed_ = errnum;
    return trel::errnoError("open " + path_, errnum);
  }

  // "/" for an absolute path, the working directory for a relative one.
  Error start(Step& step) {
    step.walked = absolute_ ? "/" : ".";
    if (reuse(step)) return {};
    UniqueFd fd(::open(step.walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return trel::errnoError("open " + path_, errno);
    if (::fstat(fd.get(), &step.st) != 0) return trel::errnoError("stat " + path_, errno);
    if (trust_.onlyRoot) {
      if (Error error = othersMayChange(step.walked, step.st, trust_.self)) return error;
    }
    hold(std::move(fd), step);
    return {};
  }

  // The step from the folder `here` to what stands at `name` in it, a link
  // not followed.
  Error enter(const Step& here, const std::string& name, Step& next) {
    next.walked = joined(here.walked, name);
    if (reuse(next)) return {};
    // Whatever stands there, anyone may have put it there: looked at first.
    // (Under the stricter rule `here` has passed othersMayChange already.)
    if (!trust_.onlyRoot) {
      if (Error error = othersMayRename(here.walked, here.st)) return onTheWay(path_, error);
    }
    UniqueFd fd(::openat(here.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failure(errno);
    if (::fstat(fd.get(), &next.st) != 0) return trel::errnoError("stat " + path_, errno);
    if (trust_.onlyRoot) {
      if (Error error = othersMayChange(next.walked, next.st, trust_.self)) return error;
    } else {
      if (unsafeStep(here.st, next.st)) return unsafeStepError(path_, here.walked, here.st, next.walked, next.st);
      if (Error error = plantedEntry(here.walked, here.st, next.walked, next.st)) return onTheWay(path_, error);
    }
    hold(std::move(fd), next);
    return {};
  }

  // A folder the run already reached and checked by the same path.
  bool reuse(Step& step) const {
    if (run_ == nullptr) return false;
    const auto kept = run_->walked.find(step.walked);
    if (kept == run_->walked.end()) return false;
    step.fd = kept->second.fd.get();
    step.st = kept->second.st;
    return true;
  }

  void hold(UniqueFd fd, Step& step) {
    step.fd = fd.get();
    if (run_ != nullptr && S_ISDIR(step.st.st_mode)) {
      run_->walked[step.walked] = RunFolders::Kept{std::move(fd), step.st};
    } else {
      opened_.push_back(std::move(fd));
    }
  }

  const std::string& path_;
  int& failed_;
  const bool absolute_;
  const Trust trust_;
  RunFolders* const run_;
  std::vector<UniqueFd> opened_;
};

}  // namespace

Error othersMayRename(const std::string& folderPath, const struct stat& folder) {
  if (!othersMayWrite(folder) || (folder.st_mode & S_ISVTX) != 0) return {};
  return Error(folderPath + ": writable by other users without the sticky bit (mode " + modeText(folder.st_mode) + ")");
}

Error plantedEntry(const std::string& folderPath, const struct stat& folder, const std::string& entryPath,
                   const struct stat& entry) {
  if (!othersMayWrite(folder) || entry.st_uid == 0 || entry.st_uid == folder.st_uid) return {};
  return Error(fmt::format("{}: owned by uid {} in {}, which other users may write (mode {}, owned by uid {})",
                           entryPath, entry.st_uid, folderPath, modeText(folder.st_mode), folder.st_uid));
}

Error othersMayChange(const std::string& path, const struct stat& st, uid_t self) {
  if (st.st_uid != 0 && st.st_uid != self) return Error(fmt::format("{} is owned by uid {}", path, st.st_uid));
  // Nobody writes a link: it can only be replaced, by whoever may write
  // its folder, and the kernel reports 0777 for every one.
  if (S_ISLNK(st.st_mode)) return {};
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    return Error(fmt::format("{} is writable by group {} (mode {})", path, st.st_gid, modeText(st.st_mode)));
  }
  if (othersMayWrite(st)) return Error(path + " is writable by other users (mode " + modeText(st.st_mode) + ")");
  return {};
}

Error walkOnlyRootMayChange(const std::string& path, uid_t self, struct stat& st) {
  int ignored = 0;
  Walk walk(path, ignored, Trust{.onlyRoot = true, .self = self});
  Step reached;
  if (Error error = walk.to(reached)) return error;
  st = reached.st;
  return {};
}

Error walkToFolder(const std::string& path, Folder& out, int* cause) {
  int ignored = 0;
  Walk walk(path, cause != nullptr ? *cause : ignored);
  Step reached;
  if (Error error = walk.to(reached)) return error;
  UniqueFd fd = walk.take(reached);
  if (!fd) return trel::errnoError("open " + path, errno);
  out.fd = std::move(fd);
  out.st = reached.st;
  return {};
}

Error openFolder(const std::string& path, Folder& out, int* cause) {
  int ignored = 0;
  int& failed = cause != nullptr ? *cause : ignored;
  Walk walk(path, failed);
  Step reached;
  if (Error error = walk.to(reached)) return error;
  // "." of the folder reached: the very folder the walk checked, whatever
  // has been renamed meanwhile.
  UniqueFd opened(::openat(reached.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) {
    failed = errno;
    return trel::errnoError("open " + path, errno);
  }
  out.fd = std::move(opened);
  out.st = reached.st;
  return {};
}

}  // namespace lumeo
