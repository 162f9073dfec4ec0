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

// `text` with what would steer a terminal written out as escapes an
// operator can read back (as C string escapes, which bash's printf reads
// back as the same bytes):
// TAB, CR, BEL, BS, VT and FF as \t, \r, \a, \b, \v and \f; every other
// C0 control but the line feed, DEL, each byte of a C1 control (U+0080 to
// U+009F) and each byte that is not part of valid UTF-8 as \x and two
// lower-case hex digits (ESC is \x1b, CSI as UTF-8 \xc2\x9b). Line feeds,
// backslashes and every other character stay as they are, so a text
// without such characters comes out byte for byte as it went in.
std::string escapeControls(std::string_view text);

}  // namespace lumeo::cli
