// What the front end writes besides the help: the program's name as the user
// typed it, and the error line.
#pragma once

#include <string>
#include <string_view>

namespace lumeo::cli {

// The last element of the path the program was started by
// ("/usr/local/bin/lumeo-deploy" gives "lumeo-deploy"); trailing slashes do
// not count, and an empty path gives ".".
std::string appName(std::string_view argv0);

// "<app>: <label>: <first line>\n", then every further line of the message
// on a line of its own, indented by as many spaces as that prefix has bytes,
// so a message of several lines stays one readable block.
std::string errorLines(std::string_view app, std::string_view message, std::string_view label = "error");

}  // namespace lumeo::cli
