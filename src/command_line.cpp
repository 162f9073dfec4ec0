#include "command_line.h"

#include <string>

namespace lumeo {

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
               .argument = cli::Positional{.name = "service", .help = "启动的服务，若不指定，则启动全部服务"},
               .run =
                   [&line](const Context& context) {
                     line.Start.Service = std::string(context.argument);
                     return line.Start.Run(context);
                   },
               // start answers on standard output; the only error it returns
               // is that it could not, and that line names the command.
               .errorLabel = "start"},
              {.name = "version",
               .help = "显示版本信息",
               .argument = std::nullopt,
               .run = [&line](const Context& context) { return line.Version.Run(context); }},
          },
  };
}

}  // namespace lumeo
