// The five settings templates, compiled into the program with the build-time
// values already in place, and the filling of their "%s" placeholders.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "services.h"

namespace lumeo {

// The whole text of the service's template, templates/<name>.yaml.tpl.
// Every service has one, compiled in.
std::string_view templateText(ServiceId service);

// Replaces the n-th "%s" of `text`, counted from the start, by the n-th
// argument exactly as it stands. Inserted text is never searched for
// placeholders again, so an argument holding "%s" is written unchanged.
// Placeholders without an argument stay as they are; surplus arguments are
// ignored.
std::string fillTemplate(std::string_view text, std::initializer_list<std::string_view> args);

}  // namespace lumeo
