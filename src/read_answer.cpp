// How an answer's end is found, by kind of input. An answer ends at its
// line end, at the end of the input, or not within kAnswerMaxBytes bytes;
// only at that limit must the tool learn whether the input ends right
// there without taking the byte that may follow, which belongs to the
// caller:
//
//   input          end of input       at the limit: ends here?
//   pipe, FIFO     read gives 0       poll: a hang-up with nothing to read
//   socket         read gives 0       recv with MSG_PEEK gives 0
//   regular file   read gives 0       read a byte, and lseek back one
//   terminal       read gives 0, or   read a byte (kept for the next
//                  EIO once the far   reader); 0 or EIO is the end
//                  end hung up
//
// Any other failed read is a read error: the answer read so far is lost.
// A non-blocking input is waited for with poll wherever no byte is ready.
#include "read_answer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "trel/utf8.h"

namespace lumeo {
namespace {

// A carriage return is a blank too, which is what makes CR LF a line end:
// the carriage return is skipped like any blank and the line feed ends the line.
using trel::utf8::isBlank;

struct Character {
  enum Kind { kText, kEnd, kError, kTooLong } kind = kText;
  char32_t code = 0;  // trel::utf8::kInvalid for bytes that are not UTF-8
  std::string text;   // what the character adds to the answer
};

// A byte that was read to finish a character but turned out to start the
// next one. A pipe or a terminal cannot take it back, so it waits here for
// the next reader of the same input in this process; the input is known by
// its file as well as its number, so a descriptor number used again for
// another file never receives it.
struct Pushback {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  int byte = -1;
};
Pushback pushback;

bool sameFile(int fd, const struct stat& st) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Hands out one character at a time. Only the bytes of the current character
// are read; the one exception is a truncated UTF-8 sequence, which is noticed
// only when the byte after it arrives: that byte is kept and becomes the next
// character, for this reader or the next one (see leaveRest).
class CharacterReader {
 public:
  explicit CharacterReader(int fd) : fd_(fd) {
    if (pushback.byte < 0 || pushback.fd != fd) return;
    struct stat st;
    st.st_dev = pushback.device;
    st.st_ino = pushback.inode;
    if (sameFile(fd, st)) pending_ = pushback.byte;
    pushback = Pushback{};
  }

  Character next() {
    int lead = take();
    if (lead < 0) return {kindOf(lead), 0, {}};
    std::string bytes(1, static_cast<char>(lead));
    const int length = trel::utf8::sequenceLength(static_cast<unsigned char>(lead));
    for (int i = 1; i < length; ++i) {
      const int byte = take();
      if (byte < 0 || (byte & 0xC0) != 0x80) {
        // Not part of this character: the end, the error or the next
        // character's lead byte is the next character's business.
        pending_ = byte;
        break;
      }
      bytes += static_cast<char>(byte);
    }
    return decoded(bytes);
  }

  // True once the answer needed more than kAnswerMaxBytes bytes.
  bool tooLong() const { return pending_ == kTooLong; }

  // Hands a byte read ahead to the next reader: a regular file is rewound
  // by one byte, which is then also there for any other program reading
  // it; anything else keeps the byte in this process.
  void leaveRest() {
    if (pending_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;
    if (S_ISREG(st.st_mode) && ::lseek(fd_, -1, SEEK_CUR) >= 0) return;
    pushback = Pushback{fd_, st.st_dev, st.st_ino, pending_};
  }

 private:
  static constexpr int kNone = -1, kEnd = -2, kError = -3, kTooLong = -4;

  static Character::Kind kindOf(int noByte) {
    if (noByte == kEnd) return Character::kEnd;
    return noByte == kTooLong ? Character::kTooLong : Character::kError;
  }

  // One byte, kEnd, kError or kTooLong. Once the input has ended or failed,
  // or the answer has used up its bytes, it is never read again: a terminal
  // would otherwise wait for another line, and whatever follows an answer
  // that is too long stays with the caller, unread.
  int take() {
    if (pending_ != kNone) {
      const int byte = pending_;
      if (byte >= 0) pending_ = kNone;
      return byte;
    }
    if (read_ == kAnswerMaxBytes) {
      // The input may end right here, which closes the answer as a line end
      // would; anything more makes it too long.
      pending_ = inputEnds() ? kEnd : kTooLong;
      return pending_;
    }
    unsigned char byte;
    for (;;) {
      const ssize_t got = ::read(fd_, &byte, 1);
      if (got == 1) {
        ++read_;
        return byte;
      }
      if (got < 0 && errno == EINTR) continue;
      // The caller's input may be in non-blocking mode: no byte yet is not
      // the end of the answer.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput()) continue;
      pending_ = got == 0 || hungUp(errno) ? kEnd : kError;
      return pending_;
    }
  }

  // Whether the input has ended, seen without taking a byte from it where
  // its kind allows: a pipe or FIFO is asked with poll, a socket peeked at,
  // a regular file rewound. A terminal or device gives up the byte, which
  // is then kept for the next reader in this process; the answer is too
  // long either way.
  bool inputEnds() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    unsigned char byte;
    for (;;) {
      if (S_ISFIFO(st.st_mode)) {
        pollfd wanted{fd_, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Only a hang-up with nothing left to read is the end.
        return ready > 0 && (wanted.revents & (POLLIN | POLLERR | POLLNVAL)) == 0;
      }
      const ssize_t got = S_ISSOCK(st.st_mode) ? ::recv(fd_, &byte, 1, MSG_PEEK) : ::read(fd_, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForInput()) continue;
      if (got == 1 && !S_ISSOCK(st.st_mode) && !(S_ISREG(st.st_mode) && ::lseek(fd_, -1, SEEK_CUR) >= 0)) {
        pushback = Pushback{fd_, st.st_dev, st.st_ino, byte};
      }
      return got == 0 || (got < 0 && hungUp(errno));
    }
  }

  // A terminal whose far end has closed (a pty's master, a modem that hung
  // up) fails a read waiting for more with EIO: the end of its input, as 0
  // is for a pipe. Once hung up, the terminal answers even the question
  // whether it is one with EIO, where anything else says ENOTTY.
  bool hungUp(int error) const {
    if (error != EIO) return false;
    return ::isatty(fd_) == 1 || errno == EIO;
  }

  bool waitForInput() const {
    pollfd wanted{fd_, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&wanted, 1, -1);
      if (ready > 0) return (wanted.revents & POLLNVAL) == 0;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  static Character decoded(const std::string& bytes) {
    std::size_t pos = 0;
    const char32_t code = trel::utf8::decode(bytes, pos);
    if (code != trel::utf8::kInvalid && pos == bytes.size()) return {Character::kText, code, bytes};
    Character invalid{Character::kText, trel::utf8::kInvalid, {}};
    for (std::size_t i = 0; i < bytes.size(); ++i) trel::utf8::append(invalid.text, trel::utf8::kReplacement);
    return invalid;
  }

  int fd_;
  int pending_ = kNone;
  std::size_t read_ = 0;  // bytes this reader took from fd_
};

bool isLineFeed(const Character& c) { return c.kind == Character::kText && c.code == U'\n'; }
bool isBlankText(const Character& c) { return c.kind == Character::kText && isBlank(c.code); }

std::string readWord(CharacterReader& in) {
  Character c = in.next();
  while (isBlankText(c)) c = in.next();
  if (c.kind != Character::kText || isLineFeed(c)) return {};

  std::string word;
  while (c.kind == Character::kText && !isBlank(c.code) && !isLineFeed(c)) {
    word += c.text;
    c = in.next();
  }
  // Nobody can tell whether a failed read cut the word short.
  if (c.kind == Character::kError) return {};
  if (c.kind == Character::kEnd || isLineFeed(c)) return word;

  // The rest of the line up to its end belongs to this answer, unless another
  // word starts: then its first character is gone and the rest stays unread.
  do c = in.next();
  while (isBlankText(c));
  return word;
}

}  // namespace

trel::Error readAnswer(int fd, std::string_view what, std::string& answer) {
  CharacterReader in(fd);
  std::string word = readWord(in);
  if (in.tooLong()) {
    answer.clear();
    return trel::Error(std::string(what) + ": answer not ended within " + std::to_string(kAnswerMaxBytes) + " bytes");
  }
  in.leaveRest();
  answer = std::move(word);
  return {};
}

trel::Error readAnswer(std::string& answer) { return readAnswer(STDIN_FILENO, "read /dev/stdin", answer); }

}  // namespace lumeo
