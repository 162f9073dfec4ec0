/*
 * Pins, byte for byte, the replies replyText builds from a code, optional data and a message, and
 * the string literals jsonString makes. The expected texts are written out in full, so a change of
 * indent, key order or escaping fails here.
 */
#include "json_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using lumeo::jsonString;
using lumeo::replyText;

TEST(JsonReply, OkReplyIsExactlyFourLinesOf38Bytes) {
  const std::string text = replyText(200, std::nullopt, "OK");
  EXPECT_EQ(text, "{\n    \"code\": 200,\n    \"mesg\": \"OK\"\n}\n");
  EXPECT_EQ(text.size(), 38u);
}

// Without data there is no data key, and an empty message still gets its mesg line. INT64_MAX must
// come out digit for digit, which a 32-bit integer or a double could not carry.
TEST(JsonReply, CodesAndMessagesOfTheStartCommand) {
  EXPECT_EQ(replyText(404, std::nullopt, "无效的服务名"), "{\n    \"code\": 404,\n    \"mesg\": \"无效的服务名\"\n}\n");
  EXPECT_EQ(replyText(500, std::nullopt, ""), "{\n    \"code\": 500,\n    \"mesg\": \"\"\n}\n");
  EXPECT_EQ(replyText(-1, std::nullopt, "x"), "{\n    \"code\": -1,\n    \"mesg\": \"x\"\n}\n");
  EXPECT_EQ(replyText(INT64_MAX, std::nullopt, "x"), "{\n    \"code\": 9223372036854775807,\n    \"mesg\": \"x\"\n}\n");
}

// Data goes in as JSON text, unquoted. Lines after its first gain four spaces: the 4 before "a"
// become 8.
TEST(JsonReply, DataComesBetweenCodeAndMesgOneLevelDeeper) {
  EXPECT_EQ(replyText(200, "[1,2]", "OK"), "{\n    \"code\": 200,\n    \"data\": [1,2],\n    \"mesg\": \"OK\"\n}\n");
  EXPECT_EQ(replyText(200, "{\n    \"a\": 1\n}", "OK"),
            "{\n    \"code\": 200,\n    \"data\": {\n        \"a\": 1\n    },\n    \"mesg\": \"OK\"\n}\n");
}

TEST(JsonString, EscapesWhatJsonAndHtmlNeedAndKeepsTheRestRaw) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"OK", R"("OK")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1f\x0b\x1b", R"("\u0001\u001f\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"/ stays", R"("/ stays")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"pelm已设置为不启动,跳过", "\"pelm已设置为不启动,跳过\""},
      {"é €  😀", "\"é €  😀\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong: one replacement per byte
      {"\xE7\xAE", R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE7\xAE<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.input), c.expected) << "input: " << c.input;
}

TEST(JsonReply, MessageIsEscapedInTheReply) {
  EXPECT_EQ(replyText(500, std::nullopt, "open <x> & \"y\"\n"),
            "{\n    \"code\": 500,\n    \"mesg\": \"open \\u003cx\\u003e \\u0026 \\\"y\\\"\\n\"\n}\n");
}

}  // namespace
