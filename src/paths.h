// Every path the tool touches, derived from the install root fixed at build time.
#pragma once

#include <string>
#include <string_view>

namespace lumeo {

// The services' install root, e.g. "/opt/morrowdale".
std::string_view deployRoot();

// "<root>/<service>/cfg/settings.yaml".
std::string settingsPath(std::string_view service);

// "<root>/vistal/cfg/monitor.yaml", the console's monitor file.
std::string monitorPath();

// The folder a path names its file in ("." for a bare name, "/" at the
// top), and the file's name in it: what the steps that work through the
// folder's descriptor open first and then name.
std::string directoryOf(const std::string& path);
std::string nameOf(const std::string& path);

// The directory of the writers' lock, root's alone (/run/lumeo-deploy in
// production), and the lock file in it.
std::string_view lockDirectory();
std::string lockPath();

}  // namespace lumeo
