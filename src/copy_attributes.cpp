#include "copy_attributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace lumeo {
namespace {

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS; }

// The names, each ending in a NUL. The list may grow between the two calls;
// ERANGE then asks for its new size.
Error listNames(int fd, std::string_view path, std::string& names) {
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (unsupported(errno)) return {};
      return trel::errnoError("list attributes of " + std::string(path), errno);
    }
    names.resize(static_cast<std::size_t>(size));
    if (size == 0) return {};
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return {};
    }
    if (errno != ERANGE) return trel::errnoError("list attributes of " + std::string(path), errno);
  }
}

// `present` is false when the attribute went away meanwhile.
Error readValue(int fd, std::string_view path, const char* name, std::string& value, bool& present) {
  present = true;
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) break;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return {};
    }
    if (errno != ERANGE) break;
  }
  if (errno == ENODATA) {
    present = false;
    return {};
  }
  return trel::errnoError("read attribute " + std::string(name) + " of " + std::string(path), errno);
}

}  // namespace

Error copyAttributes(int from, std::string_view fromPath, int to, std::string_view toPath) {
  std::string names;
  if (Error error = listNames(from, fromPath, names)) return error;
  std::string value;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = names.find('\0', start);
    const std::string name = names.substr(start, end - start);
    start = end == std::string::npos ? names.size() : end + 1;
    if (name.empty()) continue;

    bool present = false;
    if (Error error = readValue(from, fromPath, name.c_str(), value, present)) return error;
    if (!present) continue;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    const int error = errno;
    // A security module may refuse a label, and a file system may keep one
    // of its own: the file then carries what the system gives it.
    if (name.starts_with("security.") && (error == EPERM || error == EACCES || unsupported(error))) continue;
    return trel::errnoError("copy attribute " + name + " to " + std::string(toPath), error);
  }
  return {};
}

}  // namespace lumeo
