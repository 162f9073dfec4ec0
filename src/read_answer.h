// The operator's answers at the prompts of init: one word per line, read
// from standard input without taking anything that belongs to the next
// reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "trel/error.h"

namespace lumeo {

// The most bytes one answer may take from the input: its blanks, its word
// and its line end together. No identifier comes near it; what reaches it
// is no answer a person typed, and reading on would cost a system call a
// byte, without end on an endless input.
inline constexpr std::size_t kAnswerMaxBytes = 4096;

// Reads one answer word from `fd` into `answer`, one byte at a time with
// read(2), so that whatever follows the point where reading stops stays
// unread for the next reader (the next prompt, or whatever program shares
// the input).
//
// Blanks (U+0009..U+000D except the line feed, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) are skipped.
// A line feed, or a carriage return followed by one, ends the line. The
// answer is the first run of other characters on the line; it is empty for
// an empty line and at the end of input. After the word, blanks up to the
// line end are consumed with it; if another character comes first, reading
// stops just after that character and the rest of the line is left unread.
//
// The one failure: an answer that has not ended when kAnswerMaxBytes bytes
// have been read, "<what>: answer not ended within 4096 bytes"; the end of
// the input right after them ends it as a line end would. Nothing after
// those bytes is taken from a pipe, FIFO, socket or regular file (a
// terminal gives up one byte, kept as below), and `answer` is left empty. A
// terminal that hung up (EIO) has ended as a pipe does; any other read error
// counts as the end of input too, but a word that was still being read when
// it happened is dropped. Bytes that are not valid UTF-8 become U+FFFD, one
// per byte, so the answer is always valid UTF-8.
//
// A truncated UTF-8 sequence is only seen to end when the byte after it has
// been read. If reading stops there, that byte still belongs to the next
// reader: a regular file is rewound by one byte; from a pipe or a terminal
// the byte is kept in this process for the next readAnswer on the same `fd`.
// An `fd` in non-blocking mode is waited on (poll) whenever no byte is ready.
trel::Error readAnswer(int fd, std::string_view what, std::string& answer);

// The same on standard input, `what` being "read /dev/stdin".
trel::Error readAnswer(std::string& answer);

}  // namespace lumeo
