// Reading YAML from libyaml's event stream: the parser and its events
// released on every way out, the nodes a decoder needs, the YAML 1.2 core
// schema's null and integers, and a composer that reads one node at a time
// so that a decoder can stop at the first thing it refuses.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trel/error.h"

namespace lumeo::yaml_events {

using trel::Error;

// libyaml's parser, released on every way out.
struct Parser {
  yaml_parser_t parser;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() { yaml_parser_delete(&parser); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// One parser event, released on every way out.
struct Event {
  yaml_event_t event;
  bool held = false;
  Event() = default;
  ~Event() { clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void clear() {
    if (held) yaml_event_delete(&event);
    held = false;
  }
};

// What the decoder keeps of a node: enough to decode a field from it, also
// when an alias names it again. Nothing is ever copied for an alias, so a
// file of many aliases costs no more than its own length.
struct Node {
  yaml_node_type_t type = YAML_SCALAR_NODE;
  yaml_mark_t mark{};
  std::string text;  // scalars only
  bool plain = false;
  bool tagged = false;  // an explicit tag, "!" included
  std::string tag;
};

// "<path>:<line>:<column>: ", where a message about `mark` begins.
std::string where(std::string_view path, const yaml_mark_t& mark);

// The parser's own failure, with its position.
Error parserError(std::string_view path, const yaml_parser_t& parser);

// libyaml's bytes as a text; a null pointer gives the empty text.
std::string text(const yaml_char_t* bytes, std::size_t length);
std::string text(const yaml_char_t* bytes);

// The YAML 1.2 core schema's null: "~", "null", "Null", "NULL" or nothing,
// written plain. A quoted "" is an empty text, not null.
bool isNull(const Node& node);

// "a list", "a mapping" or "a scalar".
const char* kindName(const Node& node);

inline constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// A tag as it could be written: "!!str" for the standard ones, "!local" as
// it stands, "!<uri>" otherwise, with every byte outside printable ASCII
// percent-encoded as in a tag URI, so an error stays one readable line.
std::string writtenTag(std::string_view tag);

enum class IntResult { kOk, kNotInteger, kOutOfRange };

// A YAML 1.2 core schema integer: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
IntResult parseInteger(std::string_view text, std::int64_t& value);

// Builds the first document's nodes straight from libyaml's events, keeping
// only what a field could need. libyaml's own document loader is not used:
// it cannot stop early, so a deeply nested file would cost time quadratic in
// its depth before anything could refuse it, and it holds every node of the
// file at once. Errors and positions are the ones that loader reports.
class Composer {
 public:
  Composer(yaml_parser_t& parser, std::string_view path, int maxDepth)
      : parser_(parser), path_(path), maxDepth_(maxDepth) {}

  // The failure that stopped the composer: the parser's, an undefined or
  // duplicate anchor, or nesting too deep.
  const Error& failure() const { return failure_; }

  // The next event; false once the parser fails.
  bool parse(Event& event);

  // The node that `first` starts, read to its end: a collection's children
  // are read and dropped, their anchors kept. `storage` holds the node
  // unless an anchor keeps it; nullptr once anything fails. `depth` is the
  // number of collections around the node. Unless `wanted`, a scalar
  // without an anchor is not even copied: only its events are read.
  const Node* node(Event& first, int depth, Node& storage, bool wanted = true);

  // The node of a collection's start event, its anchor registered before
  // its children are read, as they may refer to it. Refuses a collection
  // nested deeper than the composer's maximum depth.
  const Node* openCollection(Event& first, int depth, Node& storage);

 private:
  const Node* keep(const yaml_char_t* anchor, Node& storage);

  yaml_parser_t& parser_;
  std::string_view path_;
  int maxDepth_;
  Error failure_;
  // References to the elements stay valid while more are added.
  std::unordered_map<std::string, Node> anchors_;
};

}  // namespace lumeo::yaml_events
