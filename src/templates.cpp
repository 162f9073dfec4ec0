#include "templates.h"

#include <cstddef>

#include "templates_data.h"

namespace lumeo {

std::string_view templateText(ServiceId service) { return kTemplateTexts[static_cast<std::size_t>(service)]; }

std::string fillTemplate(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(text.size());
  auto next = args.begin();
  std::size_t pos = 0;
  while (next != args.end()) {
    std::size_t found = text.find("%s", pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    // Appended to the output, never to the text being searched: an argument
    // holding "%s" is written as it stands and takes no argument itself.
    out.append(*next++);
    pos = found + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace lumeo
