/*
 * Builds the help pages as strings and leaves the writing to the caller. Both page builders put a
 * usage line and a description first, then collect titled sections of rows and pass them together
 * to appendSections, which needs the whole set to find one common column. Widths are counted in
 * terminal columns through displayWidth, so names with wide characters still line up.
 */
#include "cli_help.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "trel/utf8.h"

namespace lumeo::cli {
namespace {

constexpr std::string_view kIndent = "  ";
constexpr std::string_view kGap = "    ";
constexpr std::string_view kHelpFlags = "-h, --help";

// A "name    help" line; the names of one page share one column so the help
// texts line up under each other across sections.
struct Row {
  std::string left;
  // A view into the model or a constant, so a row must not outlive the model; the left side is
  // composed on the fly and has to own its text.
  std::string_view right;
};

struct Section {
  std::string_view title;
  std::vector<Row> rows;
};

std::string argumentSyntax(const Positional& argument) { return "[<" + std::string(argument.name) + ">]"; }

std::string commandSyntax(const Command& command) {
  std::string syntax(command.name);
  if (command.argument) syntax += " " + argumentSyntax(*command.argument);
  return syntax;
}

Section flagsSection() { return {"Flags:", {{std::string(kHelpFlags), kHelpFlagHelp}}}; }

void appendSections(std::string& out, const std::vector<Section>& sections) {
  // The first pass finds the widest left side over all sections, the second pads to it. With
  // "start [<service>]" (17 columns) as the widest, "-h, --help" (10) gets 7 blanks before the
  // gap. The subtraction below cannot wrap, since the maximum was taken over these same rows.
  std::size_t column = 0;
  for (const Section& section : sections) {
    for (const Row& row : section.rows) column = std::max(column, displayWidth(row.left));
  }
  for (const Section& section : sections) {
    out += '\n';
    out += section.title;
    out += '\n';
    for (const Row& row : section.rows) {
      out += kIndent;
      out += row.left;
      out.append(column - displayWidth(row.left), ' ');
      out += kGap;
      out += row.right;
      out += '\n';
    }
  }
}

}  // namespace

std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = trel::utf8::decode(text, pos);
    if (cp == trel::utf8::kInvalid) {
      width += 1;
    } else {
      // A negative width would turn into a huge number in the unsigned cast, so it is raised to 0
      // first.
      width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return width;
}

std::string topLevelHelp(const Model& model, std::string_view app) {
  std::string out = "Usage: ";
  out += app;
  out += " <command> [flags]\n\n";
  out += model.description;
  out += '\n';

  Section commands{"Commands:", {}};
  for (const Command& command : model.commands) {
    commands.rows.push_back({commandSyntax(command), command.help});
  }
  appendSections(out, {flagsSection(), std::move(commands)});

  out += "\nRun \"";
  out += app;
  out += " <command> --help\" for more information on a command.\n";
  return out;
}

std::string commandHelp(const Command& command, std::string_view app) {
  std::string out = "Usage: ";
  out += app;
  out += ' ';
  out += commandSyntax(command);
  out += " [flags]\n\n";
  out += command.help;
  out += '\n';

  std::vector<Section> sections;
  if (command.argument) {
    sections.push_back({"Arguments:", {{argumentSyntax(*command.argument), command.argument->help}}});
  }
  sections.push_back(flagsSection());
  appendSections(out, sections);
  return out;
}

}  // namespace lumeo::cli
