#include "monitor_file.h"

#include <yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "file_kind.h"
#include "yaml_scalar.h"

namespace lumeo {
namespace {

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

std::string text(const yaml_char_t* bytes, std::size_t length) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
}
std::string text(const yaml_char_t* bytes) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
}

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

// The YAML 1.2 core schema's null: "~", "null", "Null", "NULL" or nothing,
// written plain. A quoted "" is an empty text, not null.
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

constexpr std::string_view kYamlTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

// A tag as it could be written: "!!str" for the standard ones, "!local" as
// it stands, "!<uri>" otherwise, with every byte outside printable ASCII
// percent-encoded as in a tag URI, so the error stays one readable line.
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

Error decodeText(std::string_view path, const Node& node, std::string_view key, std::string& out) {
  if (isNull(node)) return {};  // counts as missing
  if (node.type != YAML_SCALAR_NODE) {
    return Error(where(path, node.mark) + std::string(key) + " must be a scalar, not " + kindName(node));
  }
  out = node.text;
  return {};
}

Error decodeStatus(std::string_view path, const Node& node, std::int64_t& out) {
  // A tag says what the scalar is: "!!str 1" is a text, whatever it reads like.
  if (node.type == YAML_SCALAR_NODE && node.tagged && node.tag != kIntTag) {
    return Error(where(path, node.mark) + "status must be an integer, not tagged " + writtenTag(node.tag));
  }
  if (!node.tagged && isNull(node)) return {};  // counts as missing
  if (node.type != YAML_SCALAR_NODE) {
    return Error(where(path, node.mark) + "status must be an integer, not " + kindName(node));
  }
  if (!node.plain) {
    return Error(where(path, node.mark) + "status must be an integer, not a quoted text");
  }
  switch (parseInteger(node.text, out)) {
    case IntResult::kOk: return {};
    case IntResult::kOutOfRange:
      return Error(where(path, node.mark) + "status is out of the range of a 64-bit integer");
    case IntResult::kNotInteger: break;
  }
  return Error(where(path, node.mark) + "status must be an integer");
}

// Builds the first document's nodes straight from libyaml's events, keeping
// only what a field could need. libyaml's own document loader is not used:
// it cannot stop early, so a deeply nested file would cost time quadratic in
// its depth before anything could refuse it, and it holds every node of the
// file at once. Errors and positions are the ones that loader reports.
class Composer {
 public:
  Composer(yaml_parser_t& parser, std::string_view path) : parser_(parser), path_(path) {}

  // The failure that stopped the composer: the parser's, an undefined or
  // duplicate anchor, or nesting too deep.
  const Error& failure() const { return failure_; }

  // The next event; false once the parser fails.
  bool parse(Event& event) {
    event.clear();
    if (!yaml_parser_parse(&parser_, &event.event)) {
      failure_ = parserError(path_, parser_);
      return false;
    }
    event.held = true;
    return true;
  }

  // The node that `first` starts, read to its end: a collection's children
  // are read and dropped, their anchors kept. `storage` holds the node
  // unless an anchor keeps it; nullptr once anything fails. `depth` is the
  // number of collections around the node. Unless `wanted`, a scalar
  // without an anchor is not even copied: only its events are read.
  const Node* node(Event& first, int depth, Node& storage, bool wanted = true) {
    const yaml_event_t& e = first.event;
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        const auto found = anchors_.find(text(e.data.alias.anchor));
        if (found != anchors_.end()) return &found->second;
        failure_ = Error(where(path_, e.start_mark) + "found undefined alias");
        return nullptr;
      }
      case YAML_SCALAR_EVENT:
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
          if (child.event.type == end) return kept;
          if (node(child, depth + 1, childStorage, false) == nullptr) return nullptr;
        }
      }
      default: failure_ = Error(where(path_, e.start_mark) + "unexpected event"); return nullptr;
    }
  }

  // The node of a collection's start event, its anchor registered before
  // its children are read, as they may refer to it. Refuses a collection
  // nested deeper than kMonitorMaxDepth.
  const Node* openCollection(Event& first, int depth, Node& storage) {
    const yaml_event_t& e = first.event;
    if (depth + 1 > kMonitorMaxDepth) {
      failure_ =
          Error(where(path_, e.start_mark) + "nested deeper than " + std::to_string(kMonitorMaxDepth) + " levels");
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

 private:
  const Node* keep(const yaml_char_t* anchor, Node& storage) {
    if (anchor == nullptr) return &storage;
    const auto [it, added] = anchors_.try_emplace(text(anchor), storage);
    if (!added) {
      // libyaml's loader words it the same way.
      failure_ = Error(where(path_, storage.mark) + "second occurrence found duplicate anchor; first occurrence");
      return nullptr;
    }
    return &it->second;
  }

  yaml_parser_t& parser_;
  std::string_view path_;
  Error failure_;
  // References to the elements stay valid while more are added.
  std::unordered_map<std::string, Node> anchors_;
};

// Decodes the root mapping's pairs as the composer reads them. The first
// pair that cannot be decoded gives the error, but only once the whole
// document has been read: a syntax error anywhere in it comes first.
Error decodeDocument(yaml_parser_t& parser, std::string_view path, Monitor& out) {
  out = Monitor{};
  Composer composer(parser, path);
  Event event;
  if (!composer.parse(event)) return composer.failure();  // the stream start
  if (!composer.parse(event)) return composer.failure();
  // No document at all: the stream ended before one began.
  if (event.event.type == YAML_STREAM_END_EVENT) return Error("EOF");
  if (!composer.parse(event)) return composer.failure();  // the root node's first event

  Monitor decoded;
  Error invalid;
  Node rootStorage;
  if (event.event.type != YAML_MAPPING_START_EVENT) {
    const Node* root = composer.node(event, 0, rootStorage);
    if (root == nullptr) return composer.failure();
    // An empty document leaves every field zero.
    if (!isNull(*root)) {
      invalid = Error(where(path, root->mark) + "the document must be a mapping, not " + kindName(*root));
    }
  } else {
    if (composer.openCollection(event, 0, rootStorage) == nullptr) return composer.failure();
    std::set<std::string> seen;
    Event key, value;
    Node keyStorage, valueStorage;
    for (;;) {
      if (!composer.parse(key)) return composer.failure();
      if (key.event.type == YAML_MAPPING_END_EVENT) break;
      // After the first invalid pair the rest is only read through.
      const Node* keyNode = composer.node(key, 1, keyStorage, !invalid);
      if (keyNode == nullptr || !composer.parse(value)) return composer.failure();
      const Node* valueNode = composer.node(value, 1, valueStorage, !invalid);
      if (valueNode == nullptr) return composer.failure();
      // Keys that are lists or mappings are not ours, and are ignored.
      if (invalid || keyNode->type != YAML_SCALAR_NODE) continue;
      const std::string& name = keyNode->text;
      if (!seen.insert(name).second) {
        invalid = Error(where(path, keyNode->mark) + "key " + yamlScalar(name) + " given twice");
      } else if (name == "name") {
        invalid = decodeText(path, *valueNode, name, decoded.Name);
      } else if (name == "addr") {
        invalid = decodeText(path, *valueNode, name, decoded.Addr);
      } else if (name == "status") {
        invalid = decodeStatus(path, *valueNode, decoded.Status);
      }
    }
  }
  // The document's end; whatever follows it is never parsed.
  if (!composer.parse(event)) return composer.failure();
  out = decoded;
  return invalid;
}

Error tooLarge(std::string_view path, std::size_t maxBytes) {
  return Error(std::string(path) + ": larger than " + std::to_string(maxBytes) + " bytes");
}

// The console and root write the monitor file; anyone else who could would
// decide where pelm forwards. The rule ssh applies to authorized_keys: no
// write for others on the file, and none on its folder unless the sticky
// bit keeps them from replacing what they do not own.
Error untrustedFolder(const std::string& directory, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) == 0 || (st.st_mode & S_ISVTX) != 0) return {};
  return Error(directory + ": writable by other users without the sticky bit (mode " + modeText(st.st_mode) + ")");
}

Error untrustedFile(const std::string& path, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) == 0) return {};
  return Error(path + ": writable by other users (mode " + modeText(st.st_mode) + ")");
}

}  // namespace

Error readMonitorFile(const std::string& path, UniqueFd& file, Monitor& out) {
  file.reset();
  out = Monitor{};
  const auto slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  // The folder is opened once and the file looked up in it, so the folder
  // whose mode was checked is the one the file comes from.
  UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    // No monitor file means the console has never switched pelm on.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return trel::errnoError("open " + directory, errno);
  }
  struct stat st;
  if (::fstat(folder.get(), &st) != 0) return trel::errnoError("stat " + directory, errno);
  // Refused even when the file is missing: whoever may remove it from such
  // a folder would switch pelm off.
  if (Error error = untrustedFolder(directory, st)) return error;

  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  UniqueFd opened(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    const int error = errno;
    if (error == ENOENT) return {};
    // A symbolic link fails with ELOOP and a socket with ENXIO: say what
    // the file is rather than why opening it failed.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return notRegularFile(path, st.st_mode);
    }
    return trel::errnoError("open " + path, error);
  }

  if (::fstat(opened.get(), &st) != 0) return trel::errnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return notRegularFile(path, st.st_mode);
  if (Error error = untrustedFile(path, st)) return error;
  if (static_cast<std::uintmax_t>(st.st_size) > kMonitorMaxBytes) return tooLarge(path, kMonitorMaxBytes);
  // The file may still grow while it is read: the decoder keeps to the limit.
  if (Error error = decodeMonitor(opened.get(), path, out, kMonitorMaxBytes)) return error;
  file = std::move(opened);
  return {};
}

Error decodeMonitor(int fd, std::string_view path, Monitor& out, std::size_t maxBytes) {
  out = Monitor{};
  // One byte past the limit tells a file at the limit from a longer one.
  const std::size_t wanted = maxBytes == std::numeric_limits<std::size_t>::max() ? maxBytes : maxBytes + 1;
  constexpr std::size_t kChunk = 16 * 1024;
  std::string text;
  while (text.size() < wanted) {
    const std::size_t size = text.size();
    text.resize(size + std::min(kChunk, wanted - size));
    const ssize_t got = ::read(fd, text.data() + size, text.size() - size);
    if (got < 0) {
      text.resize(size);
      if (errno == EINTR) continue;
      return trel::errnoError("read " + std::string(path), errno);
    }
    text.resize(size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (text.size() > maxBytes) return tooLarge(path, maxBytes);
  return decodeMonitorText(text, path, out);
}

Error decodeMonitorText(std::string_view text, std::string_view path, Monitor& out) {
  Parser parser;
  yaml_parser_set_input_string(&parser.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return decodeDocument(parser.parser, path, out);
}

}  // namespace lumeo
