/*
 * Reads the words in one pass, keeping the command, its argument and whether help was asked for in
 * local state. A word is tried as the end-of-flags mark, then as a long flag, then as short flags,
 * and last as a command or argument. Errors return at once, while help and a missing command are
 * settled after the last word.
 */
#include "cli_parser.h"

#include <array>

#include "cli_help.h"
#include "cli_suggest.h"
#include "trel/utf8.h"

namespace lumeo::cli {
namespace {

// The help flag is the only flag there is: the tool has no options.
constexpr std::string_view kHelpLong = "--help";
// Without its dash, because short flags are compared one character at a time.
constexpr std::string_view kHelpShort = "h";
constexpr std::array<std::string_view, 2> kFlagNames = {"--help", "-h"};

Outcome failure(std::string message) { return {Outcome::Kind::Error, nullptr, std::move(message), {}}; }

Outcome unknownFlag(std::string_view name) {
  return failure(withSuggestions("unknown flag " + std::string(name), name, kFlagNames));
}

std::vector<std::string_view> commandNames(const Model& model) {
  std::vector<std::string_view> names;
  for (const Command& command : model.commands) names.push_back(command.name);
  return names;
}

// "\"init\",  \"start\",  \"version\"": the two spaces are what callers see.
std::string quotedList(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",  ";
    out += '"';
    out += names[i];
    out += '"';
  }
  return out;
}

// The pointer goes into the model's own vector and ends up in the Outcome, so the model must stay
// alive and unchanged while that is used.
const Command* findCommand(const Model& model, std::string_view word) {
  for (const Command& command : model.commands) {
    if (command.name == word) return &command;
  }
  return nullptr;
}

}  // namespace

Outcome parse(const Model& model, std::string_view app, std::span<const std::string_view> words) {
  const Command* command = nullptr;
  // Kept apart from the text because an empty word also fills the argument's place; a further word
  // after it is still an error.
  bool argumentTaken = false;
  bool helpRequested = false;
  bool flagsEnded = false;
  std::string argument;  // the default: the empty text

  for (std::string_view word : words) {
    // Only the first "--" is dropped. In "start -- --help" the last word becomes the argument, and
    // a second "--" would be an ordinary word too.
    if (!flagsEnded && word == "--") {
      flagsEnded = true;
      continue;
    }
    if (!flagsEnded && word.starts_with("--")) {
      // A value after "=" is no part of the flag's name.
      std::string_view name = word.substr(0, word.find('='));
      if (name != kHelpLong) return unknownFlag(name);
      helpRequested = true;
      continue;
    }
    // A lone "-" fails the size test and is read as a word.
    if (!flagsEnded && word.size() > 1 && word.front() == '-') {
      // One or more short flags, one character each: "-hh" is two.
      std::size_t pos = 1;
      while (pos < word.size()) {
        std::size_t start = pos;
        // Decoding moves pos past a whole character, so the error names it complete rather than
        // its first byte. "-hx" accepts "h", then fails with "-x".
        trel::utf8::decode(word, pos);
        std::string_view letter = word.substr(start, pos - start);
        if (letter != kHelpShort) return unknownFlag("-" + std::string(letter));
        helpRequested = true;
      }
      continue;
    }

    if (command == nullptr) {
      command = findCommand(model, word);
      if (command == nullptr) {
        return failure(withSuggestions("unexpected argument " + std::string(word), word, commandNames(model)));
      }
    } else if (command->argument && !argumentTaken) {
      argument = std::string(word);
      argumentTaken = true;
    } else {
      return failure("unexpected argument " + std::string(word));
    }
  }

  // Comes before the check for a missing command, so "--help" alone gives the top-level page and
  // "start --help" the command's own.
  if (helpRequested) {
    return {Outcome::Kind::Help, nullptr, command ? commandHelp(*command, app) : topLevelHelp(model, app), {}};
  }
  if (command == nullptr) return failure("expected one of " + quotedList(commandNames(model)));
  return {Outcome::Kind::Run, command, {}, std::move(argument)};
}

}  // namespace lumeo::cli
