// The command-line reader against any words: one outcome of three, error
// lines that stay one line, and the same answer for the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli_parser.h"
#include "command_line.h"
#include "fuzz_text.h"

namespace {

using lumeo::cli::Outcome;

struct Result {
  Outcome::Kind kind;
  std::ptrdiff_t command;  // index into the model's commands, -1 for none
  std::string text;
  std::string service;  // the start command's word after parsing
};

Result parseOnce(std::span<const std::string_view> words) {
  lumeo::CommandLine line;
  const lumeo::cli::Model model = lumeo::commandModel(line);
  const Outcome outcome = lumeo::cli::parse(model, "lumeo-deploy", words);

  std::ptrdiff_t index = -1;
  if (outcome.command != nullptr) {
    index = outcome.command - model.commands.data();
    fuzz::check(index >= 0 && index < static_cast<std::ptrdiff_t>(model.commands.size()),
                "the selected command is not one of the model's");
  }
  switch (outcome.kind) {
    case Outcome::Kind::Run:
      fuzz::check(index >= 0, "Run without a command");
      fuzz::check(outcome.text.empty(), "Run with a text", outcome.text);
      break;
    case Outcome::Kind::Help:
      fuzz::check(index < 0, "Help with a command to run");
      fuzz::check(!outcome.text.empty(), "empty help");
      break;
    case Outcome::Kind::Error:
      fuzz::check(index < 0, "Error with a command to run");
      fuzz::check(!outcome.text.empty(), "empty error message");
      break;
    default: fuzz::fail("outcome is none of run, help and error");
  }
  return {outcome.kind, index, outcome.text, outcome.argument};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> words = fuzz::splitAtNul(fuzz::asText(data, size));

  const Result first = parseOnce(words);
  const Result again = parseOnce(words);
  fuzz::check(first.kind == again.kind && first.command == again.command && first.text == again.text &&
                  first.service == again.service,
              "the same words gave two outcomes");

  bool wordHasLineFeed = false;
  for (std::string_view word : words) wordHasLineFeed = wordHasLineFeed || word.find('\n') != std::string_view::npos;
  if (first.kind == Outcome::Kind::Error && !wordHasLineFeed) {
    fuzz::check(first.text.find('\n') == std::string::npos, "an error message of more than one line", first.text);
  }

  // The start command's word is one of the words, as typed.
  if (!first.service.empty()) {
    bool typed = false;
    for (std::string_view word : words) typed = typed || word == first.service;
    fuzz::check(typed, "the service word is none of the words", first.service);
  }
  // Help is only ever given when a help flag was typed.
  if (first.kind == Outcome::Kind::Help) {
    bool flag = false;
    for (std::string_view word : words) flag = flag || word.starts_with("--help") || word.starts_with("-h");
    fuzz::check(flag, "help without a help flag");
  }
  return 0;
}
