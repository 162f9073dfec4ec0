// The tool's command line: three commands, one optional word after start.
#pragma once

#include <string_view>

#include "cli_model.h"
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

inline constexpr std::string_view kDescription = "Lumeo独立平台部署工具";

// The parser's table over `line`: running the start command first puts the
// word after it into line.Start.Service, then each command's run calls its
// member's Run. The table refers to `line`, which must outlive it.
cli::Model commandModel(CommandLine& line);

}  // namespace lumeo
