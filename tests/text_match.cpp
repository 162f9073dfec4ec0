/*
 * Matches text against regular expressions given as text. Every function takes its std::regex from
 * one shared cache, and results are copied into strings of their own, so they outlive the text
 * searched.
 */
#include "text_match.h"

#include <map>
#include <regex>

namespace textmatch {
namespace {

// Tests match the same few patterns over many lines: each is compiled once.
const std::regex& compiled(std::string_view pattern) {
  // std::less<> lets find take the string_view without building a std::string first.
  static std::map<std::string, std::regex, std::less<>> cache;
  auto found = cache.find(pattern);
  // A malformed pattern throws std::regex_error before emplace runs, so nothing is stored for it.
  // Map nodes stay put, so references handed out earlier survive later inserts.
  if (found == cache.end()) found = cache.emplace(std::string(pattern), std::regex(std::string(pattern))).first;
  return found->second;
}

std::vector<std::string> groupsOf(const std::match_results<std::string_view::const_iterator>& match) {
  std::vector<std::string> groups;
  // A group that took no part in the match gives the empty text and so keeps its place in the
  // numbering.
  for (const auto& group : match) groups.push_back(group.str());
  return groups;
}

}  // namespace

bool matchesWhole(std::string_view text, std::string_view pattern) {
  return std::regex_match(text.begin(), text.end(), compiled(pattern));
}

std::optional<std::vector<std::string>> wholeMatch(std::string_view text, std::string_view pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, compiled(pattern))) return std::nullopt;
  return groupsOf(match);
}

std::optional<Found> search(std::string_view text, std::string_view pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, compiled(pattern))) return std::nullopt;
  return Found{groupsOf(match), match.suffix().str()};
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view with) {
  std::string out;
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), compiled(pattern), std::string(with));
  return out;
}

}  // namespace textmatch
