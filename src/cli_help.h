// The help pages the parser shows for the help flag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli_model.h"

namespace lumeo::cli {

// The help flag's own line in every "Flags:" section.
inline constexpr std::string_view kHelpFlagHelp = "Show context-sensitive help.";

// Usage line, description, flags, the commands with their help texts, and a
// hint on getting a command's own help.
std::string topLevelHelp(const Model& model, std::string_view app);

// Usage line with the command and its argument, the command's help text, its
// argument and the flags.
std::string commandHelp(const Command& command, std::string_view app);

// Terminal columns `text` takes: a wide (e.g. Chinese) character takes two,
// a combining mark none, an invalid byte one.
std::size_t displayWidth(std::string_view text);

}  // namespace lumeo::cli
