#include "find_program.h"

#include <sys/stat.h>

#include <string_view>

#include "safe_folder.h"

namespace lumeo {

std::vector<std::string> searchDirectories(const char* path) {
  std::vector<std::string> directories;
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty or relative entry means the current directory, wherever the
    // caller happens to stand: never a place to take a program from as root.
    if (entry.starts_with('/')) directories.emplace_back(entry);
  }
  if (directories.empty()) {
    for (const char* standard : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      directories.emplace_back(standard);
    }
  }
  return directories;
}

Error findProgram(const std::string& name, const std::vector<std::string>& directories, uid_t self,
                  std::string& program) {
  std::string passedOver;
  for (const auto& directory : directories) {
    std::string candidate = directory;
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    // What the kernel would run, looked at the plain way first: only a
    // program that is there at all is judged, and named when passed over.
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    // Another account that may change a folder on the way, a link or the
    // file itself could put its own program there: the path is walked
    // again by hand, every step judged. Nobody else may then change
    // anything on the way, so the path as PATH gave it still leads the
    // kernel to the file judged when it runs it.
    struct stat reached;
    Error refused = walkOnlyRootMayChange(candidate, self, reached);
    if (!refused && (!S_ISREG(reached.st_mode) || (reached.st_mode & 0111) == 0)) continue;
    if (!refused) {
      program = std::move(candidate);
      return {};
    }
    passedOver += (passedOver.empty() ? "" : "; ") + candidate + ": " + refused.message();
  }
  if (passedOver.empty()) return Error(name + ": not found in PATH");
  const std::string trusted = self == 0 ? "root" : "root and uid " + std::to_string(self);
  return Error(name + ": not found in PATH where only " + trusted + " may write (passed over " + passedOver + ")");
}

}  // namespace lumeo
