// Text cleaning and log item text against any message: clean lines of
// printable UTF-8, cleaning that changes nothing the second time, and a
// record whose every line carries its item's indentation.
#include <utf8proc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_text.h"
#include "trel/base.h"
#include "trel/item.h"

namespace {

bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:  // control characters
    case UTF8PROC_CATEGORY_CF:  // format characters
    case UTF8PROC_CATEGORY_CS:  // surrogates
    case UTF8PROC_CATEGORY_CO:  // private use
    case UTF8PROC_CATEGORY_CN:  // unassigned
    case UTF8PROC_CATEGORY_ZS:  // space separators other than the blank
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return false;
    default: return true;
  }
}

void checkLines(const trel::Lines& lines, std::string_view input) {
  fuzz::check(!lines.empty(), "strs gave no line", input);
  std::vector<char32_t> characters;
  for (const std::string& line : lines) {
    fuzz::check(fuzz::codePoints(line, characters), "a line is not valid UTF-8", line);
    for (char32_t c : characters) {
      fuzz::check(c != U'\r' && c != U'\n', "a line holds a line end", line);
      fuzz::check(printable(c), "a line holds a character that is not printable", line);
    }
    // Cleaning a clean line changes nothing but blanks at its end.
    const trel::Lines again = trel::strs(line);
    std::string_view trimmed = line;
    while (trimmed.ends_with(' ')) trimmed.remove_suffix(1);
    fuzz::check(again.size() == 1 && again.front() == trimmed, "cleaning a clean line changed it", line);
  }
}

// A record's text, one piece per call, kept in memory.
std::string flushed(const trel::LogItem& item) {
  std::string text;
  const trel::Error error = item.Flush([&text](std::string_view piece) {
    text.append(piece);
    return trel::Error();
  });
  fuzz::check(!error, "Flush failed on a writer that never fails", error.message());
  return text;
}

void checkRecord(const std::string& text) {
  fuzz::check(text.starts_with("- "), "the record does not start with \"- \"", text);
  fuzz::check(text.ends_with("\n"), "the record does not end its last line", text);
  fuzz::check(fuzz::validUtf8(text), "the record is not valid UTF-8", text);
  fuzz::check(text.find('\r') == std::string::npos, "the record holds a carriage return", text);
  std::size_t start = text.find('\n') + 1;
  while (start < text.size()) {
    fuzz::check(text.compare(start, 2, "  ") == 0, "a record line without its indentation", text);
    start = text.find('\n', start) + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::asText(data, size);
  checkLines(trel::strs(input), input);

  trel::LogItem item;
  item.When = trel::ZonedTime{std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1700000000)),
                              std::chrono::seconds(-12600)};
  item.Mesg = std::string(input);
  checkRecord(flushed(item));

  // The same text as an attribute value, and as a byte string.
  item.Attr["detail"] = trel::textValue(input);
  item.Attr["raw"] = trel::Bytes{std::string(input)};
  checkRecord(flushed(item));
  return 0;
}
