/*
 * Puts a file's mode bits into words for error messages: its type as a noun phrase, its
 * permissions in octal.
 */
#include "file_kind.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace lumeo {

const char* fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

trel::Error notRegularFile(std::string_view path, mode_t mode) {
  return trel::Error(std::string(path) + ": not a regular file (" + fileKind(mode) + ")");
}

// The mask drops the file type, so 0100644 gives "0644" and 041777 gives "1777".
std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace lumeo
