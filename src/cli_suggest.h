// "Did you mean" hints for a mistyped command word or flag.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace lumeo::cli {

// Levenshtein distance (insertions, deletions, substitutions), counted in
// characters, so a mistyped Chinese character costs one edit, not three.
std::size_t editDistance(std::string_view a, std::string_view b);

// `message` followed by the candidates that begin with `typed` or lie within
// two edits of it, in the given order:
//   "<message>, did you mean \"x\"?"
//   "<message>, did you mean one of \"x\", \"y\"?"
// or `message` alone when none qualifies.
std::string withSuggestions(std::string message, std::string_view typed, std::span<const std::string_view> candidates);

}  // namespace lumeo::cli
