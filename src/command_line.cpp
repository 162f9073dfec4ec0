#include "command_line.h"

namespace lumeo {

CommandLine commandLine;

cli::Model commandModel(CommandLine& line) {
  return {
      .description = kDescription,
      .commands =
          {
              {.name = "init",
               .help = "初始化配置文件",
               .argument = std::nullopt,
               .run = [&line](const Context& context) { return line.Init.Run(context); }},
              {.name = "start",
               .help = "启动服务",
               .argument = cli::Positional{.name = "service",
                                           .help = "启动的服务，若不指定，则启动全部服务",
                                           .value = &line.Start.Service},
               .run = [&line](const Context& context) { return line.Start.Run(context); }},
              {.name = "version",
               .help = "显示版本信息",
               .argument = std::nullopt,
               .run = [&line](const Context& context) { return line.Version.Run(context); }},
          },
  };
}

}  // namespace lumeo
