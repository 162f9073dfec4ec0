// The filled templates as the build generates them (templates_data.cpp in
// the build tree); read through templates.h, not directly.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumeo {

struct EmbeddedTemplate {
  std::string_view name;  // e.g. "templates/corda.yaml.tpl"
  std::string_view text;  // the whole text, build-time values in place
};

extern const EmbeddedTemplate kEmbeddedTemplates[];
extern const std::size_t kEmbeddedTemplateCount;

}  // namespace lumeo
