// Helpers shared by the fuzz targets. The UTF-8 handling here is written
// apart from trel::utf8 on purpose: a target that judged the program's output
// with the program's own decoder would miss every fault the two share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Stops the run with a message; libFuzzer saves the input that did it.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02X", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One well-formed UTF-8 sequence (the table of well-formed byte sequences:
// no overlong forms, no surrogates, nothing above U+10FFFF) starting at
// text[pos]. Gives its length and code point, or 0 when none starts there.
inline std::size_t wellFormedAt(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0x100;
  };
  auto within = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2), b3 = byte(3);
  if (b0 <= 0x7F) {
    cp = b0;
    return 1;
  }
  if (within(b0, 0xC2, 0xDF) && within(b1, 0x80, 0xBF)) {
    cp = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
    return 2;
  }
  const bool three = (b0 == 0xE0 && within(b1, 0xA0, 0xBF)) ||
                     ((within(b0, 0xE1, 0xEC) || within(b0, 0xEE, 0xEF)) && within(b1, 0x80, 0xBF)) ||
                     (b0 == 0xED && within(b1, 0x80, 0x9F));
  if (three && within(b2, 0x80, 0xBF)) {
    cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    return 3;
  }
  const bool four = (b0 == 0xF0 && within(b1, 0x90, 0xBF)) || (within(b0, 0xF1, 0xF3) && within(b1, 0x80, 0xBF)) ||
                    (b0 == 0xF4 && within(b1, 0x80, 0x8F));
  if (four && within(b2, 0x80, 0xBF) && within(b3, 0x80, 0xBF)) {
    cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
    return 4;
  }
  return 0;
}

inline void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code points of a text; false when it is not valid UTF-8.
inline bool codePoints(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    const std::size_t length = wellFormedAt(text, pos, cp);
    if (length == 0) return false;
    out.push_back(cp);
    pos += length;
  }
  return true;
}

inline bool validUtf8(std::string_view text) {
  std::vector<char32_t> ignored;
  return codePoints(text, ignored);
}

// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD, one per byte: what the program promises to make of
// outside text.
inline std::string withReplacements(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    const std::size_t length = wellFormedAt(text, pos, cp);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

// The input cut at NUL bytes: the words of a command line, which can never
// hold a NUL themselves.
inline std::vector<std::string_view> splitAtNul(std::string_view text) {
  std::vector<std::string_view> words;
  if (text.empty()) return words;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string_view::npos; start = end + 1) {
    words.push_back(text.substr(start, end - start));
  }
  words.push_back(text.substr(start));
  return words;
}

}  // namespace fuzz
