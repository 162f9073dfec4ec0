#include "cli_output.h"

namespace lumeo::cli {

std::string appName(std::string_view argv0) {
  if (argv0.empty()) return ".";
  std::size_t end = argv0.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view path = argv0.substr(0, end + 1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string errorLines(std::string_view app, std::string_view message, std::string_view label) {
  std::string prefix = std::string(app) + ": " + std::string(label) + ": ";
  std::string out = prefix;
  std::size_t start = 0;
  while (true) {
    std::size_t end = message.find('\n', start);
    out += message.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    out.append(prefix.size(), ' ');
  }
  return out;
}

}  // namespace lumeo::cli
