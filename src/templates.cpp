#include "templates.h"

#include "trel/bind.h"

namespace lumeo {

std::string_view templateText(std::string_view name) {
  trel::Assert(trel::Error("templates: no template named " + std::string(name)));
  return {};
}

std::string fillTemplate(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t found = text.find("%s", pos);
    if (found == std::string_view::npos || next == args.end()) break;
    out.append(text.substr(pos, found - pos));
    out.append(*next++);
    pos = found + 2;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace lumeo
