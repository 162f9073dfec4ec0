#include "safe_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace lumeo {
namespace {

// The whole rule: what root owns may lead anywhere; what an account owns
// may lead only to what the same account owns.
bool unsafeStep(const struct stat& from, const struct stat& to) { return from.st_uid != 0 && from.st_uid != to.st_uid; }

Error unsafeStepError(const std::string& path, std::string_view from, const struct stat& fromSt, std::string_view to,
                      const struct stat& toSt) {
  return Error(fmt::format("open {}: unsafe step from {} (owned by uid {}) to {} (owned by uid {})", path, from,
                           fromSt.st_uid, to, toSt.st_uid));
}

// One folder on the way, with the path it was reached by.
struct Step {
  UniqueFd fd;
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

Error openStart(bool absolute, const std::string& path, Step& start) {
  start.walked = absolute ? "/" : ".";
  start.fd.reset(::open(start.walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!start.fd) return trel::errnoError("open " + path, errno);
  if (::fstat(start.fd.get(), &start.st) != 0) return trel::errnoError("stat " + path, errno);
  return {};
}

}  // namespace

Error walkToFolder(const std::string& path, Folder& out, int* cause) {
  int ignored = 0;
  int& failed = cause != nullptr ? *cause : ignored;
  failed = 0;
  const auto failure = [&](int errnum) {
    failed = errnum;
    return trel::errnoError("open " + path, errnum);
  };

  // The folders from the start down to the current one: ".." goes back up
  // this chain, which is where the walk really came from.
  std::vector<Step> chain(1);
  if (Error error = openStart(!path.empty() && path.front() == '/', path, chain.front())) return error;
  std::deque<std::string> todo;
  pushComponents(todo, path);
  int links = 0;

  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const Step& here = chain.back();

    if (name == "..") {
      if (chain.size() == 1) continue;  // ".." of the start is the start
      const Step& parent = chain[chain.size() - 2];
      if (unsafeStep(here.st, parent.st)) return unsafeStepError(path, here.walked, here.st, parent.walked, parent.st);
      chain.pop_back();
      continue;
    }

    Step next;
    next.walked = joined(here.walked, name);
    next.fd.reset(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.fd) return failure(errno);
    if (::fstat(next.fd.get(), &next.st) != 0) return trel::errnoError("stat " + path, errno);
    if (unsafeStep(here.st, next.st)) return unsafeStepError(path, here.walked, here.st, next.walked, next.st);

    if (S_ISLNK(next.st.st_mode)) {
      if (++links > kFolderMaxLinks) return failure(ELOOP);
      std::string target;
      if (Error error = linkTarget(next.fd.get(), path, target)) return error;
      if (target.empty()) return failure(ENOENT);
      if (target.front() == '/') {
        Step root;
        if (Error error = openStart(true, path, root)) return error;
        if (unsafeStep(next.st, root.st)) return unsafeStepError(path, next.walked, next.st, root.walked, root.st);
        chain.clear();
        chain.push_back(std::move(root));
      } else if (unsafeStep(next.st, here.st)) {
        return unsafeStepError(path, next.walked, next.st, here.walked, here.st);
      }
      pushComponents(todo, target);
      continue;
    }
    if (!S_ISDIR(next.st.st_mode)) return failure(ENOTDIR);
    chain.push_back(std::move(next));
  }

  out.fd = std::move(chain.back().fd);
  out.st = chain.back().st;
  return {};
}

Error openFolder(const std::string& path, Folder& out, int* cause) {
  Folder walked;
  if (Error error = walkToFolder(path, walked, cause)) return error;
  // "." of the folder reached: the very folder the walk checked, whatever
  // has been renamed meanwhile.
  UniqueFd opened(::openat(walked.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) {
    if (cause != nullptr) *cause = errno;
    return trel::errnoError("open " + path, errno);
  }
  out.fd = std::move(opened);
  out.st = walked.st;
  return {};
}

}  // namespace lumeo
