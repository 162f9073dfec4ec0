// Outside text (the monitor's name and address, the operator's identifier)
// written into a YAML settings file as one scalar.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "trel/error.h"

namespace lumeo {

// The text as it stands when every YAML reader, YAML 1.1 or 1.2, reads it back
// as the same text, so ordinary values give exactly the template's bytes.
// Anything else is written as a double-quoted scalar with escapes:
// - the empty text, "" (written as nothing it would read back as null, or
//   as no key at all);
// - text that changes the structure: a line break or other control
//   character, leading or trailing blanks, ": ", " #", a trailing ":", a
//   leading indicator such as "#", "&", "!" or "- ", invalid UTF-8;
// - text that a reader would type as something other than text: null ("~",
//   "null"), booleans of either version ("true", "yes", "n", "Off"), numbers
//   in any form ("123", "0x1F", "017", "1_000", "1:20", ".5", "1e3", ".inf"),
//   dates and times ("2024-01-01"), the merge key "<<" and the value key "=".
//   The services read these settings as texts; a quoted "123" is the text
//   123 whatever their reader's schema, a plain one is not.
// A UTF-8 file cannot carry invalid bytes: each one is written as U+FFFD, the
// only change ever made to the characters.
// Usable as a mapping value; as a mapping key see yamlKey.
std::string yamlScalar(std::string_view text);

// What YAML 1.1 and 1.2 readers make of a text written plain, the one rule
// behind yamlScalar and the build's check of the values that the settings
// templates carry plain. Readers take only kSameText back as the same text;
// kDecimal is the same digits read as an integer.
enum class PlainReading {
  kSameText,
  kDecimal,        // "123", "-45", "0": an integer of at most 18 digits
  kLongDecimal,    // such an integer of more than 18 digits, which a reader may round
  kNullOrBoolean,  // "~", "null", "yes", "Off", and the merge and value keys "<<" and "="
  kSpecialFloat,   // ".inf", "-.Inf", ".NaN"
  kDate,           // "2024-01-01", "2001-12-14t21:59:43.10-05:00"
  kLeadingZero,    // "017", "-0123": octal to YAML 1.1, the zero dropped by YAML 1.2
  kOtherNumber,    // "+1", "0x1F", "1_000", "1:20", "1.5", "1e3"
  kNotPlain,       // empty, or changes the structure, holds a control character or invalid UTF-8
};
PlainReading plainReading(std::string_view text);

// YAML readers take a key written on one line ("key: value") only when it
// spans at most this many characters, quotes and escapes included. Some
// count in UTF-16 units, so a character above U+FFFF counts as two.
inline constexpr std::size_t kYamlKeyMaxChars = 1024;

// yamlScalar's text for use as a mapping key, into `out`; an error naming
// `what` and the limit when the written key would be longer than
// kYamlKeyMaxChars characters (`out` is then left as it was).
trel::Error yamlKey(std::string_view what, std::string_view text, std::string& out);

}  // namespace lumeo
