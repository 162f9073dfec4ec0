#include "trel/item.h"

#include <mutex>
#include <utility>
#include <vector>

#include "trel/fd_write.h"

namespace trel {

namespace {

// Every fixed piece of a record is a slice of these two texts, so writing
// one costs no copying or formatting.
constexpr std::string_view kPieces = "|\n    - : ";
constexpr std::string_view kStackHeader = "  callstack:\n";

constexpr std::string_view kBarLine = kPieces.substr(0, 2);    // "|\n"
constexpr std::string_view kLineEnd = kPieces.substr(1, 1);    // "\n"
constexpr std::string_view kIndent2 = kPieces.substr(2, 2);    // "  "
constexpr std::string_view kIndent4 = kPieces.substr(2, 4);    // "    "
constexpr std::string_view kFrameLead = kPieces.substr(4, 4);  // "  - "
constexpr std::string_view kDash = kPieces.substr(6, 2);       // "- "
constexpr std::string_view kColon = kPieces.substr(8, 2);      // ": "

// Ends the record at the first failed write.
struct WriteFailed {
  Error error;
};

// Hands pieces to the writer one by one, with no buffer of its own: records
// from several writers may interleave, but nothing is held back.
class RecordWriter {
 public:
  explicit RecordWriter(const Writer& write) : write_(write) {}

  void put(std::string_view piece) {
    if (Error error = write_(piece)) throw WriteFailed{std::move(error)};
  }

  // "|\n" and then each line on its own, indented.
  void block(const Lines& lines, std::string_view indent) {
    put(kBarLine);
    for (const std::string& line : lines) {
      put(indent);
      put(line);
      put(kLineEnd);
    }
  }

  void value(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      put(*text);
      put(kLineEnd);
    } else if (const auto* lines = std::get_if<Lines>(&value)) {
      block(*lines, kIndent4);
    } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
      block(splitLines(hexDump(bytes->data)), kIndent4);
    } else if (const auto* ref = std::get_if<Ref>(&value)) {
      this->value(ptrToString(*ref));
    } else {
      put(kLineEnd);
    }
  }

 private:
  static Lines splitLines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
      lines.emplace_back(text.substr(start, end - start));
    }
    lines.emplace_back(text.substr(start));
    return lines;
  }

  const Writer& write_;
};

}  // namespace

Error LogItem::Flush(const Writer& write) const {
  RecordWriter out(write);
  try {
    ReadLocker locker = RLocker();
    std::lock_guard<ReadLocker> reading(locker);
    out.put(kDash);
    out.put(When.stamp());
    out.put(kColon);
    const Lines message = strs(Mesg);
    if (message.size() == 1) {
      out.put(message.front());
      out.put(kLineEnd);
    } else {
      out.block(message, kIndent2);
    }

    // A call stack of the wrong kind ends the record after the message.
    const auto stack = Attr.find("callstack");
    const Lines* frames = nullptr;
    if (stack != Attr.end()) {
      frames = std::get_if<Lines>(&stack->second);
      if (frames == nullptr) return {};
    }
    // std::map keeps its keys in ascending byte order already.
    for (const auto& [key, value] : Attr) {
      if (key == "callstack") continue;
      out.put(kIndent2);
      out.put(key);
      out.put(kColon);
      out.value(value);
    }
    if (frames != nullptr && !frames->empty()) {
      out.put(kStackHeader);
      for (const std::string& frame : *frames) {
        out.put(kFrameLead);
        out.put(frame);
        out.put(kLineEnd);
      }
    }
    return {};
  } catch (WriteFailed& failed) {
    return std::move(failed.error);
  } catch (...) {
    // Rendering failed (out of memory, a throwing writer): the record ends
    // here and every write so far succeeded.
    return {};
  }
}

Attributes LogItem::Attrs() const {
  ReadLocker locker = RLocker();
  std::lock_guard<ReadLocker> reading(locker);
  return Attr;
}

}  // namespace trel
