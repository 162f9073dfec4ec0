// UTF-8 decoding shared by every reader of outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trel::utf8 {

// Returned by decode() for a byte that does not start a valid sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character that starts at text[pos] and advances pos past it.
// An invalid byte (a stray continuation byte, an overlong form, a surrogate,
// a value above U+10FFFF or a truncated sequence) gives kInvalid and advances
// pos by exactly one byte, so every invalid byte is seen on its own.
char32_t decode(std::string_view text, std::size_t& pos);

// Number of bytes that `lead` announces (1 to 4), 0 when it cannot lead.
int sequenceLength(unsigned char lead);

// Appends the UTF-8 encoding of a valid code point.
void append(std::string& out, char32_t cp);

// The blanks that separate words: U+0009 to U+000D but the line feed,
// U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. The line feed ends a line instead; a carriage return
// is a blank, which is what makes CR LF a line end to the answer reader.
bool isBlank(char32_t c);

}  // namespace trel::utf8
