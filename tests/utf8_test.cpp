#include "trel/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<char32_t> decodeAll(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(trel::utf8::decode(text, pos));
  return out;
}

TEST(Utf8, DecodesValidSequencesAndRejectsEachInvalidByteAlone) {
  constexpr char32_t X = trel::utf8::kInvalid;
  struct Case {
    std::string input;
    std::vector<char32_t> expected;
  } cases[] = {
      {"a", {U'a'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE7\xAE\xA1", {0x7BA1}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\x80", {X}},                       // stray continuation byte
      {"\xC0\xAF", {X, X}},                // overlong slash
      {"\xE0\x80\xAF", {X, X, X}},         // overlong, three bytes
      {"\xED\xA0\x80", {X, X, X}},         // surrogate
      {"\xF4\x90\x80\x80", {X, X, X, X}},  // above U+10FFFF
      {"\xE7\xAE", {X, X}},                // truncated at the end
      {"\xE7"
       "a",
       {X, U'a'}},  // truncated by an ASCII byte
      {"\xFF"
       "ab",
       {X, U'a', U'b'}},  // never a lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.input), c.expected) << c.input;
}

TEST(Utf8, AppendRoundTripsThroughDecode) {
  const std::vector<char32_t> codes = {U'a', 0xE9, 0x7BA1, 0x1F600};
  std::string out;
  for (char32_t cp : codes) trel::utf8::append(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE7\xAE\xA1\xF0\x9F\x98\x80");
  EXPECT_EQ(decodeAll(out), codes);
}

// The one set of blanks the answer reader and the log item's text cleaning
// share; the line feed is not among them, since it ends a line.
TEST(Utf8, BlanksAreExactlyTheWordSeparators) {
  for (const char32_t blank : {0x09, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                               0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(trel::utf8::isBlank(blank)) << std::hex << static_cast<unsigned>(blank);
  }
  for (const char32_t other :
       {0x00,   0x08,   0x0A,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x167F, 0x1681,
        0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(trel::utf8::isBlank(other)) << std::hex << static_cast<unsigned>(other);
  }
}

}  // namespace
