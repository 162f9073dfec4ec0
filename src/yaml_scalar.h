// Outside text (the monitor's name and address, the operator's identifier)
// written into a YAML settings file as one scalar.
#pragma once

#include <string>
#include <string_view>

namespace lumeo {

// The text as it stands when a YAML reader would read it back as the same
// plain scalar, so ordinary values give exactly the template's bytes and the
// empty text stays empty. Anything else (a line break or other control
// character, leading or trailing blanks, ": ", " #", a leading indicator such
// as "#", "&", "!" or "- ", invalid UTF-8) is written as a double-quoted
// scalar with escapes, so it can never add keys or change the structure of
// the file. Texts such as "123", "true" or "null" stay plain: they read back
// as the same characters and the services type their settings themselves.
// Usable both as a mapping value and as a mapping key.
std::string yamlScalar(std::string_view text);

}  // namespace lumeo
