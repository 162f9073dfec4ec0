#include "cli_suggest.h"

#include <algorithm>
#include <vector>

#include "trel/utf8.h"

namespace lumeo::cli {
namespace {

// An invalid byte stands for itself, so two different stray bytes still
// differ; shifting it past U+10FFFF keeps it apart from every real character.
std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = trel::utf8::decode(text, pos);
    if (cp == trel::utf8::kInvalid) cp = 0x110000 + static_cast<unsigned char>(text[start]);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<char32_t> x = characters(a);
  std::vector<char32_t> y = characters(b);
  // One row of the classic table at a time: row[j] is the distance between
  // the first i characters of x and the first j of y.
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t above = row[j];
      std::size_t substitute = diagonal + (x[i - 1] == y[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::string withSuggestions(std::string message, std::string_view typed, std::span<const std::string_view> candidates) {
  std::vector<std::string_view> close;
  for (std::string_view candidate : candidates) {
    if (candidate.starts_with(typed) || editDistance(typed, candidate) <= 2) {
      close.push_back(candidate);
    }
  }
  if (close.empty()) return message;
  message += close.size() == 1 ? ", did you mean " : ", did you mean one of ";
  for (std::size_t i = 0; i < close.size(); ++i) {
    if (i > 0) message += ", ";
    message += '"';
    message += close[i];
    message += '"';
  }
  message += '?';
  return message;
}

}  // namespace lumeo::cli
