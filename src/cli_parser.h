// The command-line parser: reads the words after the program name against a
// table of commands and says what to do next, without writing anything or
// ending the process. The caller decides about output and exit statuses, so
// the same call serves the program, the tests and the fuzzer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli_model.h"

namespace lumeo::cli {

struct Outcome {
  enum class Kind {
    Run,    // `command` was selected; `argument` holds the word after it
    Help,   // `text` is the help to write to standard output, status 0
    Error,  // `text` is the error message (without the "<app>: error: "
            // prefix) to report on standard error, status 1
  };
  Kind kind;
  const Command* command = nullptr;  // the selected command, for Run
  std::string text;
  std::string argument;  // for Run: the word as typed, empty when none
};

// Reads `words` left to right; the first error stops the reading and wins
// over a help flag anywhere on the line. `app` names the program in the help.
// Changes nothing: the same words always give the same outcome.
Outcome parse(const Model& model, std::string_view app, std::span<const std::string_view> words);

}  // namespace lumeo::cli
