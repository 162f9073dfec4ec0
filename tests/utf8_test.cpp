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

}  // namespace
