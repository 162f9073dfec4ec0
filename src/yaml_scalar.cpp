#include "yaml_scalar.h"

#include <cstdio>

#include "trel/utf8.h"

namespace lumeo {
namespace {

// Characters that a YAML reader takes as a line break or refuses outright,
// so they can never stand in a plain scalar (and are escaped in a quoted one).
bool needsEscape(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;              // C0 controls, tab and DEL
  if (c >= 0x80 && c <= 0x9F) return true;             // C1 controls, NEL among them
  if (c == 0x2028 || c == 0x2029) return true;         // line and paragraph separators
  if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return true;  // byte order mark, non-characters
  if (c >= 0xD800 && c <= 0xDFFF) return true;         // not produced by the decoder; kept for safety
  return false;
}

bool isIndicator(char c) {
  switch (c) {
    case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}':
    case '#': case '&': case '*': case '!': case '|': case '>': case '\'': case '"':
    case '%': case '@': case '`':
      return true;
    default:
      return false;
  }
}

// True when `text` is read back from "key: <text>" or "<text>: value" as a
// plain scalar holding exactly these characters, and adds nothing else.
bool readsBackPlain(std::string_view text) {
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

std::string yamlScalar(std::string_view text) {
  // Empty stays empty: the settings line then ends in the blank after the
  // colon, which is what the services have always been given.
  if (text.empty() || readsBackPlain(text)) return std::string(text);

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

}  // namespace lumeo
