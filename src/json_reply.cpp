/*
 * Builds each reply as one string before writing it: Emit hands replyText's result to writeStdout,
 * and replyText has jsonString quote the message, while the data goes in already encoded.
 */
#include "json_reply.h"

#include "trel/assert.h"
#include "trel/fd_write.h"
#include "trel/utf8.h"

namespace lumeo {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(cp >> shift) & 0xF];
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = trel::utf8::decode(text, pos);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029: appendUnicodeEscape(out, cp); break;
      case trel::utf8::kInvalid: appendUnicodeEscape(out, trel::utf8::kReplacement); break;
      default:
        if (cp < 0x20) {
          appendUnicodeEscape(out, cp);
        } else {
          // Copies the source bytes from start to where decode left pos, so a multi-byte character
          // is never re-encoded.
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string replyText(std::int64_t code, std::optional<std::string_view> data, std::string_view mesg) {
  std::string text = "{\n    \"code\": ";
  text += std::to_string(code);
  text += ",\n";
  if (data) {
    text += "    \"data\": ";
    // Valid JSON holds raw line feeds only between tokens, never inside a string, so the added
    // spaces change the layout and no value.
    for (const char c : *data) {
      text += c;
      if (c == '\n') text += "    ";
    }
    text += ",\n";
  }
  text += "    \"mesg\": ";
  text += jsonString(mesg);
  text += "\n}\n";
  return text;
}

void Emit(std::int64_t code, std::optional<std::string_view> data, std::string_view mesg) {
  trel::Assert(trel::writeStdout(replyText(code, data, mesg)));
}

}  // namespace lumeo
