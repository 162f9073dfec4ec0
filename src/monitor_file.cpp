#include "monitor_file.h"

namespace lumeo {

Error decodeMonitor(int, std::string_view, Monitor& out) {
  out = Monitor{};
  return Error("EOF");
}

Error decodeMonitorText(std::string_view, std::string_view, Monitor& out) {
  out = Monitor{};
  return Error("EOF");
}

}  // namespace lumeo
