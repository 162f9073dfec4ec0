#include "monitor_file.h"

#include <yaml.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "yaml_scalar.h"

namespace lumeo {
namespace {

// libyaml's parser and document, released on every way out.
struct Loader {
  yaml_parser_t parser;
  yaml_document_t document;
  bool documentLoaded = false;

  Loader() { yaml_parser_initialize(&parser); }
  ~Loader() {
    if (documentLoaded) yaml_document_delete(&document);
    yaml_parser_delete(&parser);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
};

struct FdSource {
  int fd;
  int readErrno = 0;
};

int readFromFd(void* data, unsigned char* buffer, size_t size, size_t* sizeRead) {
  auto* source = static_cast<FdSource*>(data);
  for (;;) {
    ssize_t got = ::read(source->fd, buffer, size);
    if (got >= 0) {
      *sizeRead = static_cast<size_t>(got);
      return 1;
    }
    if (errno != EINTR) {
      source->readErrno = errno;
      return 0;
    }
  }
}

std::string where(std::string_view path, const yaml_mark_t& mark) {
  return std::string(path) + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1) + ": ";
}

Error parserError(std::string_view path, const yaml_parser_t& parser) {
  const char* problem = parser.problem ? parser.problem : "invalid YAML";
  if (parser.error == YAML_READER_ERROR) {
    // The reader reports a byte offset, not a line.
    std::string message = std::string(path) + ": byte " + std::to_string(parser.problem_offset + 1) + ": " + problem;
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

std::string_view scalarText(const yaml_node_t& node) {
  return {reinterpret_cast<const char*>(node.data.scalar.value), node.data.scalar.length};
}

// The YAML 1.2 core schema's null: "~", "null", "Null", "NULL" or nothing,
// written plain. A quoted "" is an empty text, not null.
bool isNull(const yaml_node_t& node) {
  if (node.type != YAML_SCALAR_NODE || node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string_view text = scalarText(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

const char* kindName(const yaml_node_t& node) {
  switch (node.type) {
    case YAML_SEQUENCE_NODE: return "a list";
    case YAML_MAPPING_NODE: return "a mapping";
    default: return "a scalar";
  }
}

bool isDigitIn(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class IntResult { kOk, kNotInteger, kOutOfRange };

// A YAML 1.2 core schema integer: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
IntResult parseInteger(std::string_view text, std::int64_t& value) {
  int base = 10;
  bool negative = false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
    base = text[1] == 'o' ? 8 : 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return IntResult::kNotInteger;
  for (char c : text) {
    if (!isDigitIn(c, base)) return IntResult::kNotInteger;
  }
  // Accumulated as a negative number, whose range is one wider.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t result = 0;
  bool overflow = false;
  for (char c : text) {
    int digit = digitValue(c);
    if (result < (kMin + digit) / base) overflow = true;
    if (overflow) continue;
    result = result * base - digit;
  }
  if (overflow || (!negative && result == kMin)) return IntResult::kOutOfRange;
  value = negative ? result : -result;
  return IntResult::kOk;
}

Error decodeText(std::string_view path, const yaml_node_t& node, std::string_view key, std::string& out) {
  if (isNull(node)) return {};  // counts as missing
  if (node.type != YAML_SCALAR_NODE) {
    return Error(where(path, node.start_mark) + std::string(key) + " must be a scalar, not " + kindName(node));
  }
  out.assign(scalarText(node));
  return {};
}

Error decodeStatus(std::string_view path, const yaml_node_t& node, std::int64_t& out) {
  if (isNull(node)) return {};  // counts as missing
  if (node.type != YAML_SCALAR_NODE) {
    return Error(where(path, node.start_mark) + "status must be an integer, not " + kindName(node));
  }
  if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
    return Error(where(path, node.start_mark) + "status must be an integer, not a quoted text");
  }
  switch (parseInteger(scalarText(node), out)) {
    case IntResult::kOk:
      return {};
    case IntResult::kOutOfRange:
      return Error(where(path, node.start_mark) + "status is out of the range of a 64-bit integer");
    case IntResult::kNotInteger:
      break;
  }
  return Error(where(path, node.start_mark) + "status must be an integer");
}

Error decodeMapping(std::string_view path, yaml_document_t& document, const yaml_node_t& mapping, Monitor& out) {
  std::set<std::string_view> seen;
  for (yaml_node_pair_t* pair = mapping.data.mapping.pairs.start; pair < mapping.data.mapping.pairs.top; ++pair) {
    const yaml_node_t* key = yaml_document_get_node(&document, pair->key);
    const yaml_node_t* value = yaml_document_get_node(&document, pair->value);
    // Keys that are lists or mappings are not ours, and are ignored.
    if (key == nullptr || value == nullptr || key->type != YAML_SCALAR_NODE) continue;
    std::string_view name = scalarText(*key);
    if (!seen.insert(name).second) {
      return Error(where(path, key->start_mark) + "key " + yamlScalar(name) + " given twice");
    }
    Error error;
    if (name == "name") {
      error = decodeText(path, *value, name, out.Name);
    } else if (name == "addr") {
      error = decodeText(path, *value, name, out.Addr);
    } else if (name == "status") {
      error = decodeStatus(path, *value, out.Status);
    }
    if (error) return error;
  }
  return {};
}

// Loads the first document only: yaml_parser_load stops at its end, so a
// later document, broken or not, is never parsed.
Error decodeLoaded(Loader& loader, std::string_view path, Monitor& out) {
  out = Monitor{};
  if (!yaml_parser_load(&loader.parser, &loader.document)) return parserError(path, loader.parser);
  loader.documentLoaded = true;
  const yaml_node_t* root = yaml_document_get_root_node(&loader.document);
  // No document at all: the stream ended before one began.
  if (root == nullptr) return Error("EOF");
  if (root->type == YAML_MAPPING_NODE) return decodeMapping(path, loader.document, *root, out);
  if (isNull(*root)) return {};  // an empty document: every field stays zero
  return Error(where(path, root->start_mark) + "the document must be a mapping, not " + kindName(*root));
}

}  // namespace

Error decodeMonitor(int fd, std::string_view path, Monitor& out) {
  Loader loader;
  FdSource source{fd};
  yaml_parser_set_input(&loader.parser, readFromFd, &source);
  Error error = decodeLoaded(loader, path, out);
  if (source.readErrno != 0) return trel::errnoError("read " + std::string(path), source.readErrno);
  return error;
}

Error decodeMonitorText(std::string_view text, std::string_view path, Monitor& out) {
  Loader loader;
  yaml_parser_set_input_string(&loader.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return decodeLoaded(loader, path, out);
}

}  // namespace lumeo
