// The table a command line is read against: its commands, each with its help
// text and at most one optional word. The parser reads words against it and
// the help pages show it; neither needs the other to know what it holds.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cli_context.h"
#include "trel/error.h"

namespace lumeo::cli {

// An optional word after a command; its default is the empty text.
struct Positional {
  std::string_view name;  // shown in the help, e.g. "service"
  std::string_view help;
};

struct Command {
  std::string_view name;  // the command word, matched exactly
  std::string_view help;
  std::optional<Positional> argument;
  // Runs the command with what the parser read; the context's argument is
  // the word after the command as typed, or the empty text.
  std::function<trel::Error(const Context&)> run;
  // The word between the program's name and the message on the line that
  // reports an error returned by `run`: "<app>: <errorLabel>: <message>".
  std::string_view errorLabel = "error";
};

// The whole command line the program accepts. The order of `commands` is the
// order of the help and of the "expected one of" message.
struct Model {
  std::string_view description;
  std::vector<Command> commands;
};

}  // namespace lumeo::cli
