// The monitor file decoder against any file: no crash and no leak, "EOF"
// exactly when the file holds no document, one-line errors that name the
// file, nothing decoded from a document nested deeper than the limit, the
// byte limit kept, and fields that survive being written back and read
// again.
#include <sys/mman.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_text.h"
#include "monitor_file.h"
#include "yaml_scalar.h"

namespace {

constexpr std::string_view kPath = "/opt/monitor.yaml";

// Whether libyaml's event parser sees a stream without any document (and no
// error before the stream's end).
bool streamWithoutDocument(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool empty = false;
  yaml_event_t event;
  if (yaml_parser_parse(&parser, &event)) {
    const bool started = event.type == YAML_STREAM_START_EVENT;
    yaml_event_delete(&event);
    if (started && yaml_parser_parse(&parser, &event)) {
      empty = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
    }
  }
  yaml_parser_delete(&parser);
  return empty;
}

// How deep lists and mappings nest in the first document, the document's
// own collection counting as one. Only asked of documents the decoder took,
// which are shallow, so libyaml's cost in the depth does not matter here.
int firstDocumentDepth(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  int depth = 0, deepest = 0;
  for (bool more = true; more;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;
    switch (event.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: deepest = std::max(deepest, ++depth); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: --depth; break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT: more = false; break;
      default: break;
    }
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return deepest;
}

// The same text decoded through a file descriptor, as the program reads it,
// with at most `maxBytes` read.
lumeo::Error decodeThroughFd(std::string_view text, lumeo::Monitor& out,
                             std::size_t maxBytes = std::numeric_limits<std::size_t>::max()) {
  const int fd = ::memfd_create("monitor", MFD_CLOEXEC);
  if (fd < 0) fuzz::fail("memfd_create");
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fuzz::fail("write");
  if (::lseek(fd, 0, SEEK_SET) != 0) fuzz::fail("lseek");
  lumeo::Error error = lumeo::decodeMonitor(fd, kPath, out, maxBytes);
  ::close(fd);
  return error;
}

bool same(const lumeo::Monitor& a, const lumeo::Monitor& b) {
  return a.Name == b.Name && a.Addr == b.Addr && a.Status == b.Status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  lumeo::Monitor monitor{"stale", "stale", 7};
  const lumeo::Error error = lumeo::decodeMonitorText(text, kPath, monitor);

  lumeo::Monitor fromFd{"other", "other", 9};
  const lumeo::Error fdError = decodeThroughFd(text, fromFd);
  fuzz::check(static_cast<bool>(error) == static_cast<bool>(fdError) && error.message() == fdError.message(),
              "a file descriptor and a text in memory decode differently", fdError.message());
  fuzz::check(same(monitor, fromFd), "a file descriptor and a text in memory give different fields");

  // A file one byte past the byte limit is refused before it is decoded
  // (one exactly at the limit is the unit tests' business: decoding every
  // input twice more would halve the runs).
  lumeo::Monitor bounded;
  if (!text.empty()) {
    const std::string tooLarge = std::string(kPath) + ": larger than " + std::to_string(text.size() - 1) + " bytes";
    fuzz::check(decodeThroughFd(text, bounded, text.size() - 1).message() == tooLarge,
                "a file past the limit is not refused");
  }

  const bool noDocument = streamWithoutDocument(text);
  if (error) {
    const std::string& message = error.message();
    fuzz::check(message.find('\n') == std::string::npos, "an error of more than one line", message);
    if (message == "EOF") {
      fuzz::check(noDocument, "EOF for a file that holds a document");
    } else {
      fuzz::check(message.starts_with(std::string(kPath) + ":"), "an error that does not name the file", message);
      fuzz::check(!noDocument, "a file without a document gave another error than EOF", message);
    }
    return 0;
  }
  fuzz::check(!noDocument, "a file without a document decoded without error");
  fuzz::check(firstDocumentDepth(text) <= lumeo::kMonitorMaxDepth, "a document nested too deep was decoded");

  // Plausible fields: texts a YAML reader produced are valid UTF-8, and
  // written back with the program's own quoting they read back the same.
  fuzz::check(fuzz::validUtf8(monitor.Name), "name is not valid UTF-8", monitor.Name);
  fuzz::check(fuzz::validUtf8(monitor.Addr), "addr is not valid UTF-8", monitor.Addr);
  const std::string written = "name: " + lumeo::yamlScalar(monitor.Name) +
                              "\naddr: " + lumeo::yamlScalar(monitor.Addr) +
                              "\nstatus: " + std::to_string(monitor.Status) + "\n";
  lumeo::Monitor reread;
  const lumeo::Error rereadError = lumeo::decodeMonitorText(written, kPath, reread);
  fuzz::check(!rereadError, "the fields written back do not decode", rereadError.message() + "\n" + written);
  // The quoting writes every text so that it reads back as itself, "~" and
  // "null" included (quoted, they are texts, not a missing field).
  fuzz::check(same(monitor, reread), "the fields written back decode differently", written);
  return 0;
}
