// The JSON string escaper against any text: its output is one strict JSON
// string that decodes back to the text (invalid bytes as U+FFFD) and is safe
// to embed in HTML.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_text.h"
#include "json_reply.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits after "\u" at json[pos], or nothing.
std::optional<char32_t> hex4(std::string_view json, std::size_t pos) {
  if (pos + 4 > json.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int digit = hexValue(json[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// A strict decoder of exactly one JSON string (RFC 8259): quotation marks
// around it, no raw control character, only the defined escapes, surrogates
// only in pairs, and raw bytes that are valid UTF-8. Nothing on failure.
std::optional<std::string> decodeJsonString(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  const std::string_view body = json.substr(1, json.size() - 2);
  std::string out;
  for (std::size_t pos = 0; pos < body.size();) {
    const auto c = static_cast<unsigned char>(body[pos]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      char32_t cp;
      const std::size_t length = fuzz::wellFormedAt(body, pos, cp);
      if (length == 0) return std::nullopt;
      out.append(body.substr(pos, length));
      pos += length;
      continue;
    }
    if (pos + 1 >= body.size()) return std::nullopt;
    const char escape = body[pos + 1];
    pos += 2;
    switch (escape) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    const std::optional<char32_t> unit = hex4(body, pos);
    if (!unit) return std::nullopt;
    pos += 4;
    char32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (body.substr(pos, 2) != "\\u") return std::nullopt;
      const std::optional<char32_t> low = hex4(body, pos + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      pos += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    fuzz::appendUtf8(out, cp);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const std::string json = lumeo::jsonString(input);

  const std::optional<std::string> decoded = decodeJsonString(json);
  fuzz::check(decoded.has_value(), "not one valid JSON string", json);
  fuzz::check(*decoded == fuzz::withReplacements(input), "does not decode back to the text", json);

  std::vector<char32_t> characters;
  fuzz::check(fuzz::codePoints(json, characters), "output is not valid UTF-8", json);
  for (char32_t c : characters) {
    fuzz::check(c >= 0x20, "a raw control character", json);
    fuzz::check(c != '<' && c != '>' && c != '&', "a raw <, > or &", json);
    fuzz::check(c != 0x2028 && c != 0x2029, "a raw line or paragraph separator", json);
  }

  // The reply that carries the text as its message is one JSON object whose
  // last member is that string.
  const std::string reply = lumeo::replyText(500, std::nullopt, input);
  fuzz::check(reply == "{\n    \"code\": 500,\n    \"mesg\": " + json + "\n}\n", "the reply does not carry the string",
              reply);
  return 0;
}
