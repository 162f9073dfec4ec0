// Which type a YAML reader gives a plain scalar, by the published patterns of
// YAML 1.1's type repository (null, bool, int, float, merge, value,
// timestamp) and of YAML 1.2's core schema. Written apart from the program's
// own quoting rules, with the patterns as they are published (one slip of
// the float pattern read as the readers read it), so a test that reads a
// written file back judges it the way a typed reader would.
#pragma once

#include <regex.h>

#include <string>

namespace yamltypes {

// One extended POSIX pattern, compiled once; glibc matches it without
// recursion, so long texts are safe to test.
class Pattern {
 public:
  explicit Pattern(const char* pattern) { ok_ = regcomp(&regex_, pattern, REG_EXTENDED | REG_NOSUB) == 0; }
  ~Pattern() {
    if (ok_) regfree(&regex_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // A text holding a NUL byte never matches: no pattern admits one.
  bool matches(const std::string& text) const {
    return ok_ && text.find('\0') == std::string::npos && regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t regex_;
  bool ok_ = false;
};

// The tag YAML 1.1 gives a plain scalar: "null", "bool", "int", "float",
// "merge", "value", "timestamp", or "str" for text.
inline std::string yaml11Type(const std::string& text) {
  static const Pattern kNull("^(~|null|Null|NULL|)$");
  static const Pattern kBool("^(y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
  static const Pattern kInt(
      "^([-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+)$");
  // The published base 10 pattern reads "\.[0-9.]*"; readers take it as
  // "\.[0-9_]*", and Syck allows dots in the fraction before an exponent.
  static const Pattern kFloat(
      "^([-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_,]*\\.[0-9.,]*[eE][-+][0-9]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$");
  static const Pattern kMerge("^<<$");
  static const Pattern kValue("^=$");
  static const Pattern kTimestamp(
      "^([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](\\.[0-9]*)?"
      "([ \t]*(Z|[-+][0-9][0-9]?(:[0-9][0-9])?))?)$");
  if (kNull.matches(text)) return "null";
  if (kBool.matches(text)) return "bool";
  if (kInt.matches(text)) return "int";
  if (kFloat.matches(text)) return "float";
  if (kMerge.matches(text)) return "merge";
  if (kValue.matches(text)) return "value";
  if (kTimestamp.matches(text)) return "timestamp";
  return "str";
}

// The tag the YAML 1.2 core schema gives a plain scalar: "null", "bool",
// "int", "float", or "str" for text.
inline std::string yaml12Type(const std::string& text) {
  static const Pattern kNull("^(null|Null|NULL|~|)$");
  static const Pattern kBool("^(true|True|TRUE|false|False|FALSE)$");
  static const Pattern kInt("^([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$");
  static const Pattern kFloat(
      "^([-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN))$");
  if (kNull.matches(text)) return "null";
  if (kBool.matches(text)) return "bool";
  if (kInt.matches(text)) return "int";
  if (kFloat.matches(text)) return "float";
  return "str";
}

// True when a plain scalar `text` reads back as the text itself under both
// versions.
inline bool plainIsText(const std::string& text) { return yaml11Type(text) == "str" && yaml12Type(text) == "str"; }

}  // namespace yamltypes
