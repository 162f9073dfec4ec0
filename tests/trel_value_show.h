// A readable one-line form of a stored attribute value, so tables of cases
// can compare values of every kind as plain texts.
#pragma once

#include <string>
#include <variant>

#include "trel/base.h"

namespace trel_test {

inline std::string show(const trel::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return "text:" + *text;
  if (const auto* lines = std::get_if<trel::Lines>(&value)) {
    std::string out = "lines:";
    for (std::size_t i = 0; i < lines->size(); ++i) out += (i == 0 ? "" : "|") + (*lines)[i];
    return out;
  }
  if (const auto* bytes = std::get_if<trel::Bytes>(&value)) return "bytes:" + bytes->data;
  if (std::holds_alternative<trel::Ref>(value)) return "ref";
  if (std::holds_alternative<trel::Unrendered>(value)) return "unrendered";
  return "none";
}

}  // namespace trel_test
