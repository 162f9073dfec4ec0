// Outside text (the monitor's name and address, the operator's identifier)
// written into a YAML settings file as one scalar.
#pragma once

#include <string>
#include <string_view>

namespace lumeo {

// The text as it stands when a YAML reader would read it back as the same
// plain scalar, so ordinary values give exactly the template's bytes and the
// empty text stays empty. Anything else (a line break or other control
// character, leading or trailing blanks, ": ", " #", a trailing ":", a leading
// indicator such as "#", "&", "!" or "- ", invalid UTF-8) is written as a
// double-quoted scalar with escapes, so it can never add keys or change the
// structure of the file. A UTF-8 file cannot carry invalid bytes: each one is
// written as U+FFFD, the only change ever made to the characters.
// Texts such as "123", "true" or "null" stay plain: they read back as the same
// characters, and the services type their own settings.
// Usable both as a mapping value and as a mapping key (a key of more than 1024
// characters is beyond what YAML readers accept in either form).
std::string yamlScalar(std::string_view text);

}  // namespace lumeo
