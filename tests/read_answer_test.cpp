#include "read_answer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// An input whose writer is done: all of `text` is there, then its end.
enum class InputKind { kPipe, kFile, kSocket };
const char* kindName(InputKind kind) {
  switch (kind) {
    case InputKind::kPipe: return "a pipe";
    case InputKind::kFile: return "a regular file";
    case InputKind::kSocket: return "a socket";
  }
  return "?";
}
struct ClosedInput {
  int readFd = -1;
  ClosedInput(InputKind kind, const std::string& text) {
    int fds[2] = {-1, -1};
    switch (kind) {
      case InputKind::kPipe: EXPECT_EQ(pipe(fds), 0); break;
      case InputKind::kSocket: EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); break;
      case InputKind::kFile: {
        char name[] = "/tmp/lumeo-answer-XXXXXX";
        readFd = mkstemp(name);
        EXPECT_GE(readFd, 0);
        unlink(name);
        EXPECT_EQ(write(readFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(lseek(readFd, 0, SEEK_SET), 0);
        return;
      }
    }
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    readFd = fds[0];
  }
  ~ClosedInput() { close(readFd); }
  std::string rest() const {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(readFd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
};

// A pipe already holding `input`, its writing end closed.
struct FilledPipe : ClosedInput {
  explicit FilledPipe(const std::string& input) : ClosedInput(InputKind::kPipe, input) {}
};

// readAnswer's answer, where it must not fail.
std::string answerFrom(int fd) {
  std::string answer = "unset";
  const trel::Error error = lumeo::readAnswer(fd, "read test input", answer);
  EXPECT_FALSE(error) << error.message();
  return answer;
}

struct AnswerCase {
  const char* name;
  std::string input;
  std::string answer;
  std::string rest;
};

class ReadAnswerTable : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadAnswerTable, AnswerAndWhatStaysUnread) {
  const AnswerCase& c = GetParam();
  FilledPipe pipe(c.input);
  EXPECT_EQ(answerFrom(pipe.readFd), c.answer);
  EXPECT_EQ(pipe.rest(), c.rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAnswerTable,
    ::testing::Values(
        AnswerCase{"Word", "Y\nnext line\n", "Y", "next line\n"},
        AnswerCase{"BlanksAround", " \t Y \t \nrest", "Y", "rest"},
        AnswerCase{"OtherAsciiBlanks", "\v\fY\v\f\nrest", "Y", "rest"}, AnswerCase{"EmptyLine", "\nY\n", "", "Y\n"},
        AnswerCase{"BlankLine", "   \t\nY\n", "", "Y\n"}, AnswerCase{"EmptyInput", "", "", ""},
        AnswerCase{"OnlyBlanksThenEnd", "   ", "", ""}, AnswerCase{"WordThenEnd", "corda-7", "corda-7", ""},
        AnswerCase{"WordBlanksThenEnd", "corda-7  ", "corda-7", ""}, AnswerCase{"CrLf", "Y\r\nnext", "Y", "next"},
        AnswerCase{"CrLfEmptyLine", "\r\nY\r\n", "", "Y\r\n"}, AnswerCase{"LoneCrIsBlank", "a\rb\nrest", "a", "\nrest"},
        AnswerCase{"SecondWordFirstCharacterTaken", "Y x-ident more\nnext\n", "Y", "-ident more\nnext\n"},
        AnswerCase{"SecondWordOfOneCharacter", "Y x\nnext", "Y", "\nnext"},
        AnswerCase{"LongerWord", "yes\n", "yes", ""},
        AnswerCase{"IdeographicSpace", "\u3000Y\u3000\nrest", "Y", "rest"},
        AnswerCase{"NoBreakAndNextLineAreBlanks", "\u00A0a\u0085\u00A0\nrest", "a", "rest"},
        AnswerCase{"GeneralPunctuationBlanks", "\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205Fa\u2000\u200A\n", "a",
                   ""},
        AnswerCase{"ZeroWidthSpaceIsNoBlank", "\u200Bx\u200B\n", "\u200Bx\u200B", ""},
        AnswerCase{"MultiByteWords", "汉字 多多\n", "汉字", "多\n"},
        AnswerCase{"MultiByteSecondWordTakenWhole", "Y 多\nnext", "Y", "\nnext"},
        AnswerCase{"InvalidBytesBecomeReplacement",
                   "\xFF"
                   "a\xC0\n",
                   "\uFFFD"
                   "a\uFFFD",
                   ""},
        AnswerCase{"TruncatedSequenceKeepsNextByte",
                   "a\xE3"
                   "b\nrest",
                   "a\uFFFD"
                   "b",
                   "rest"},
        AnswerCase{"TruncatedSequenceBeforeLineFeed", "a\xE3\x80\nrest", "a\uFFFD\uFFFD", "rest"},
        AnswerCase{"TruncatedAtEnd", "a\xE3\x80", "a\uFFFD\uFFFD", ""},
        AnswerCase{"SurrogateIsInvalid", "\xED\xA0\x80\n", "\uFFFD\uFFFD\uFFFD", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAnswer, TwoReadersShareOneLine) {
  // init's confirmation followed by the identifier prompt on the same line.
  FilledPipe pipe("Y x-ident more\nlater\n");
  EXPECT_EQ(answerFrom(pipe.readFd), "Y");
  EXPECT_EQ(answerFrom(pipe.readFd), "-ident");
  EXPECT_EQ(pipe.rest(), "ore\nlater\n");
}

// The byte that showed a truncated sequence to be over belongs to the next
// answer, not to the one that read it.
TEST(ReadAnswer, ByteAfterATruncatedSequenceGoesToTheNextReader) {
  FilledPipe pipe(
      "Y \xE3"
      "abc\nlater\n");
  EXPECT_EQ(answerFrom(pipe.readFd), "Y");
  EXPECT_EQ(answerFrom(pipe.readFd), "abc");
  EXPECT_EQ(pipe.rest(), "later\n");

  FilledPipe endsThere(
      "Y \xE3"
      "a");
  EXPECT_EQ(answerFrom(endsThere.readFd), "Y");
  EXPECT_EQ(answerFrom(endsThere.readFd), "a");
  EXPECT_EQ(answerFrom(endsThere.readFd), "");
}

// A file takes the byte back, so any reader after this process finds it.
TEST(ReadAnswer, RegularFileIsRewoundToTheNextCharacter) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const std::string input =
      "Y \xE3"
      "abc\n";
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(answerFrom(fd), "Y");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
  EXPECT_EQ(answerFrom(fd), "abc");
  std::fclose(file);
}

// A byte kept for one pipe must not reach another that got its number.
TEST(ReadAnswer, KeptByteStaysWithItsInput) {
  int number;
  {
    FilledPipe first(
        "Y \xE3"
        "x\n");
    number = first.readFd;
    EXPECT_EQ(answerFrom(first.readFd), "Y");
  }
  FilledPipe second("next\n");
  ASSERT_EQ(second.readFd, number) << "the test needs the number used again";
  EXPECT_EQ(answerFrom(second.readFd), "next");
}

// A caller's pipe in non-blocking mode: no byte yet is not the end.
TEST(ReadAnswer, NonBlockingInputIsWaitedFor) {
  struct Case {
    const char* name;
    std::string early, late;
    std::string first, second;
  } cases[] = {
      {"word typed late", "", "corda-7\n", "corda-7", ""},
      {"second line late", "Y\n", "corda-7\n", "Y", "corda-7"},
      {"word finished late", "cor", "da-7\n", "corda-7", ""},
      {"closed without input", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(write(fds[1], c.early.data(), c.early.size()), static_cast<ssize_t>(c.early.size()));
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(write(fds[1], c.late.data(), c.late.size()), static_cast<ssize_t>(c.late.size()));
      close(fds[1]);
    });
    EXPECT_EQ(answerFrom(fds[0]), c.first);
    EXPECT_EQ(answerFrom(fds[0]), c.second);
    writer.join();
    close(fds[0]);
  }
}

TEST(ReadAnswer, ReadErrorGivesEmptyAnswer) {
  const int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(answerFrom(fd), "");
  close(fd);
  EXPECT_EQ(answerFrom(-1), "");
}

// An answer may take 4096 bytes of input, blanks and line end included;
// one that has not ended by then fails, and not one byte more is read.
TEST(ReadAnswer, AnswerNotEndedWithin4096BytesFailsAndReadsNoFurther) {
  const std::string han = "\xE6\xB1\x89";  // three bytes, one character
  auto times = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::string input;
    bool fits;
    std::string answer;  // when it fits
  } cases[] = {
      {"word and line feed in 4096", std::string(4095, 'a') + "\nnext", true, std::string(4095, 'a')},
      {"word of 4096", std::string(4096, 'a') + "\nnext", false},
      {"word of 4096 at the end of input", std::string(4096, 'a'), true, std::string(4096, 'a')},
      {"word of 4097 at the end of input", std::string(4097, 'a'), false},
      {"blanks and word of 4096 at the end of input", std::string(4000, ' ') + std::string(96, 'a'), true,
       std::string(96, 'a')},
      {"blanks then the word in 4096", std::string(4094, ' ') + "Y\nnext", true, "Y"},
      {"blanks past 4096", std::string(5000, ' ') + "Y\nnext", false},
      {"CR LF as the last two of 4096", "Y" + std::string(4093, '\t') + "\r\nnext", true, "Y"},
      {"trailing blanks past 4096", "Y" + std::string(4095, ' ') + "\nnext", false},
      {"second word's first character is the 4096th byte", "Y" + std::string(4094, ' ') + "xz", true, "Y"},
      {"multi-byte word in 4096", times(han, 1365) + "\nnext", true, times(han, 1365)},
      {"multi-byte word cut by the limit", times(han, 1366) + "\nnext", false},
      {"invalid bytes past 4096", std::string(8000, '\xFF'), false},
  };
  // Whether the input ends after 4096 bytes is seen without taking the
  // next byte, from each kind of input that allows it.
  for (const InputKind kind : {InputKind::kPipe, InputKind::kFile, InputKind::kSocket}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + kindName(kind));
      ClosedInput input(kind, c.input);
      std::string answer = "unset";
      const trel::Error error = lumeo::readAnswer(input.readFd, "read /dev/stdin", answer);
      if (c.fits) {
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(answer, c.answer);
      } else {
        EXPECT_EQ(error.message(), "read /dev/stdin: answer not ended within 4096 bytes");
        EXPECT_EQ(answer, "");
        EXPECT_EQ(input.rest(), c.input.substr(4096));
      }
    }
  }
}

// A terminal (a pty in raw mode, as a program driving the tool would set
// it) holding `text`, whose far end closes once the reader has taken all of
// it and waits for more: that wait then ends with EIO.
class HungUpTerminal {
 public:
  explicit HungUpTerminal(const std::string& text) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    readFd = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(readFd, 0);
    termios mode{};
    EXPECT_EQ(tcgetattr(readFd, &mode), 0);
    cfmakeraw(&mode);
    EXPECT_EQ(tcsetattr(readFd, TCSANOW, &mode), 0);
    EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    closer_ = std::thread([this] {
      int unread = 1;
      while (ioctl(readFd, TIOCINQ, &unread) == 0 && unread > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Time for the reader to block in its next read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      close(master_);
    });
  }
  ~HungUpTerminal() {
    closer_.join();
    close(readFd);
  }
  int readFd = -1;

 private:
  int master_ = -1;
  std::thread closer_;
};

// A terminal that hangs up ends its input as a closed pipe does: the word
// being read is the answer, also one that fills the 4096 bytes.
TEST(ReadAnswer, TerminalHangUpEndsTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string answer;  // empty: too long
  } cases[] = {
      {"a word without a line end", "corda-7", "corda-7"},
      {"blanks and a word of 4096", std::string(4000, ' ') + std::string(96, 'a'), std::string(96, 'a')},
      {"a word of 4096", std::string(4096, 'b'), std::string(4096, 'b')},
      {"a word of 4097", std::string(4097, 'c'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HungUpTerminal terminal(c.input);
    std::string answer = "unset";
    const trel::Error error = lumeo::readAnswer(terminal.readFd, "read /dev/stdin", answer);
    if (c.answer.empty()) {
      EXPECT_EQ(error.message(), "read /dev/stdin: answer not ended within 4096 bytes");
    } else {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(answer, c.answer);
    }
  }
}

// An endless input costs 4096 reads of one byte, and nothing past them is
// taken from the caller.
TEST(ReadAnswer, LongInputIsReadOnlyUpToTheLimit) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const std::string input(1 << 20, 'x');
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  std::string answer;
  EXPECT_TRUE(lumeo::readAnswer(fd, "read /dev/stdin", answer));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4096);
  std::fclose(file);
}

}  // namespace
