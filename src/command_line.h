// The tool's command line: three commands, one optional word after start.
#pragma once

#include <string_view>

#include "cli_parser.h"
#include "cmd_init.h"
#include "cmd_start.h"
#include "cmd_version.h"

namespace lumeo {

// The member order is the order of the help's command list and of the
// "expected one of" message.
struct CommandLine {
  CmdInit Init;
  CmdStart Start;
  CmdVersion Version;
};

// The program's one command line, filled by the parser once per process.
extern CommandLine commandLine;

inline constexpr std::string_view kDescription = "Lumeo独立平台部署工具";

// The parser's table over `line`: the parser writes the start command's word
// into line.Start.Service, and each command's run calls its member's Run.
// The table refers to `line`, which must outlive it.
cli::Model commandModel(CommandLine& line);

}  // namespace lumeo
