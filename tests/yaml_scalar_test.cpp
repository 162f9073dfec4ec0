#include "yaml_scalar.h"

#include <gtest/gtest.h>
#include <yaml.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "templates.h"
#include "yaml_types.h"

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

// Texts that every reader, YAML 1.1 or 1.2, reads back as these characters:
// written as they stand. Some stand close to a typed form.
const std::vector<std::string> kOrdinary = {"corda-7",
                                            "edge-1",
                                            "10.0.0.9:7000",
                                            "a:b",
                                            "a#b",
                                            "a b",
                                            "-x",
                                            "abc123",
                                            "deadbeef",
                                            "x,y",
                                            "x]",
                                            "a%sb",
                                            "Lumeo管理员",
                                            "http://h:80/p?q=1#f",
                                            "caf\xC3\xA9",
                                            "\xC2\xA0nbsp-inside-is-printable",
                                            "host.example.com",
                                            "v1.2",
                                            "1a",
                                            "1e",
                                            "e3",
                                            "0xZZ",
                                            "1.2.3a",
                                            "x1:20",
                                            "1:2x",
                                            "1:20a",
                                            "2001:db8::1",
                                            "10.0.0.9",
                                            "1.2.3",
                                            "1.2.3e",
                                            "12-01-2024",
                                            "2024-x",
                                            "yess",
                                            "nope",
                                            "onx",
                                            "offset",
                                            "nulls",
                                            "truth",
                                            "Y2K",
                                            "NaNa",
                                            "infix",
                                            "<<<",
                                            "==",
                                            "+",
                                            "1_a",
                                            "0o8x",
                                            "1+2",
                                            "1 2"};

TEST(YamlScalar, OrdinaryTextsStayAsTheyAre) {
  for (const std::string& text : kOrdinary) {
    EXPECT_EQ(yamlScalar(text), text) << text;
    EXPECT_TRUE(yamltypes::plainIsText(text))
        << text << " is typed by " << yamltypes::yaml11Type(text) << "/" << yamltypes::yaml12Type(text);
  }
}

// Written plain, the empty text reads back as null in a value and makes the
// remote's line "    : ", which libyaml refuses: it is written "".
TEST(YamlScalar, EmptyTextIsWrittenQuoted) {
  EXPECT_EQ(yamlScalar(""), "\"\"");
  expectReadsBackAsItself("", yamlScalar(""));
  std::string key = "unset";
  ASSERT_FALSE(lumeo::yamlKey("name", "", key));
  EXPECT_EQ(key, "\"\"");

  // Not null: the value node is a quoted scalar, not an empty plain one.
  const std::string doc = lumeo::fillTemplate(kValueLine, {yamlScalar("")});
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  ASSERT_TRUE(yaml_parser_load(&parser, &document));
  const yaml_node_t* corda =
      yaml_document_get_node(&document, yaml_document_get_root_node(&document)->data.mapping.pairs.start->value);
  const yaml_node_t* ident = yaml_document_get_node(&document, corda->data.mapping.pairs.start->value);
  EXPECT_EQ(ident->data.scalar.style, YAML_DOUBLE_QUOTED_SCALAR_STYLE) << doc;
  yaml_document_delete(&document);
  yaml_parser_delete(&parser);
}

TEST(YamlScalar, PlainTextsReadBackAsThemselves) {
  for (const std::string& text : kOrdinary) {
    SCOPED_TRACE(text);
    expectReadsBackAsItself(text, yamlScalar(text));
  }
}

// The forms of YAML 1.1's type repository and of YAML 1.2's core schema: a
// plain scalar of any of them reads back as null, a boolean, a number, a
// date, a merge or a value, so each is written double-quoted.
TEST(YamlScalar, TypedTextsAreQuoted) {
  const std::vector<std::string> published = {
      // null
      "~", "null", "Null", "NULL",
      // booleans, both versions
      "true", "True", "TRUE", "false", "False", "FALSE", "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
      "on", "On", "ON", "off", "Off", "OFF",
      // merge and value keys
      "<<", "=",
      // integers
      "0", "123", "-1", "+1", "-0", "017", "-017", "0o17", "0x1F", "0xff", "-0x1F", "0b101", "+0b1_0", "1_000", "0_7",
      "1:20", "190:20:30", "-1:20", "12345678901234567890",
      // floats
      "1.5", ".5", "5.", "-.5", "+1.5", "1e3", "1E3", "-1e-3", "6.8523015e+5", "1_000.5", "20:30.15", "1:20.", ".",
      "-.", "1.2.3e+5", ".inf", ".Inf", ".INF", "-.inf", "+.Inf", ".nan", ".NaN", ".NAN",
      // timestamps
      "2024-01-01", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-15T02:59:43.1Z",
      "2002-1-2 3:04:05"};
  for (const std::string& text : published) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(yamltypes::plainIsText(text)) << "not a typed form of either version";
    EXPECT_EQ(yamlScalar(text), "\"" + text + "\"");
    expectReadsBackAsItself(text, yamlScalar(text));
  }
}

// Readers are more lenient than the published patterns (Go's number
// prefixes, Ruby's "," in numbers, other letter cases): these are quoted too.
TEST(YamlScalar, LenientReadersFormsAreQuoted) {
  for (std::string text :
       {"685.230_15e+03", "nULL",  "tRUE",        "yEs",      "oN",        "0X1F", "0O17",      "0B101", "0x1p3",
        "0x_1F",          "1,000", "-1,000.5",    "_",        "1__0",      "inf",  "-Infinity", "NaN",   "+.nan",
        "1_0:2_0",        "1:99",  "-2024-01-01", "2024-1-1", "2024-13-99"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(yamlScalar(text), "\"" + text + "\"");
    expectReadsBackAsItself(text, yamlScalar(text));
  }
}

// The kinds the build's values check names; only kSameText is written plain.
// The decimals, which the build lets the templates carry plain, are checked
// against the independent patterns: integers to both versions, so their
// digits read back as written.
TEST(PlainReading, EachFormHasItsKind) {
  using lumeo::PlainReading;
  struct Case {
    PlainReading kind;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {PlainReading::kSameText,
       {"edge-1", "10.0.0.9", "1.2.3", "12-01-2024", "0xZZ", "1e", "-x", "a:b", "a#b", "nano"}},
      {PlainReading::kDecimal, {"0", "7", "-45", "123456789012345678", "-123456789012345678"}},
      {PlainReading::kLongDecimal, {"1234567890123456789", "-1234567890123456789"}},
      {PlainReading::kNullOrBoolean, {"~", "null", "NULL", "yes", "Off", "y", "N", "<<", "="}},
      {PlainReading::kSpecialFloat, {".inf", "-.Inf", "+.inf", ".NaN", "nan", "Infinity"}},
      {PlainReading::kDate, {"2024-01-01", "2001-12-14t21:59:43.10-05:00", "-2024-1-1"}},
      {PlainReading::kLeadingZero, {"017", "-0123", "+012", "0_7", "00000000001"}},
      {PlainReading::kOtherNumber,
       {"+1", "-0", "0x1F", "0o17", "0b101", "1_000", "1,000", "1:20", "1.5", ".5", "5.", ".", "1e3", "1.2.3e+5",
        "0x1p3"}},
      {PlainReading::kNotPlain,
       {"", "&a", "*a", "!a", "?a", "#a", "'a'", "a:", "a: b", "a #b", " a", "a ", "-", "- a", "a\tb", "\xFF"}},
  };
  for (const Case& c : cases) {
    for (const std::string& text : c.texts) {
      SCOPED_TRACE(text);
      EXPECT_EQ(lumeo::plainReading(text), c.kind);
      const bool plain = c.kind == PlainReading::kSameText;
      EXPECT_EQ(yamlScalar(text) == text, plain);
      if (c.kind == PlainReading::kDecimal || c.kind == PlainReading::kLongDecimal) {
        EXPECT_EQ(yamltypes::yaml11Type(text), "int");
        EXPECT_EQ(yamltypes::yaml12Type(text), "int");
      }
    }
  }
}

TEST(YamlKey, WrittenAsTheScalarUpToTheLimit) {
  std::string key;
  ASSERT_FALSE(lumeo::yamlKey("name", "edge-1", key));
  EXPECT_EQ(key, "edge-1");
  ASSERT_FALSE(lumeo::yamlKey("name", "null", key));
  EXPECT_EQ(key, "\"null\"");
}

// libyaml counts a one-line key in characters, quotes and escapes included,
// and takes at most 1024: each case is written as a key and read back.
TEST(YamlKey, LongerThan1024CharactersIsAnError) {
  const std::string e = "\xC3\xA9";  // two bytes, one character
  auto times = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string text;
    std::size_t written;  // characters of the written key
  } cases[] = {
      {std::string(1024, 'a'), 1024},
      {std::string(1025, 'a'), 1025},
      {times(e, 1024), 1024},
      {times(e, 1025), 1025},
      {"\n" + std::string(1020, 'a'), 1024},  // quotes and the two-character escape
      {"\n" + std::string(1021, 'a'), 1025},
      {"1" + std::string(1021, '0'), 1024},  // a number: quoted
      {"1" + std::string(1022, '0'), 1025},
      {"\xFF" + std::string(1021, 'a'), 1024},  // U+FFFD: one character of three bytes
      {"\xFF" + std::string(1022, 'a'), 1025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string key = "unchanged";
    const trel::Error error = lumeo::yamlKey("/m/monitor.yaml: name", c.text, key);
    const std::string entry = "type: velk\nremotes:\n  " + lumeo::yamlScalar(c.text) + ": v\n";
    if (c.written <= 1024) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(key, lumeo::yamlScalar(c.text));
      ASSERT_TRUE(pairsUnder(entry, {"remotes"}).has_value());
      EXPECT_EQ(pairsUnder(entry, {"remotes"})->size(), 1u);
    } else {
      EXPECT_EQ(error.message(),
                "/m/monitor.yaml: name: too long for a YAML key (1025 characters written, at most 1024)");
      EXPECT_EQ(key, "unchanged");
      EXPECT_FALSE(pairsUnder(entry, {"remotes"}).has_value()) << "libyaml takes a key of 1025 characters";
    }
  }
}

// Readers that count in UTF-16 units (JavaScript's) see a character above
// U+FFFF as two, and refuse a key that libyaml would take.
TEST(YamlKey, CharactersAboveFFFFCountAsTwo) {
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600
  auto times = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += grin;
    return out;
  };
  std::string key;
  ASSERT_FALSE(lumeo::yamlKey("name", times(512), key));
  EXPECT_EQ(key, times(512));
  ASSERT_FALSE(lumeo::yamlKey("name", times(511) + "ab", key));
  key = "unchanged";
  EXPECT_EQ(lumeo::yamlKey("name", times(513), key).message(),
            "name: too long for a YAML key (1026 characters written, at most 1024)");
  EXPECT_EQ(lumeo::yamlKey("name", times(512) + "a", key).message(),
            "name: too long for a YAML key (1025 characters written, at most 1024)");
  EXPECT_EQ(key, "unchanged");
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
  EXPECT_EQ(yamlScalar("a\xFF"
                       "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(yamlScalar("\xC3"), "\"\xEF\xBF\xBD\"");
  expectReadsBackAsItself(
      "a\xEF\xBF\xBD"
      "b",
      yamlScalar("a\xFF"
                 "b"));
}

}  // namespace
