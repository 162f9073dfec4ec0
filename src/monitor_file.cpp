#include "monitor_file.h"

#include <yaml.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "file_at.h"
#include "file_kind.h"
#include "paths.h"
#include "safe_folder.h"
#include "yaml_events.h"
#include "yaml_scalar.h"

namespace lumeo {
namespace {

using yaml_events::Composer;
using yaml_events::Event;
using yaml_events::IntResult;
using yaml_events::kindName;
using yaml_events::Node;
using yaml_events::where;

Error decodeText(std::string_view path, const Node& node, std::string_view key, std::string& out) {
  if (yaml_events::isNull(node)) return {};  // counts as missing
  if (node.type != YAML_SCALAR_NODE) {
    return Error(where(path, node.mark) + std::string(key) + " must be a scalar, not " + kindName(node));
  }
  out = node.text;
  return {};
}

Error decodeStatus(std::string_view path, const Node& node, std::int64_t& out) {
  // A tag says what the scalar is: "!!str 1" is a text, whatever it reads like.
  if (node.type == YAML_SCALAR_NODE && node.tagged && node.tag != yaml_events::kIntTag) {
    return Error(where(path, node.mark) + "status must be an integer, not tagged " + yaml_events::writtenTag(node.tag));
  }
  if (!node.tagged && isNull(node)) return {};  // counts as missing
  if (node.type != YAML_SCALAR_NODE) {
    return Error(where(path, node.mark) + "status must be an integer, not " + kindName(node));
  }
  if (!node.plain) {
    return Error(where(path, node.mark) + "status must be an integer, not a quoted text");
  }
  switch (yaml_events::parseInteger(node.text, out)) {
    case IntResult::kOk: return {};
    case IntResult::kOutOfRange:
      return Error(where(path, node.mark) + "status is out of the range of a 64-bit integer");
    case IntResult::kNotInteger: break;
  }
  return Error(where(path, node.mark) + "status must be an integer");
}

// Decodes the root mapping's pairs as the composer reads them. The first
// pair that cannot be decoded gives the error, but only once the whole
// document has been read: a syntax error anywhere in it comes first.
Error decodeDocument(yaml_parser_t& parser, std::string_view path, Monitor& out) {
  out = Monitor{};
  Composer composer(parser, path, kMonitorMaxDepth);
  Event event;
  if (!composer.parse(event)) return composer.failure();  // the stream start
  if (!composer.parse(event)) return composer.failure();
  // No document at all: the stream ended before one began. The one bare
  // message: the console's side knows this failure by exactly "EOF".
  if (event.event.type == YAML_STREAM_END_EVENT) return Error("EOF");
  if (!composer.parse(event)) return composer.failure();  // the root node's first event

  Monitor decoded;
  Error invalid;
  Node rootStorage;
  if (event.event.type != YAML_MAPPING_START_EVENT) {
    const Node* root = composer.node(event, 0, rootStorage);
    if (root == nullptr) return composer.failure();
    // An empty document leaves every field zero.
    if (!yaml_events::isNull(*root)) {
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
// bit keeps them from replacing what they do not own; even then, what they
// may still do is create the file where there was none, so in such a
// folder the file must be root's or the folder owner's (safe_folder.h).
Error untrustedFile(const std::string& path, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) == 0) return {};
  return Error(path + ": writable by other users (mode " + modeText(st.st_mode) + ")");
}

}  // namespace

Error readMonitorFile(const std::string& path, UniqueFd& file, Monitor& out) {
  file.reset();
  out = Monitor{};
  const std::string directory = directoryOf(path);
  const std::string name = nameOf(path);

  // The folder is reached once, without a step another account could
  // redirect (safe_folder.h), and the file looked up in it: the folder whose
  // owner and mode were checked is the one the file comes from.
  Folder folder;
  int cause = 0;
  if (Error error = walkToFolder(directory, folder, &cause)) {
    // No monitor file means the console has never switched pelm on.
    if (cause == ENOENT || cause == ENOTDIR) return {};
    return error;
  }
  // Refused even when the file is missing: whoever may remove it from such
  // a folder would switch pelm off.
  if (Error error = othersMayRename(directory, folder.st)) return error;

  // A FIFO, a link or anything else but a regular file is refused, never
  // waited on or followed.
  FileAt opened;
  if (Error error = openFileAt(folder.fd.get(), name, path, O_RDONLY, opened)) return error;
  if (opened.kind == FileAt::Kind::kMissing) return {};
  if (opened.kind == FileAt::Kind::kNotRegular) return notRegularFile(path, opened.st.st_mode);
  if (Error error = plantedEntry(directory, folder.st, path, opened.st)) return error;
  if (Error error = untrustedFile(path, opened.st)) return error;
  if (static_cast<std::uintmax_t>(opened.st.st_size) > kMonitorMaxBytes) return tooLarge(path, kMonitorMaxBytes);
  // The file may still grow while it is read: the decoder keeps to the limit.
  if (Error error = decodeMonitor(opened.fd.get(), path, out, kMonitorMaxBytes)) return error;
  file = std::move(opened.fd);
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
  yaml_events::Parser parser;
  yaml_parser_set_input_string(&parser.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return decodeDocument(parser.parser, path, out);
}

}  // namespace lumeo
