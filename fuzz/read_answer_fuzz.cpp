// The answer reader fed through a pipe, twice, as init asks for the
// confirmation and then the identifier: each answer is one clean word, and
// the second starts exactly where the first stopped, also when the first
// had to read one byte ahead to see a truncated character end. An answer
// that has not ended within its 4096 bytes fails, and nothing after them is
// read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_text.h"
#include "read_answer.h"

namespace {

// What the pipe is asked to hold, enough for answers well past the limit;
// a system short of pipe buffers may give less, and the input is cut to fit.
constexpr int kPipeBytes = 65536;

bool isBlank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D && c != 0x0A) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// What the reader is expected to do with `input`, worked out on the whole
// text at once: the answer, where the next reader starts, and how many bytes
// it takes from the pipe (one more than that when it read a byte ahead).
struct Expected {
  std::string answer;
  std::size_t next = 0;
  std::size_t taken = 0;
  bool sawEnd = false;  // a read found the end of input
};

// One character as the reader takes it from a stream: a lead byte and the
// continuation bytes it announces. A sequence cut short by another byte
// ends there, and that byte has been taken from the stream already.
struct Character {
  bool end = false;
  bool sawEnd = false;  // a read for it found the end of input
  bool valid = false;
  char32_t code = 0;
  std::string text;       // what it adds to an answer
  std::size_t next = 0;   // where the next character starts
  std::size_t taken = 0;  // bytes read from the stream once it is known
};

Character characterAt(std::string_view input, std::size_t pos) {
  Character c;
  if (pos >= input.size()) {
    c.end = c.sawEnd = true;
    c.next = c.taken = pos;
    return c;
  }
  const auto lead = static_cast<unsigned char>(input[pos]);
  std::size_t announced = 1;
  if (lead >= 0xC2 && lead <= 0xDF) announced = 2;
  if (lead >= 0xE0 && lead <= 0xEF) announced = 3;
  if (lead >= 0xF0 && lead <= 0xF4) announced = 4;
  std::size_t end = pos + 1;
  c.taken = end;
  while (end - pos < announced) {
    if (end >= input.size()) {
      c.sawEnd = true;
      break;
    }
    c.taken = end + 1;
    if ((static_cast<unsigned char>(input[end]) & 0xC0) != 0x80) break;
    ++end;
  }
  c.next = end;
  const std::string_view bytes = input.substr(pos, end - pos);
  char32_t cp;
  if (fuzz::wellFormedAt(bytes, 0, cp) == bytes.size()) {
    c.valid = true;
    c.code = cp;
    c.text = std::string(bytes);
  } else {
    for (std::size_t i = 0; i < bytes.size(); ++i) c.text += "\xEF\xBF\xBD";
  }
  return c;
}

Expected expectedFor(std::string_view input) {
  Expected out;
  auto blank = [](const Character& c) { return !c.end && c.valid && isBlank(c.code); };
  auto lineFeed = [](const Character& c) { return !c.end && c.valid && c.code == U'\n'; };

  Character c = characterAt(input, 0);
  while (blank(c)) c = characterAt(input, c.next);
  if (c.end || lineFeed(c)) {
    out.next = c.next;
    out.taken = c.taken;
    out.sawEnd = c.sawEnd;
    return out;
  }
  while (!c.end && !blank(c) && !lineFeed(c)) {
    out.answer += c.text;
    c = characterAt(input, c.next);
  }
  if (!c.end && !lineFeed(c)) {
    do c = characterAt(input, c.next);
    while (blank(c));
  }
  out.next = c.next;
  out.taken = c.taken;
  out.sawEnd = c.sawEnd;
  return out;
}

// Whether a reader that starts at stream position `from` runs out of its
// bytes: it reads up to `to`, and when it `sawEnd` it read all that was
// left; the end of the input right after its last byte ends an answer as a
// line end would.
bool runsOut(std::size_t from, std::size_t to, bool sawEnd, std::size_t size) {
  return to - from > lumeo::kAnswerMaxBytes || (sawEnd && size - from > lumeo::kAnswerMaxBytes);
}

std::string tooLongMessage() {
  return "read: answer not ended within " + std::to_string(lumeo::kAnswerMaxBytes) + " bytes";
}

std::string readRest(int fd) {
  std::string rest;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      rest.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return rest;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fuzz::fail("pipe2");
  const int room = ::fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  // At worst one page, which any pipe holds.
  const std::size_t capacity = room > 0 ? static_cast<std::size_t>(room) : 4096;
  if (input.size() > capacity) input = input.substr(0, capacity);
  if (::write(ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) fuzz::fail("write");
  ::close(ends[1]);

  const Expected one = expectedFor(input);
  std::string first = "unset", second = "unset";
  const trel::Error firstError = lumeo::readAnswer(ends[0], "read", first);
  if (runsOut(0, one.taken, one.sawEnd, input.size())) {
    const std::string rest = readRest(ends[0]);
    ::close(ends[0]);
    fuzz::check(firstError.message() == tooLongMessage(), "an answer past the limit did not fail", first);
    fuzz::check(first.empty(), "a failed answer is not empty", first);
    fuzz::check(rest == input.substr(lumeo::kAnswerMaxBytes), "a failed answer read other than its 4096 bytes");
    return 0;
  }
  fuzz::check(!firstError, "an answer within the limit failed", firstError.message());

  const Expected two = expectedFor(input.substr(one.next));
  const trel::Error secondError = lumeo::readAnswer(ends[0], "read", second);
  const std::string rest = readRest(ends[0]);
  ::close(ends[0]);
  if (runsOut(one.taken, one.next + two.taken, two.sawEnd, input.size())) {
    fuzz::check(secondError.message() == tooLongMessage(), "a second answer past the limit did not fail", second);
    fuzz::check(second.empty(), "a failed second answer is not empty", second);
    fuzz::check(rest == input.substr(one.taken + lumeo::kAnswerMaxBytes),
                "a failed second answer read other than its 4096 bytes");
    return 0;
  }
  fuzz::check(!secondError, "a second answer within the limit failed", secondError.message());

  for (const std::string* answer : {&first, &second}) {
    std::vector<char32_t> characters;
    fuzz::check(fuzz::codePoints(*answer, characters), "an answer is not valid UTF-8", *answer);
    for (char32_t c : characters) {
      fuzz::check(!isBlank(c), "an answer holds a blank", *answer);
      fuzz::check(c != U'\n', "an answer holds a line feed", *answer);
    }
  }
  fuzz::check(rest.size() <= input.size() && input.ends_with(rest), "the unread rest is not the input's end", rest);

  const std::size_t lineFeed = input.substr(0, one.next).find('\n');
  fuzz::check(lineFeed == std::string_view::npos || lineFeed + 1 == one.next, "the model read past a line end");
  fuzz::check(first == one.answer, "not the expected first answer", first);
  fuzz::check(second == two.answer, "not the expected second answer", second);
  fuzz::check(input.size() - rest.size() == one.next + two.taken, "reading stopped at the wrong place",
              input.substr(0, input.size() - rest.size()));
  return 0;
}
