// The YAML quoting of outside text against any text: put into a settings
// line as a value and as a key, libyaml reads back exactly the text (invalid
// bytes as U+FFFD) and not one key more or less, and a scalar written plain
// is one that neither YAML 1.1 nor YAML 1.2 would type as anything but text.
#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_text.h"
#include "yaml_scalar.h"
#include "yaml_types.h"

namespace {

// A loaded document, released on every way out.
struct Document {
  yaml_parser_t parser;
  yaml_document_t document;
  bool loaded = false;

  explicit Document(const std::string& text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    loaded = yaml_parser_load(&parser, &document) != 0;
  }
  ~Document() {
    if (loaded) yaml_document_delete(&document);
    yaml_parser_delete(&parser);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  yaml_node_t* node(int index) { return yaml_document_get_node(&document, index); }
};

std::string scalarText(const yaml_node_t* node) {
  if (node == nullptr || node->type != YAML_SCALAR_NODE) fuzz::fail("not a scalar");
  return {reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length};
}

// The pairs of a mapping node as (key node, value node).
std::vector<std::pair<yaml_node_t*, yaml_node_t*>> pairsOf(Document& doc, yaml_node_t* mapping,
                                                           const std::string& text) {
  fuzz::check(mapping != nullptr && mapping->type == YAML_MAPPING_NODE, "not a mapping", text);
  std::vector<std::pair<yaml_node_t*, yaml_node_t*>> pairs;
  for (yaml_node_pair_t* pair = mapping->data.mapping.pairs.start; pair < mapping->data.mapping.pairs.top; ++pair) {
    pairs.emplace_back(doc.node(pair->key), doc.node(pair->value));
  }
  return pairs;
}

// The text read back is the input; a plain scalar must be text to a typed
// reader of either version, and so is never empty (that is null).
void checkScalar(const yaml_node_t* node, const std::string& expected, const std::string& text) {
  fuzz::check(node != nullptr && node->type == YAML_SCALAR_NODE, "the value is not a scalar", text);
  fuzz::check(scalarText(node) == expected, "the text read back is not the input", text);
  if (node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
    fuzz::check(!expected.empty(), "empty and plain: read back as null", text);
    fuzz::check(yamltypes::yaml11Type(expected) == "str", "written plain, but YAML 1.1 types it", text);
    fuzz::check(yamltypes::yaml12Type(expected) == "str", "written plain, but YAML 1.2 types it", text);
  }
}

void checkAsValue(const std::string& scalar, const std::string& expected) {
  const std::string text = "---\nkey: " + scalar + "\nother: x\n";
  Document doc(text);
  fuzz::check(doc.loaded, "the value line is not YAML", text);
  const auto pairs = pairsOf(doc, yaml_document_get_root_node(&doc.document), text);
  fuzz::check(pairs.size() == 2, "not exactly two keys", text);
  fuzz::check(scalarText(pairs[0].first) == "key" && scalarText(pairs[1].first) == "other", "other keys", text);
  checkScalar(pairs[0].second, expected, text);
  fuzz::check(scalarText(pairs[1].second) == "x", "the next line's value changed", text);
}

void checkAsKey(const std::string& scalar, const std::string& expected) {
  const std::string text = "remotes:\n    " + scalar + ": v\nafter: y\n";
  Document doc(text);
  fuzz::check(doc.loaded, "the key line is not YAML", text);
  const auto top = pairsOf(doc, yaml_document_get_root_node(&doc.document), text);
  fuzz::check(top.size() == 2, "not exactly two top-level keys", text);
  fuzz::check(scalarText(top[0].first) == "remotes" && scalarText(top[1].first) == "after", "other top keys", text);
  fuzz::check(scalarText(top[1].second) == "y", "the next line's value changed", text);
  const auto remotes = pairsOf(doc, top[0].second, text);
  fuzz::check(remotes.size() == 1, "not exactly one remote", text);
  checkScalar(remotes[0].first, expected, text);
  fuzz::check(remotes[0].second != nullptr && remotes[0].second->type == YAML_SCALAR_NODE &&
                  scalarText(remotes[0].second) == "v",
              "the remote's value changed", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  const std::string scalar = lumeo::yamlScalar(input);
  const std::string expected = fuzz::withReplacements(input);

  fuzz::check(scalar.find('\n') == std::string::npos && scalar.find('\r') == std::string::npos,
              "the scalar spans lines", scalar);
  fuzz::check(fuzz::validUtf8(scalar), "the scalar is not valid UTF-8", scalar);
  if (input.empty()) fuzz::check(scalar == "\"\"", "empty text not written \"\"", scalar);

  checkAsValue(scalar, expected);
  // A YAML reader takes no one-line key longer than 1024 characters, some
  // counting a character above U+FFFF as two UTF-16 units: yamlKey refuses
  // exactly those, and every key it gives is read back, the empty one
  // included.
  std::string key = "unset";
  const trel::Error keyError = lumeo::yamlKey("name", input, key);
  std::vector<char32_t> characters;
  fuzz::codePoints(scalar, characters);
  std::size_t units = 0;
  for (const char32_t c : characters) units += c > 0xFFFF ? 2 : 1;
  fuzz::check(static_cast<bool>(keyError) == (units > 1024), "yamlKey's limit is not 1024 UTF-16 units", scalar);
  if (keyError) {
    fuzz::check(key == "unset", "yamlKey wrote a key it refused", scalar);
  } else {
    fuzz::check(key == scalar, "yamlKey's text is not yamlScalar's", scalar);
    checkAsKey(key, expected);
  }
  return 0;
}
