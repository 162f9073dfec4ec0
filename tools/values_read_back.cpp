// A build step's helper: checks that every value of the build-time values
// file reads back from a settings template, where it stands plain, as the
// same text, by the program's own rule (plainReading). The build's other
// checks of the file (its lines, keys and each key's characters) are in
// cmake/DeployValues.cmake, which runs this and reports what it prints.
//
//   values_read_back <values file> <key>...
//
// Reads the file as CMake's file(READ) does (a CR at a line's end dropped),
// skips comments, blank lines and lines without "=", and checks the value of
// each line whose key is one of <key>. For each value a reader would not
// read back as written, prints "<key>: <rule>" on standard output and ends
// with status 1; status 0 when every value reads back, 2 when the file
// cannot be read. Values are passwords: nothing printed ever holds one, and
// a key not named on the command line is never printed either (on a
// mistyped line it may be part of a password).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "yaml_scalar.h"

namespace {

using lumeo::PlainReading;

// The rule a value breaks, worded for the person who wrote the file; empty
// for a value that reads back as written. A plain decimal integer stays
// allowed: the account, code and password numbers are written as such.
std::string_view brokenRule(std::string_view value) {
  switch (lumeo::plainReading(value)) {
    case PlainReading::kSameText:
    case PlainReading::kDecimal: return {};
    case PlainReading::kLongDecimal:
      return "must not be a number of more than 18 digits: YAML readers read it as a number that no longer "
             "holds every digit";
    case PlainReading::kNullOrBoolean:
      return "must not be a word that a YAML reader reads as null, a boolean or a merge (~, null, true, false, "
             "yes, no, on, off, y, n in any letter case, << or =)";
    case PlainReading::kSpecialFloat:
      return "must not be a word that a YAML reader reads as an infinite or not-a-number float (.inf, .nan in "
             "any letter case, signed or not)";
    case PlainReading::kDate:
      return "must not begin like a date (four digits, a hyphen and a digit): a YAML 1.1 reader reads it as a "
             "date or a time";
    case PlainReading::kLeadingZero:
      return "must not be a number with a leading zero: a YAML 1.1 reader reads it as an octal number, a YAML "
             "1.2 reader drops the zero";
    case PlainReading::kOtherNumber:
      return "must not be a number other than plain decimal digits (no sign \"+\", \"0x\", \"0o\" or \"0b\" "
             "prefix, \"_\" or \",\" between digits, \":\", fraction or exponent): a YAML reader reads it as a "
             "number written differently";
    case PlainReading::kNotPlain: break;
  }
  return "must read back as the same plain YAML scalar (not empty, no leading indicator such as \"!\", \"&\", "
         "\"*\", \"?\", \"#\" or a quote, no \": \", \" #\" or trailing \":\", no leading or trailing blank, no "
         "control character)";
}

bool readWhole(const char* path, std::string& text) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: values_read_back <values file> <key>...\n");
    return 2;
  }
  const std::vector<std::string_view> keys(argv + 2, argv + argc);
  std::string text;
  if (!readWhole(argv[1], text)) {
    std::fprintf(stderr, "values_read_back: read %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  bool broken = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t equals = line.find('=');
    if (line.starts_with('#') || equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    bool known = false;
    for (std::string_view k : keys) known = known || k == key;
    if (!known) continue;
    const std::string_view rule = brokenRule(line.substr(equals + 1));
    if (rule.empty()) continue;
    std::printf("%.*s: %.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(rule.size()), rule.data());
    broken = true;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 2;
  return broken ? 1 : 0;
}
