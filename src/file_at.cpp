#include "file_at.h"

#include <fcntl.h>

#include <cerrno>

namespace lumeo {

Error openFileAt(int dir, const std::string& name, const std::string& path, int flags, FileAt& out, mode_t mode) {
  out = FileAt{};
  out.fd.reset(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!out.fd) {
    const int error = errno;
    if (error == ENOENT && (flags & O_CREAT) == 0) return {};
    // A link fails with ELOOP, a socket with ENXIO, a folder opened for
    // writing with EISDIR: what stands there says more than why.
    if (::fstatat(dir, name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(out.st.st_mode)) {
      out.kind = FileAt::Kind::kNotRegular;
      return {};
    }
    out.st = {};
    return trel::errnoError("open " + path, error);
  }
  if (::fstat(out.fd.get(), &out.st) != 0) {
    out.fd.reset();
    out.st = {};
    return trel::errnoError("stat " + path, errno);
  }
  out.kind = S_ISREG(out.st.st_mode) ? FileAt::Kind::kRegular : FileAt::Kind::kNotRegular;
  if (out.kind != FileAt::Kind::kRegular) out.fd.reset();
  return {};
}

}  // namespace lumeo
