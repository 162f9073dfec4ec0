// The help texts, byte for byte, as a program started under the name `name`
// prints them: for the parser's own tests and for the real binary's.
#pragma once

#include <string>

namespace helptexts {

inline std::string top(const std::string& name) {
  return "Usage: " + name +
         " <command> [flags]\n"
         "\n"
         "Lumeo独立平台部署工具\n"
         "\n"
         "Flags:\n"
         "  -h, --help           Show context-sensitive help.\n"
         "\n"
         "Commands:\n"
         "  init                 初始化配置文件\n"
         "  start [<service>]    启动服务\n"
         "  version              显示版本信息\n"
         "\n"
         "Run \"" +
         name + " <command> --help\" for more information on a command.\n";
}

inline std::string start(const std::string& name) {
  return "Usage: " + name +
         " start [<service>] [flags]\n"
         "\n"
         "启动服务\n"
         "\n"
         "Arguments:\n"
         "  [<service>]    启动的服务，若不指定，则启动全部服务\n"
         "\n"
         "Flags:\n"
         "  -h, --help     Show context-sensitive help.\n";
}

}  // namespace helptexts
