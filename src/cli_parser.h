// The command-line parser: reads the words after the program name against a
// table of commands and says what to do next, without writing anything or
// ending the process. The caller decides about output and exit statuses, so
// the same call serves the program, the tests and the fuzzer.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli_context.h"
#include "trel/error.h"

namespace lumeo::cli {

// An optional word after a command; it is left empty when no word follows.
struct Positional {
  std::string_view name;  // shown in the help, e.g. "service"
  std::string_view help;
  std::string* value;     // filled with the word exactly as typed
};

struct Command {
  std::string_view name;  // the command word, matched exactly
  std::string_view help;
  std::optional<Positional> argument;
  std::function<trel::Error(const Context&)> run;
};

// The whole command line the program accepts. The order of `commands` is the
// order of the help and of the "expected one of" message.
struct Model {
  std::string_view description;
  std::vector<Command> commands;
};

struct Outcome {
  enum class Kind {
    Run,    // `command` was selected; its positional value is filled in
    Help,   // `text` is the help to write to standard output, status 0
    Error,  // `text` is the error message (without the "<app>: error: "
            // prefix) to report on standard error, status 1
  };
  Kind kind;
  const Command* command = nullptr;  // the selected command, for Run
  std::string text;
};

// Reads `words` left to right; the first error stops the reading and wins
// over a help flag anywhere on the line. `app` names the program in the help.
// Touches nothing but the positional values of `model`.
Outcome parse(const Model& model, std::string_view app,
              std::span<const std::string_view> words);

}  // namespace lumeo::cli
