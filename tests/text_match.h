// Regular expressions for the tests, behind plain functions: std::regex's
// compiler and matcher are instantiated once, in text_match.cpp, instead of
// in every test file that checks a pattern. Patterns are ECMAScript, as
// std::regex reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textmatch {

// `pattern` matches all of `text`.
bool matchesWhole(std::string_view text, std::string_view pattern);

// When `pattern` matches all of `text`: the whole match, then each group.
std::optional<std::vector<std::string>> wholeMatch(std::string_view text, std::string_view pattern);

// The first match of `pattern` in `text`: the whole match, then each group,
// and what follows the match.
struct Found {
  std::vector<std::string> groups;
  std::string after;
};
std::optional<Found> search(std::string_view text, std::string_view pattern);

// `text` with every match of `pattern` replaced by `with` ($1 and the like
// as std::regex_replace reads them).
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view with);

}  // namespace textmatch
