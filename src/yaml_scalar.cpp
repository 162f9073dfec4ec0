#include "yaml_scalar.h"

#include <cstdio>
#include <string>
#include <utility>

#include "trel/utf8.h"

namespace lumeo {
namespace {

// Characters that a YAML reader takes as a line break or refuses outright,
// so they can never stand in a plain scalar (and are escaped in a quoted one).
bool needsEscape(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;                      // C0 controls, tab and DEL
  if (c >= 0x80 && c <= 0x9F) return true;                     // C1 controls, NEL among them
  if (c == 0x2028 || c == 0x2029) return true;                 // line and paragraph separators
  if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return true;  // byte order mark, non-characters
  if (c >= 0xD800 && c <= 0xDFFF) return true;                 // not produced by the decoder; kept for safety
  return false;
}

bool isIndicator(char c) {
  switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`': return true;
    default: return false;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A digit or one of the separators that readers skip inside numbers: "_"
// (YAML 1.1) and "," (Ruby's reader).
bool isNumberChar(char c) { return isDigit(c) || c == '_' || c == ','; }

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::string_view withoutSign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}

// The words that YAML 1.1 or 1.2 readers take as null, a boolean, the merge
// key or the value key. Each reader knows a few spellings of each word; any
// spelling counts.
bool isNullOrBooleanWord(std::string_view text) {
  static constexpr std::string_view kWords[] = {"~", "<<", "=",   "null", "true", "false",
                                                "y", "n",  "yes", "no",   "on",   "off"};
  for (std::string_view word : kWords) {
    if (equalsIgnoringCase(text, word)) return true;
  }
  return false;
}

// Infinite and not-a-number floats, signed or not, with or without the dot.
bool isSpecialFloatWord(std::string_view text) {
  std::string_view rest = withoutSign(text);
  if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  return equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity") || equalsIgnoringCase(rest, "nan");
}

// "0x1F", "0o17", "0b101" and their upper-case and hexadecimal-float cousins
// ("0X1F", "0x1p3"), without the sign.
bool isPrefixedNumber(std::string_view body) {
  if (body.size() < 2 || body[0] != '0') return false;
  switch (body[1]) {
    case 'x':
    case 'X':
    case 'o':
    case 'O':
    case 'b':
    case 'B': break;
    default: return false;
  }
  for (char c : body.substr(2)) {
    if (!isHexDigit(c) && c != '_' && c != ',' && c != '.' && c != 'p' && c != 'P' && c != '+' && c != '-') {
      return false;
    }
  }
  return true;
}

// Integers and floats in decimal, without the sign: "123", "017", "1_000",
// ".5", "5.", ".", "1e3", "6.8523015e+5". The YAML 1.1 float pattern lets
// the fraction hold dots; readers follow it only before an exponent
// ("1.2.3e+5"), so an address such as "10.0.0.9" stays text.
bool isDecimalNumber(std::string_view body) {
  std::size_t i = 0;
  bool mantissa = false;
  bool dottedFraction = false;
  while (i < body.size() && isNumberChar(body[i])) ++i, mantissa = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    mantissa = true;
    for (; i < body.size() && (isNumberChar(body[i]) || body[i] == '.'); ++i) {
      if (body[i] == '.') dottedFraction = true;
    }
  }
  if (!mantissa) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    const std::size_t digits = i;
    while (i < body.size() && (isDigit(body[i]) || body[i] == '_')) ++i;
    return i != digits && i == body.size();
  }
  return !dottedFraction && i == body.size();
}

// YAML 1.1's base 60, without the sign: "1:20", "190:20:30", "20:30.15".
bool isSexagesimalNumber(std::string_view body) {
  if (body.empty() || !isDigit(body[0])) return false;
  std::size_t i = 1;
  while (i < body.size() && isNumberChar(body[i])) ++i;
  bool groups = false;
  while (i < body.size() && body[i] == ':') {
    const std::size_t start = ++i;
    while (i < body.size() && isNumberChar(body[i])) ++i;
    if (i == start) return false;
    groups = true;
  }
  if (!groups) return false;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isNumberChar(body[i])) ++i;
  }
  return i == body.size();
}

// YAML 1.1 dates and times all begin with a year of four digits, a hyphen
// and the month: "2024-01-01", "2001-12-14t21:59:43.10-05:00".
bool isTimestamp(std::string_view text) {
  std::string_view body = withoutSign(text);
  return body.size() >= 6 && isDigit(body[0]) && isDigit(body[1]) && isDigit(body[2]) && isDigit(body[3]) &&
         body[4] == '-' && isDigit(body[5]);
}

// Digits with no sign but "-" and no leading zero: "0", "7", "-45".
bool isPlainDecimal(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || text.size() > 1))) return false;
  for (char c : digits) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// "017", "-0123", "0_7": a zero followed by more of a number's digits.
bool hasLeadingZero(std::string_view body) {
  if (body.size() < 2 || body[0] != '0') return false;
  for (char c : body.substr(1)) {
    if (!isNumberChar(c)) return false;
  }
  return true;
}

// True when `text`, read from "key: <text>" or "<text>: value" as a plain
// scalar, holds exactly these characters and adds nothing else.
bool keepsStructure(std::string_view text) {
  // A plain "-" followed by a non-blank is a plain scalar (e.g. "-1");
  // every other leading indicator starts something else.
  char first = text.front();
  if (isIndicator(first) && !(first == '-' && text.size() > 1 && text[1] != ' ')) return false;
  if (first == ' ' || text.back() == ' ' || text.back() == ':') return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = trel::utf8::decode(text, pos);
    if (c == trel::utf8::kInvalid || needsEscape(c)) return false;
  }
  return true;
}

void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case 0x00: out += "\\0"; return;
    case 0x07: out += "\\a"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0B: out += "\\v"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    case 0x1B: out += "\\e"; return;
    case 0x85: out += "\\N"; return;
    case 0x2028: out += "\\L"; return;
    case 0x2029: out += "\\P"; return;
    default: break;
  }
  char buffer[16];
  if (c <= 0xFF) {
    std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(c));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
  }
  out += buffer;
}

}  // namespace

// The patterns are the published ones of both YAML versions, widened where
// common readers are more lenient (any letter case, "," in numbers, Go's
// number prefixes): quoting a text that did not need it costs nothing.
PlainReading plainReading(std::string_view text) {
  // An empty plain value reads back as null, and an empty plain key is no
  // key at all to most readers.
  if (text.empty()) return PlainReading::kNotPlain;
  if (isNullOrBooleanWord(text)) return PlainReading::kNullOrBoolean;
  if (isSpecialFloatWord(text)) return PlainReading::kSpecialFloat;
  if (isTimestamp(text)) return PlainReading::kDate;
  if (isPlainDecimal(text)) {
    // Every integer of 18 digits fits the 64 bits that readers give one.
    const std::size_t digits = text.size() - (text.front() == '-' ? 1 : 0);
    return digits > 18 ? PlainReading::kLongDecimal : PlainReading::kDecimal;
  }
  std::string_view body = withoutSign(text);
  if (hasLeadingZero(body)) return PlainReading::kLeadingZero;
  if (isPrefixedNumber(body) || isDecimalNumber(body) || isSexagesimalNumber(body)) return PlainReading::kOtherNumber;
  return keepsStructure(text) ? PlainReading::kSameText : PlainReading::kNotPlain;
}

std::string yamlScalar(std::string_view text) {
  if (text.empty()) return "\"\"";
  if (plainReading(text) == PlainReading::kSameText) return std::string(text);

  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = trel::utf8::decode(text, pos);
    if (c == trel::utf8::kInvalid) {
      // A UTF-8 file cannot carry a stray byte, and an escape would name a
      // different character: each invalid byte becomes U+FFFD.
      trel::utf8::append(out, trel::utf8::kReplacement);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (needsEscape(c)) {
      appendEscaped(out, c);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

trel::Error yamlKey(std::string_view what, std::string_view text, std::string& out) {
  std::string key = yamlScalar(text);
  // The written key is valid UTF-8: its characters are its bytes that do not
  // continue a sequence. Readers that count in UTF-16 (JavaScript's) see a
  // character above U+FFFF, the one with a four-byte lead, as two.
  std::size_t characters = 0;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++characters;
    if (byte >= 0xF0) ++characters;
  }
  if (characters > kYamlKeyMaxChars) {
    return trel::Error(std::string(what) + ": too long for a YAML key (" + std::to_string(characters) +
                       " characters written, at most " + std::to_string(kYamlKeyMaxChars) + ")");
  }
  out = std::move(key);
  return {};
}

}  // namespace lumeo
