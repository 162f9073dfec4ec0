/*
 * Joins paths as plain text from two roots that the build must define, and splits a path at its
 * last slash, without ever looking at the file system.
 */
#include "paths.h"

#ifndef DEPLOY_ROOT
#error "DEPLOY_ROOT must be defined by the build"
#endif
#ifndef DEPLOY_LOCK_DIR
#error "DEPLOY_LOCK_DIR must be defined by the build"
#endif

namespace lumeo {

std::string_view deployRoot() { return DEPLOY_ROOT; }

std::string_view lockDirectory() { return DEPLOY_LOCK_DIR; }

std::string lockPath() {
  std::string path(lockDirectory());
  path += "/lock";
  return path;
}

std::string settingsPath(std::string_view service) {
  std::string path(deployRoot());
  path += '/';
  path += service;
  path += "/cfg/settings.yaml";
  return path;
}

std::string monitorPath() {
  std::string path(deployRoot());
  path += "/vistal/cfg/monitor.yaml";
  return path;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/lock" the cut below would give an empty string instead of the top folder.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a/b" gives "b"; a path ending in a slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace lumeo
