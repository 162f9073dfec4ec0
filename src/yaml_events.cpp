/*
 * Turns libyaml's event stream into nodes. Composer::parse fetches an event and Composer::node
 * consumes everything that event starts, so the parser is left just past that node; openCollection
 * and keep register anchors on the way, and later aliases are looked up in the same map. A false
 * or null result means the reason is in failure_. The free functions word positions and tags for
 * messages and interpret scalar text as null or an integer.
 */
#include "yaml_events.h"

#include <cstdio>
#include <limits>

namespace lumeo::yaml_events {

std::string where(std::string_view path, const yaml_mark_t& mark) {
  return std::string(path) + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1) + ": ";
}

Error parserError(std::string_view path, const yaml_parser_t& parser) {
  const char* problem = parser.problem ? parser.problem : "invalid YAML";
  if (parser.error == YAML_READER_ERROR) {
    // The reader reports a byte offset, not a line.
    std::string message = std::string(path) + ": byte " + std::to_string(parser.problem_offset + 1) + ": " + problem;
    // A negative value means the reader has no offending byte or character to show.
    if (parser.problem_value >= 0) {
      char value[16];
      std::snprintf(value, sizeof value, " (#x%X)", static_cast<unsigned>(parser.problem_value));
      message += value;
    }
    return Error(message);
  }
  std::string message = where(path, parser.problem_mark) + problem;
  if (parser.context) message += std::string(" ") + parser.context;
  return Error(message);
}

// The length keeps NUL bytes inside a scalar; the overload without one stops at the first NUL,
// which suits anchors and tags.
std::string text(const yaml_char_t* bytes, std::size_t length) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}
std::string text(const yaml_char_t* bytes) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
}

bool isNull(const Node& node) {
  if (node.type != YAML_SCALAR_NODE || !node.plain) return false;
  const std::string& t = node.text;
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

const char* kindName(const Node& node) {
  switch (node.type) {
    case YAML_SEQUENCE_NODE: return "a list";
    case YAML_MAPPING_NODE: return "a mapping";
    default: return "a scalar";
  }
}

std::string writtenTag(std::string_view tag) {
  std::string shown;
  bool verbatim = false;
  if (tag.starts_with(kYamlTagPrefix)) {
    shown = "!!";
    tag.remove_prefix(kYamlTagPrefix.size());
  } else if (!tag.starts_with("!")) {
    shown = "!<";
    verbatim = true;
  }
  // Unsigned, so bytes from 0x80 up are escaped as two hex digits. "%" is escaped too, which keeps
  // a literal "%41" in a tag apart from an escaped byte.
  for (unsigned char c : tag) {
    if (c > 0x20 && c < 0x7F && c != '%') {
      shown += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      shown += escaped;
    }
  }
  if (verbatim) shown += '>';
  return shown;
}

namespace {

bool isDigitIn(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// Meaningful only for characters that isDigitIn has accepted.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

IntResult parseInteger(std::string_view text, std::int64_t& value) {
  int base = 10;
  bool negative = false;
  // A prefix needs a digit after it and takes no sign: "0x" and "-0x1F" are both read as decimal
  // and refused at the "x".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntResult::kNotInteger;
  // Checked in full before any arithmetic, so a long run of digits ending in a letter is not an
  // integer rather than out of range.
  for (char c : text) {
    if (!isDigitIn(c, base)) return IntResult::kNotInteger;
  }
  // Accumulated as a negative number, whose range is one wider.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t result = 0;
  bool overflow = false;
  for (char c : text) {
    int digit = digitValue(c);
    // The division rounds toward zero, giving the lowest result that can still take this digit. In
    // base 10 the limit is -922337203685477580 for digit 8, which just reaches the minimum, and
    // -922337203685477579 for digit 9.
    if (result < (kMin + digit) / base) overflow = true;
    if (overflow) continue;
    result = result * base - digit;
  }
  // The minimum has no positive counterpart, so negating it would overflow. `value` is written
  // only on success.
  if (overflow || (!negative && result == kMin)) return IntResult::kOutOfRange;
  value = negative ? result : -result;
  return IntResult::kOk;
}

bool Composer::parse(Event& event) {
  // Releases the previous event first, so one Event can serve a whole loop.
  event.clear();
  if (!yaml_parser_parse(&parser_, &event.event)) {
    failure_ = parserError(path_, parser_);
    return false;
  }
  event.held = true;
  return true;
}

const Node* Composer::node(Event& first, int depth, Node& storage, bool wanted) {
  const yaml_event_t& e = first.event;
  switch (e.type) {
    case YAML_ALIAS_EVENT: {
      const auto found = anchors_.find(text(e.data.alias.anchor));
      // The node returned is the anchor's, with the anchor's mark, and `storage` stays untouched.
      if (found != anchors_.end()) return &found->second;
      failure_ = Error(where(path_, e.start_mark) + "found undefined alias");
      return nullptr;
    }
    case YAML_SCALAR_EVENT:
      // Here the pointer only signals success; `storage` may still hold an earlier sibling.
      if (!wanted && e.data.scalar.anchor == nullptr) return &storage;
      storage = Node{.type = YAML_SCALAR_NODE,
                     .mark = e.start_mark,
                     .text = text(e.data.scalar.value, e.data.scalar.length),
                     .plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE,
                     .tagged = e.data.scalar.tag != nullptr,
                     .tag = text(e.data.scalar.tag)};
      return keep(e.data.scalar.anchor, storage);
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      const bool list = e.type == YAML_SEQUENCE_START_EVENT;
      const Node* kept = openCollection(first, depth, storage);
      if (kept == nullptr) return nullptr;
      const yaml_event_type_t end = list ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
      Event child;
      Node childStorage;
      for (;;) {
        if (!parse(child)) return nullptr;
        // Nested collections are read through their own end by the recursive call, so an end event
        // seen here closes this one.
        if (child.event.type == end) return kept;
        if (node(child, depth + 1, childStorage, false) == nullptr) return nullptr;
      }
    }
    default: failure_ = Error(where(path_, e.start_mark) + "unexpected event"); return nullptr;
  }
}

const Node* Composer::openCollection(Event& first, int depth, Node& storage) {
  const yaml_event_t& e = first.event;
  // With a maximum of 2, depths 0 and 1 pass and 2 is refused, which also bounds node's recursion.
  if (depth + 1 > maxDepth_) {
    failure_ = Error(where(path_, e.start_mark) + "nested deeper than " + std::to_string(maxDepth_) + " levels");
    return nullptr;
  }
  const bool list = e.type == YAML_SEQUENCE_START_EVENT;
  const yaml_char_t* tag = list ? e.data.sequence_start.tag : e.data.mapping_start.tag;
  storage = Node{.type = list ? YAML_SEQUENCE_NODE : YAML_MAPPING_NODE,
                 .mark = e.start_mark,
                 .text = {},
                 .plain = false,
                 .tagged = tag != nullptr,
                 .tag = text(tag)};
  return keep(list ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, storage);
}

const Node* Composer::keep(const yaml_char_t* anchor, Node& storage) {
  if (anchor == nullptr) return &storage;
  // The map gets a copy, so the node outlives the caller's `storage`. A repeated anchor leaves the
  // first entry in place and fails at the second one's position.
  const auto [it, added] = anchors_.try_emplace(text(anchor), storage);
  if (!added) {
    // libyaml's loader words it the same way.
    failure_ = Error(where(path_, storage.mark) + "second occurrence found duplicate anchor; first occurrence");
    return nullptr;
  }
  return &it->second;
}

}  // namespace lumeo::yaml_events
