#include "settings_writers.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "monitor_file.h"
#include "paths.h"
#include "read_answer.h"
#include "replace_file.h"
#include "templates.h"
#include "token_seed.h"
#include "trel/assert.h"
#include "trel/fd_write.h"
#include "yaml_scalar.h"

namespace lumeo {
namespace {

// One service's settings file being replaced with its template's text, the
// writer's arguments filled in. The steps hand their errors back and the
// writer asserts each one itself, so a failure's call stack starts at the
// writer that failed. What the writer does between the steps (a token seed)
// must not wait for a person: the settings directory is locked meanwhile
// (replace_file.h).
class SettingsReplacement {
 public:
  explicit SettingsReplacement(ServiceId service) : service_(service), file_(settingsPath(serviceName(service))) {}

  Error createTemp() { return file_.createTemp(); }

  // Writes the template with its n-th "%s" replaced by the n-th argument;
  // without arguments, the template as it stands.
  Error commit(std::initializer_list<std::string_view> args = {}) {
    return file_.commit(fillTemplate(templateText(service_), args));
  }

 private:
  ServiceId service_;
  FileReplacement file_;
};

}  // namespace

void initCorda() {
  SettingsReplacement settings(ServiceId::corda);
  trel::Assert(settings.createTemp());
  const std::string seed = newTokenSeed();
  trel::Assert(settings.commit({seed}));
}

std::string askCordaIdent() {
  // The prompt is only a courtesy to whoever types the answer; scripts feed
  // the identifier without reading it, so a closed or broken standard output
  // must not stop the settings from being written.
  (void)trel::writeStdout("Please enter corda ident: ");
  std::string ident;
  trel::Assert(readAnswer(ident));
  return ident;
}

void initVelkin(std::string_view ident) {
  SettingsReplacement settings(ServiceId::velkin);
  trel::Assert(settings.createTemp());
  const std::string seed = newTokenSeed();
  trel::Assert(settings.commit({yamlScalar(ident), seed}));
}

bool initPelm() {
  const std::string path = monitorPath();
  // Held open until pelm's settings file is in place, and closed on every
  // way out. Nothing is written through it, so a failing close changes
  // nothing.
  UniqueFd monitorFile;
  Monitor monitor;
  trel::Assert(readMonitorFile(path, monitorFile, monitor));
  // No monitor file means the console has never switched pelm on.
  if (!monitorFile) return false;
  if (monitor.Status == 0) return false;

  // The console writes the monitor file, so its name and address are quoted
  // whenever a reader would not read them back as the same texts. A name too
  // long to be a key fails here, before pelm's settings file is touched.
  std::string name;
  trel::Assert(yamlKey(path + ": name", monitor.Name, name));
  SettingsReplacement settings(ServiceId::pelm);
  trel::Assert(settings.createTemp());
  trel::Assert(settings.commit({name, yamlScalar(monitor.Addr)}));
  return true;
}

void initVistal() {
  SettingsReplacement settings(ServiceId::vistal);
  trel::Assert(settings.createTemp());
  trel::Assert(settings.commit());
}

void initStower() {
  SettingsReplacement settings(ServiceId::stower);
  trel::Assert(settings.createTemp());
  trel::Assert(settings.commit());
}

}  // namespace lumeo
