// What the command-line parser hands to a command's Run: the command chosen.
// None of the commands reads it.
#pragma once

#include <string_view>

namespace lumeo {

struct Context {
  std::string_view command;  // "init", "start" or "version"
};

}  // namespace lumeo
