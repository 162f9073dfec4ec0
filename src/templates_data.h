// The filled templates as the build generates them (templates_data.cpp in
// the build tree); read through templates.h, not directly.
#pragma once

#include <array>
#include <string_view>

#include "services.h"

namespace lumeo {

// The whole text of each service's template, build-time values in place,
// indexed by ServiceId.
extern const std::array<std::string_view, kServiceCount> kTemplateTexts;

}  // namespace lumeo
