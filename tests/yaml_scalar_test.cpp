#include "yaml_scalar.h"

#include <gtest/gtest.h>
#include <yaml.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "templates.h"

namespace {

using lumeo::yamlScalar;

struct Pair {
  std::string key;
  std::string value;
  bool operator==(const Pair&) const = default;
};

std::string nodeText(const yaml_node_t* node) {
  if (node == nullptr || node->type != YAML_SCALAR_NODE) return "<not a scalar>";
  return {reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length};
}

// Reads `text` with libyaml and gives the pairs of the mapping found under
// the path of keys `under`, or nothing when the text does not parse or holds
// something else there.
std::optional<std::vector<Pair>> pairsUnder(const std::string& text, std::vector<std::string> under) {
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (!yaml_parser_load(&parser, &document)) {
    yaml_parser_delete(&parser);
    return std::nullopt;
  }
  std::optional<std::vector<Pair>> result;
  yaml_node_t* node = yaml_document_get_root_node(&document);
  for (const std::string& key : under) {
    yaml_node_t* found = nullptr;
    if (node != nullptr && node->type == YAML_MAPPING_NODE) {
      for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        if (nodeText(yaml_document_get_node(&document, pair->key)) == key) {
          found = yaml_document_get_node(&document, pair->value);
        }
      }
    }
    node = found;
  }
  if (node != nullptr && node->type == YAML_MAPPING_NODE) {
    result.emplace();
    for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
      result->push_back({nodeText(yaml_document_get_node(&document, pair->key)),
                         nodeText(yaml_document_get_node(&document, pair->value))});
    }
  }
  yaml_document_delete(&document);
  yaml_parser_delete(&parser);
  return result;
}

// Shaped like the lines the writers fill: a value under a nested key, and
// both sides of pelm's `remotes` entry.
const char kValueLine[] = "---\ncorda:\n  ident: %s\n  host: h\n";
const char kRemotesEntry[] = "---\nhandlers:\n- type: velk\n  remotes:\n    %s: %s\nlogging:\n  keep: 0";

void expectReadsBackAsItself(const std::string& text, const std::string& written) {
  std::string valueDoc = lumeo::fillTemplate(kValueLine, {written});
  EXPECT_EQ(pairsUnder(valueDoc, {"corda"}), (std::vector<Pair>{{"ident", text}, {"host", "h"}})) << valueDoc;
  EXPECT_EQ(pairsUnder(valueDoc, {}), (std::vector<Pair>{{"corda", "<not a scalar>"}})) << valueDoc;

  std::string entryDoc = lumeo::fillTemplate(kRemotesEntry, {written, written});
  constexpr const char* kMapping = "<not a scalar>";
  EXPECT_EQ(pairsUnder(entryDoc, {}), (std::vector<Pair>{{"handlers", kMapping}, {"logging", kMapping}})) << entryDoc;
  EXPECT_EQ(pairsUnder(entryDoc, {"logging"}), (std::vector<Pair>{{"keep", "0"}})) << entryDoc;
  // The remotes mapping sits inside a list item; reach it through the text
  // after the dash, which stays a mapping of its own.
  std::string item = lumeo::fillTemplate("type: velk\nremotes:\n  %s: %s\n", {written, written});
  EXPECT_EQ(pairsUnder(item, {"remotes"}), (std::vector<Pair>{{text, text}})) << item;
}

TEST(YamlScalar, OrdinaryTextsStayAsTheyAre) {
  for (std::string text : {"corda-7", "edge-1", "10.0.0.9:7000", "a:b", "a#b", "a b", "-1", "-x",
                           "123", "true", "null", "~", "http://h:80/p?q=1#f", "Lumeo管理员", "x,y", "x]", "a%sb",
                           "caf\xC3\xA9", "\xC2\xA0nbsp-inside-is-printable"}) {
    EXPECT_EQ(yamlScalar(text), text) << text;
  }
  EXPECT_EQ(yamlScalar(""), "");
}

TEST(YamlScalar, PlainTextsReadBackAsThemselves) {
  // "123", "true", "null" and "~" are left out: they stay plain and read
  // back with the same characters, which a typed reader would resolve.
  for (std::string text : {"corda-7", "edge-1", "10.0.0.9:7000", "a:b", "a#b", "a b", "-1", "-x", "x,y", "x]",
                           "a%sb", "Lumeo管理员", "http://h:80/p?q=1#f"}) {
    SCOPED_TRACE(text);
    expectReadsBackAsItself(text, yamlScalar(text));
  }
}

TEST(YamlScalar, DangerousTextsAreQuotedAndReadBackAsThemselves) {
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"a\nb", R"("a\nb")"},
      {"a\r\nevil: 1", R"("a\r\nevil: 1")"},
      {"x\n  injected: true", R"("x\n  injected: true")"},
      {"tab\there", R"("tab\there")"},
      {"bell\x07", R"("bell\a")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1B", R"("esc\e")"},
      {"del\x7F", R"("del\x7F")"},
      {"c1\xC2\x85", R"("c1\N")"},
      {"c1\xC2\x9F", R"("c1\x9F")"},
      {"ls\xE2\x80\xA8", R"("ls\L")"},
      {"ps\xE2\x80\xA9", R"("ps\P")"},
      {"bom\xEF\xBB\xBF", R"("bom\uFEFF")"},
      {" lead", R"(" lead")"},
      {"trail ", R"("trail ")"},
      {"key: value", R"("key: value")"},
      {"a #comment", R"("a #comment")"},
      {"ends:", R"("ends:")"},
      {"#x", R"("#x")"},
      {"&anchor", R"("&anchor")"},
      {"*alias", R"("*alias")"},
      {"!tag", R"("!tag")"},
      {"|", R"("|")"},
      {">x", R"(">x")"},
      {"'q'", R"("'q'")"},
      {"\"q\"", R"("\"q\"")"},
      {"%TAG", R"("%TAG")"},
      {"%s", R"("%s")"},
      {"@at", R"("@at")"},
      {"`tick", R"("`tick")"},
      {"[a, b]", R"("[a, b]")"},
      {"{a: b}", R"("{a: b}")"},
      {"]x", R"("]x")"},
      {"}x", R"("}x")"},
      {",x", R"(",x")"},
      {"?x", R"("?x")"},
      {"? x", R"("? x")"},
      {":x", R"(":x")"},
      {"- item", R"("- item")"},
      {"-", R"("-")"},
      {"back\\slash #", R"("back\\slash #")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(yamlScalar(c.text), c.written);
    expectReadsBackAsItself(c.text, yamlScalar(c.text));
  }
}

TEST(YamlScalar, InvalidUtf8BytesBecomeReplacementCharacters) {
  EXPECT_EQ(yamlScalar("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(yamlScalar("\xC3"), "\"\xEF\xBF\xBD\"");
  expectReadsBackAsItself("a\xEF\xBF\xBD" "b", yamlScalar("a\xFF" "b"));
}

}  // namespace
