// What the command-line parser hands to a command's Run: the command chosen
// and the word that followed it. None of the commands reads it; the start
// command's word reaches its Service field before Run is called.
#pragma once

#include <string_view>

namespace lumeo {

struct Context {
  std::string_view command;   // "init", "start" or "version"
  std::string_view argument;  // the word after the command, empty when none
};

}  // namespace lumeo
