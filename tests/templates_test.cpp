/*
 * Checks the settings templates of the services and the filling of their "%s" placeholders. One
 * table holds the expected shape of each template, and the tests looping over it compare the
 * filled texts with stored files and check layout, placeholder count and YAML syntax. They fill
 * through one helper with fixed arguments, so results are repeatable. The other tests pin the
 * service lists, the lines the placeholders stand in, and what filling does with missing, surplus
 * or placeholder-like arguments.
 */
#include "templates.h"

#include <gtest/gtest.h>
#include <yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "test_files.h"

namespace {

using lumeo::fillTemplate;
using lumeo::ServiceId;
using lumeo::serviceName;
using lumeo::templateText;
using testfiles::readFile;

struct Template {
  ServiceId service;
  int placeholders;
  bool lastLineEnd;
};

// The number here must match the arguments filledWithExampleArguments passes for the same service.
// The two entries with false end in the middle of a line: pelm in "keep: 0", vistal in ":8080/".
const Template kTemplates[] = {
    {ServiceId::corda, 1, true},   {ServiceId::velkin, 2, true}, {ServiceId::pelm, 2, false},
    {ServiceId::vistal, 0, false}, {ServiceId::stower, 0, true},
};

// Counts matches that don't overlap: "\n\n" is found once in "\n\n\n". An empty what would never
// move pos forward, so the loop would not end.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

bool parsesAsYaml(std::string_view text) {
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  // The parser reads the caller's bytes in place, so text must stay alive until the parser is
  // deleted.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = yaml_parser_load(&parser, &document) != 0;
  if (ok) {
    // Empty input loads without error but has no root node, hence the null check before the type
    // is read. A lone scalar or a list is refused too.
    ok = yaml_document_get_root_node(&document) != nullptr &&
         yaml_document_get_root_node(&document)->type == YAML_MAPPING_NODE;
    // Only a successful load leaves a document to free; the parser is freed on both paths.
    yaml_document_delete(&document);
  }
  yaml_parser_delete(&parser);
  return ok;
}

// The arguments the writers would pass, with a fixed token seed.
constexpr std::string_view kSeed = "0123456789abcdef0123456789abcdef";

std::string filledWithExampleArguments(ServiceId service) {
  std::string_view text = templateText(service);
  switch (service) {
    case ServiceId::corda: return fillTemplate(text, {kSeed});
    case ServiceId::velkin: return fillTemplate(text, {"corda-7", kSeed});
    case ServiceId::pelm: return fillTemplate(text, {"edge-1", "10.0.0.9:7000"});
    case ServiceId::vistal:
    case ServiceId::stower: break;
  }
  return std::string(text);
}

TEST(Templates, EveryServiceHasItsNameAndTemplateInListOrder) {
  ASSERT_EQ(lumeo::kServices.size(), 5u);
  const char* const names[] = {"corda", "velkin", "pelm", "vistal", "stower"};
  for (std::size_t i = 0; i < lumeo::kServices.size(); ++i) {
    const ServiceId service = lumeo::kServices[i];
    // Ties the enum values to positions in the list: corda is 0, stower is 4.
    EXPECT_EQ(static_cast<std::size_t>(service), i);
    EXPECT_EQ(serviceName(service), names[i]);
    EXPECT_FALSE(templateText(service).empty()) << names[i];
  }
}

// The order start brings the services up in, and the words the bash
// completion offers after 'start'.
TEST(Templates, StartServicesAreTheFourStartedInTheirOrder) {
  // Not the order of kServices: pelm moves from third to last, and stower is absent.
  const std::vector<std::string_view> expected = {"corda", "velkin", "vistal", "pelm"};
  EXPECT_EQ(std::vector<std::string_view>(lumeo::kStartServices.begin(), lumeo::kStartServices.end()), expected);
}

TEST(Templates, FilledTextsEqualTheExpectedFiles) {
#ifndef LUMEO_EXAMPLE_VALUES
  GTEST_SKIP() << "built with values other than config/values.example";
#endif
  for (const Template& t : kTemplates) {
    SCOPED_TRACE(serviceName(t.service));
    // Appended, not joined with +: GCC 12 at -O2 takes the temporaries of
    // a + chain for out-of-bounds copies (-Warray-bounds).
    std::string expectedFile = LUMEO_TEST_DIR "/expected/";
    expectedFile.append(serviceName(t.service)).append(".yaml");
    EXPECT_EQ(filledWithExampleArguments(t.service), readFile(expectedFile));
  }
}

TEST(Templates, LayoutHoldsForEveryTemplate) {
  for (const Template& t : kTemplates) {
    SCOPED_TRACE(serviceName(t.service));
    std::string_view text = templateText(t.service);
    EXPECT_TRUE(text.starts_with("---\n"));
    EXPECT_EQ(text.ends_with('\n'), t.lastLineEnd);
    EXPECT_EQ(text.find('\t'), std::string_view::npos);
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.find('\0'), std::string_view::npos);
    EXPECT_EQ(text.find("\n\n"), std::string_view::npos) << "blank line";
    EXPECT_EQ(count(text, " \n"), 0u) << "trailing blank";
    EXPECT_FALSE(text.ends_with(' '));
    // No "%" but the placeholders: the build-time values may not bring one.
    EXPECT_EQ(count(text, "%"), count(text, "%s"));
    EXPECT_EQ(count(text, "%s"), static_cast<std::size_t>(t.placeholders));
    // Every build-time marker was replaced.
    EXPECT_EQ(text.find('@'), std::string_view::npos);
    // Parsed only once filled, since a plain YAML value may not start with "%".
    EXPECT_TRUE(parsesAsYaml(filledWithExampleArguments(t.service)));
    bool onlyAscii = true;
    // Where char is signed, a byte such as 0xE7 is negative and would pass as below 0x80 without
    // the cast.
    for (char c : text) onlyAscii = onlyAscii && static_cast<unsigned char>(c) < 0x80;
    EXPECT_EQ(onlyAscii, t.service != ServiceId::vistal);
  }
  EXPECT_NE(templateText(ServiceId::vistal).find("  name: Lumeo\xE7\xAE\xA1\xE7\x90\x86\xE5\x91\x98\n"),
            std::string_view::npos);
}

TEST(Templates, PlaceholdersSitWhereTheWritersFillThem) {
  // The line ends on both sides pin the whole line, its indentation included, and the count of 1
  // rules out a second copy.
  EXPECT_EQ(count(fillTemplate(templateText(ServiceId::velkin), {"ID", "SEED"}), "\n  ident: ID\n"), 1u);
  EXPECT_EQ(count(fillTemplate(templateText(ServiceId::velkin), {"ID", "SEED"}), "\ntoken_seed: SEED\n"), 1u);
  EXPECT_EQ(count(fillTemplate(templateText(ServiceId::corda), {"SEED"}), "\ntoken_seed: SEED\n"), 1u);
  EXPECT_EQ(count(fillTemplate(templateText(ServiceId::pelm), {"K", "V"}), "\n  remotes:\n    K: V\n"), 1u);
  // No name and no address: four blanks, a colon and a blank.
  EXPECT_EQ(count(fillTemplate(templateText(ServiceId::pelm), {"", ""}), "\n    : \n"), 1u);
  EXPECT_TRUE(templateText(ServiceId::pelm).ends_with("\n  keep: 0"));
  std::string_view vistal = templateText(ServiceId::vistal);
  // Takes the last line along with the line end before it. This relies on vistal having no final
  // line end; with one, the rest would be just "\n".
  EXPECT_TRUE(vistal.substr(vistal.rfind('\n')).starts_with("\nstower_addr: http://"));
  EXPECT_TRUE(vistal.ends_with(":8080/"));
}

TEST(Templates, FillReplacesPlaceholdersInOrderAndNeverRescans) {
  struct Case {
    // A std::string with an explicit length, so that the case with a NUL byte keeps the "%s"
    // behind it: 6 bytes in, 5 out.
    std::string text;
    std::vector<std::string_view> args;
    std::string expected;
  } cases[] = {
      {"a: %s\nb: %s\n", {"1", "2"}, "a: 1\nb: 2\n"},
      {"a: %s\nb: %s\n", {"%s", "2"}, "a: %s\nb: 2\n"},
      {"a: %s\nb: %s\n", {"x%sy%s", "z"}, "a: x%sy%s\nb: z\n"},
      {"%s%s", {"%", "s"}, "%s"},
      {"%s: %s", {"", ""}, ": "},
      {"no placeholder", {"unused"}, "no placeholder"},
      {"%s and %s", {"one"}, "one and %s"},
      {std::string("nul\0%s", 6), {"x"}, std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) {
    std::string got;
    // Handles one or two arguments; a case with any other number would compare an empty string.
    switch (c.args.size()) {
      case 1: got = fillTemplate(c.text, {c.args[0]}); break;
      case 2: got = fillTemplate(c.text, {c.args[0], c.args[1]}); break;
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(Templates, IdentifierHoldingPlaceholderKeepsTheSeedInPlace) {
  // If inserted text were scanned again, the seed would land inside the identifier, and the
  // token_seed line would keep its "%s".
  std::string text = fillTemplate(templateText(ServiceId::velkin), {"a%sb", kSeed});
  EXPECT_EQ(count(text, "\n  ident: a%sb\n"), 1u);
  std::string seedLine = "\ntoken_seed: ";  // appended: see FilledTextsEqualTheExpectedFiles
  seedLine.append(kSeed).append("\n");
  EXPECT_EQ(count(text, seedLine), 1u);
}

}  // namespace
