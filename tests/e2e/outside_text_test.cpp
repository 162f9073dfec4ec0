// Outside text written into the settings files: the operator's identifier in
// velkin's file, the monitor's name and address in pelm's. Every file the
// real binary writes is read back with libyaml and judged as a typed YAML
// 1.1 or 1.2 reader would: the same keys as with an ordinary input, and the
// very texts that went in.
#include <gtest/gtest.h>
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "tool_run.h"
#include "yaml_types.h"

namespace {

using e2e::readFile;
using e2e::settingsPath;
using e2e::writeFile;

// One scalar of a settings file: the keys that lead to it from the root
// (a list item as "-<index>"), its text, and whether the key that holds it
// and the scalar itself were written plain.
struct Leaf {
  std::vector<std::string> path;
  std::string text;
  bool keyPlain = false;
  bool textPlain = false;
};

bool samePlace(const Leaf& a, const Leaf& b) { return a.path == b.path && a.text == b.text; }

std::string show(const std::vector<Leaf>& leaves) {
  std::string out;
  for (const Leaf& leaf : leaves) {
    for (const std::string& key : leaf.path) out += "[" + key + "]";
    out += " = <" + leaf.text + ">\n";
  }
  return out;
}

std::string scalarText(const yaml_node_t* node) {
  return {reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length};
}

void flatten(yaml_document_t* doc, const yaml_node_t* node, std::vector<std::string>& path, bool keyPlain,
             std::vector<Leaf>& out) {
  switch (node->type) {
    case YAML_SCALAR_NODE:
      out.push_back({path, scalarText(node), keyPlain, node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE});
      return;
    case YAML_SEQUENCE_NODE: {
      int index = 0;
      for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
        path.push_back("-" + std::to_string(index++));
        flatten(doc, yaml_document_get_node(doc, *item), path, false, out);
        path.pop_back();
      }
      return;
    }
    case YAML_MAPPING_NODE:
      for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        const yaml_node_t* key = yaml_document_get_node(doc, pair->key);
        if (key->type != YAML_SCALAR_NODE) {
          out.push_back({path, "<a key that is not a scalar>"});
          continue;
        }
        path.push_back(scalarText(key));
        flatten(doc, yaml_document_get_node(doc, pair->value), path, key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE,
                out);
        path.pop_back();
      }
      return;
    default: out.push_back({path, "<no node>"});
  }
}

// The scalars of the first document of `text`, or nothing when libyaml
// refuses the text; `problem` then says why.
std::optional<std::vector<Leaf>> readBack(const std::string& text, std::string* problem = nullptr) {
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::optional<std::vector<Leaf>> leaves;
  if (yaml_parser_load(&parser, &document)) {
    leaves.emplace();
    std::vector<std::string> path;
    if (const yaml_node_t* root = yaml_document_get_root_node(&document)) {
      flatten(&document, root, path, false, *leaves);
    }
    yaml_document_delete(&document);
  } else if (problem != nullptr) {
    *problem = parser.problem ? parser.problem : "?";
  }
  yaml_parser_delete(&parser);
  return leaves;
}

// `text` as a double-quoted YAML scalar, for the monitor file the console
// would write.
std::string quotedForMonitor(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string monitorFile(const std::string& name, const std::string& addr) {
  return "name: " + quotedForMonitor(name) + "\naddr: " + quotedForMonitor(addr) + "\nstatus: 1\n";
}

// An identifier travels as one word of an answer line: no blank, no control.
bool fitsOneWord(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return !text.empty();
}

const std::vector<std::string> kCordaIdent = {"corda", "ident"};
const std::vector<std::string> kSeed = {"token_seed"};
const std::vector<std::string> kRemotes = {"handlers", "-0", "remotes"};

// Texts that a reader types, or that change the structure, when written as
// they stand; and a few ordinary ones.
const std::vector<std::string> kHostile = {
    // null and booleans of YAML 1.1 and 1.2
    "null", "~", "Null", "NULL", "true", "True", "FALSE", "yes", "Yes", "NO", "y", "Y", "n", "N", "on", "On", "OFF",
    "Off",
    // merge and value keys
    "<<", "=",
    // integers in every form
    "123", "0", "-1", "+1", "0x1F", "0o17", "017", "012345", "0b101", "1_000", "1:20", "190:20:30",
    // floats
    "1.5", ".5", "5.", "1e3", "6.8523015e+5", "1_000.5", "20:30.15", ".inf", "-.Inf", "+.INF", ".nan", ".NaN",
    "1.2.3e+5",
    // timestamps
    "2024-01-01", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
    // structure
    "a: b", "x #c", "#x", "&a", "*a", "!!str", "!x", "- x", "-", "?", "[a]", "{a: b}", "|", ">", "'q'", "\"q\"", "%s",
    "@x", "`x", " lead", "trail ", "ends:", "x\ninjected: true", "tab\tx", "back\\slash",
    // ordinary
    "edge-1", "10.0.0.9:7000", "10.0.0.9", "abc123", "relay.example.com", "Lumeo管理员"};

class OutsideText : public e2e::SandboxTest {
 protected:
  // The settings of velkin and pelm as init writes them for ordinary input,
  // read back, the seed masked: what every other run must give, but for
  // the outside texts.
  void SetUp() override {
    e2e::SandboxTest::SetUp();
    writeFile(e2e::monitorPath(), monitorFile("edge-1", "10.0.0.9:7000"));
    const auto r = e2e::runTool({.args = {"init"}, .input = e2e::kAnswers});
    ASSERT_EQ(r.status, 0) << r.err;
    velkin_ = leaves("velkin");
    pelm_ = leaves("pelm");
    ASSERT_FALSE(velkin_.empty());
    ASSERT_FALSE(pelm_.empty());
  }

  std::vector<Leaf> leaves(const std::string& service) {
    std::string problem;
    const std::string text = readFile(settingsPath(service));
    auto got = readBack(text, &problem);
    if (!got) {
      ADD_FAILURE() << service << "'s settings do not parse (" << problem << "):\n" << text;
      return {};
    }
    for (Leaf& leaf : *got) {
      if (leaf.path == kSeed) leaf.text = "<seed>";
    }
    return *got;
  }

  // velkin's file holds `ident` in the place of the ordinary identifier, and
  // nothing else changed.
  void expectVelkin(const std::string& ident) {
    const std::vector<Leaf> got = leaves("velkin");
    ASSERT_EQ(got.size(), velkin_.size()) << show(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      Leaf want = velkin_[i];
      if (want.path == kCordaIdent) {
        want.text = ident;
        if (got[i].textPlain) {
          EXPECT_TRUE(yamltypes::plainIsText(ident))
              << "written plain, read as " << yamltypes::yaml11Type(ident) << "/" << yamltypes::yaml12Type(ident);
        }
      }
      EXPECT_TRUE(samePlace(got[i], want)) << "velkin's settings:\n" << show(got);
    }
  }

  // pelm's file holds one remote, `name` to `addr`, and nothing else changed.
  void expectPelm(const std::string& name, const std::string& addr) {
    const std::vector<Leaf> got = leaves("pelm");
    ASSERT_EQ(got.size(), pelm_.size()) << show(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      Leaf want = pelm_[i];
      const bool remote =
          want.path.size() == kRemotes.size() + 1 && std::equal(kRemotes.begin(), kRemotes.end(), want.path.begin());
      if (remote) {
        want.path.back() = name;
        want.text = addr;
        if (got[i].keyPlain) {
          EXPECT_TRUE(yamltypes::plainIsText(name))
              << "name written plain, read as " << yamltypes::yaml11Type(name) << "/" << yamltypes::yaml12Type(name);
        }
        if (got[i].textPlain) {
          EXPECT_TRUE(yamltypes::plainIsText(addr))
              << "addr written plain, read as " << yamltypes::yaml11Type(addr) << "/" << yamltypes::yaml12Type(addr);
        }
      }
      EXPECT_TRUE(samePlace(got[i], want)) << "pelm's settings:\n" << show(got);
    }
  }

  std::vector<Leaf> velkin_;
  std::vector<Leaf> pelm_;
};

TEST_F(OutsideText, InitWritesIdentifierNameAndAddressThatReadBackAsThemselves) {
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    const std::string ident = fitsOneWord(text) ? text : "corda-7";
    writeFile(e2e::monitorPath(), monitorFile(text, text));
    const auto r = e2e::runTool({.args = {"init"}, .input = "Y\n" + ident + "\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectVelkin(ident);
    expectPelm(text, text);
  }
}

TEST_F(OutsideText, StartPelmWritesNameAndAddressThatReadBackAsThemselves) {
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    writeFile(e2e::monitorPath(), monitorFile(text, text));
    const auto r = e2e::runTool({.args = {"start", "pelm"}});
    ASSERT_EQ(r.out, e2e::kOk) << r.err;
    expectPelm(text, text);
  }
}

// Empty outside texts are texts: a monitor file without a name or an
// address, or an empty answer at the identifier prompt, still gives files
// that every reader parses, with the empty text where the value goes (not
// null, and not a key left out).
TEST_F(OutsideText, EmptyTextsReadBackAsTheEmptyText) {
  struct Case {
    const char* what;
    std::string monitor;
    std::string name, addr;
  } cases[] = {
      {"no name", "addr: 10.0.0.9:7000\nstatus: 1\n", "", "10.0.0.9:7000"},
      {"empty name", "name: \"\"\naddr: 10.0.0.9:7000\nstatus: 1\n", "", "10.0.0.9:7000"},
      {"no address", "name: edge-1\nstatus: 1\n", "edge-1", ""},
      {"neither", "status: 1\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(e2e::monitorPath(), c.monitor);
    auto r = e2e::runTool({.args = {"init"}, .input = "Y\n\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectVelkin("");
    expectPelm(c.name, c.addr);

    e2e::removeTree(settingsPath("pelm"));
    r = e2e::runTool({.args = {"start", "pelm"}, .env = e2e::loggingEnvironment()});
    EXPECT_EQ(r.out, e2e::kOk) << r.err;
    expectPelm(c.name, c.addr);
    e2e::removeTree(e2e::kSystemctlLog);
  }
}

// Written as a one-line key, the name may span at most 1024 characters,
// quotes included; a longer one would make pelm's file unreadable, so it is
// refused and pelm's old file stays.
TEST_F(OutsideText, NameTooLongForAKeyFailsAndKeepsPelmsFile) {
  std::string grins;  // U+1F600, two UTF-16 units: JavaScript's readers count 1024 here
  for (int i = 0; i < 512; ++i) grins += "\xF0\x9F\x98\x80";
  struct Case {
    std::string name;
    bool fits;
    int written = 1025;  // characters, when it does not fit
  } cases[] = {
      {std::string(1024, 'n'), true},
      {std::string(1025, 'n'), false},
      {"1" + std::string(1021, '0'), true},  // a number: two quotes added
      {"1" + std::string(1022, '0'), false},
      {std::string(1021, 'n') + "\n", false},  // the escape takes two characters
      {grins, true},
      {grins + "\xF0\x9F\x98\x80", false, 1026},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string tooLong = e2e::monitorPath() + ": name: too long for a YAML key (" + std::to_string(c.written) +
                                " characters written, at most 1024)";
    writeFile(settingsPath("pelm"), e2e::oldSettings("pelm"));
    writeFile(settingsPath("vistal"), e2e::oldSettings("vistal"));
    writeFile(e2e::monitorPath(), monitorFile(c.name, "10.0.0.9:7000"));

    auto r = e2e::runTool({.args = {"init"}, .input = e2e::kAnswers});
    if (c.fits) {
      EXPECT_EQ(r.status, 0) << r.err;
      expectPelm(c.name, "10.0.0.9:7000");
    } else {
      e2e::expectInitFailure(r, tooLong);
      EXPECT_EQ(readFile(settingsPath("pelm")), e2e::oldSettings("pelm"));
      EXPECT_EQ(readFile(settingsPath("vistal")), e2e::oldSettings("vistal"));  // init stopped at pelm
      EXPECT_FALSE(e2e::exists(settingsPath("pelm") + ".tmp"));
    }

    writeFile(settingsPath("pelm"), e2e::oldSettings("pelm"));
    const std::string& log = e2e::kSystemctlLog;
    r = e2e::runTool({.args = {"start", "pelm"}, .env = e2e::loggingEnvironment()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (c.fits) {
      EXPECT_EQ(r.out, e2e::kOk);
      expectPelm(c.name, "10.0.0.9:7000");
    } else {
      EXPECT_EQ(r.out, e2e::reply(500, tooLong));
      EXPECT_EQ(readFile(settingsPath("pelm")), e2e::oldSettings("pelm"));
      EXPECT_FALSE(e2e::exists(log)) << readFile(log);
    }
    e2e::removeTree(log);
  }
}

}  // namespace
