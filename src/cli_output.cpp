/*
 * Turns text into what the front end prints: a program name cut from a path, an indented error
 * block, and text with its control characters escaped. Each function returns a new string, and
 * none calls another.
 */
#include "cli_output.h"

#include "trel/utf8.h"

namespace lumeo::cli {

std::string appName(std::string_view argv0) {
  if (argv0.empty()) return ".";
  std::size_t end = argv0.find_last_not_of('/');
  // Nothing but slashes: the root itself is the name.
  if (end == std::string_view::npos) return "/";
  std::string_view path = argv0.substr(0, end + 1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string errorLines(std::string_view app, std::string_view message, std::string_view label) {
  std::string prefix = std::string(app) + ": " + std::string(label) + ": ";
  std::string out = prefix;
  std::size_t start = 0;
  // With the prefix "x: error: " (10 bytes), "a\nb" puts "b" behind 10 blanks. An empty message
  // still gives one line, and a line feed at the end of the message adds a last line of blanks
  // alone.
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

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = trel::utf8::decode(text, pos);
    const bool control = c == trel::utf8::kInvalid || (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f);
    if (!control) {
      out += text.substr(start, pos - start);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Works on the source bytes, not the decoded value, which for an invalid byte says nothing
        // about the byte itself.
        for (const char byte : text.substr(start, pos - start)) {
          // Plain char may be signed; a byte such as 0x9b could otherwise give a negative index
          // into the digits.
          const auto value = static_cast<unsigned char>(byte);
          out += "\\x";
          out += "0123456789abcdef"[value >> 4];
          out += "0123456789abcdef"[value & 0xf];
        }
    }
  }
  return out;
}

}  // namespace lumeo::cli
