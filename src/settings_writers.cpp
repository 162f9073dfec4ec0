#include "settings_writers.h"

#include <unistd.h>

#include <string>

#include "monitor_file.h"
#include "paths.h"
#include "read_answer.h"
#include "replace_file.h"
#include "templates.h"
#include "token_seed.h"
#include "trel/bind.h"
#include "trel/fd_write.h"
#include "yaml_scalar.h"

namespace lumeo {
namespace {

// Writes a template's text as its service's settings file, for the writers
// that need nothing between creating the temporary file and writing it.
void replaceSettings(std::string_view service, std::string_view text) {
  FileReplacement file(settingsPath(service));
  trel::Assert(file.createTemp());
  trel::Assert(file.commit(text));
}

// Holds the monitor file open until pelm's settings file is in place, and
// closes it on every way out. Nothing was written through it, so a failing
// close changes nothing.
struct MonitorFileCloser {
  int fd;
  ~MonitorFileCloser() { ::close(fd); }
};

}  // namespace

void initCorda() {
  FileReplacement file(settingsPath("corda"));
  trel::Assert(file.createTemp());
  const std::string seed = newTokenSeed();
  trel::Assert(file.commit(fillTemplate(templateText("templates/corda.yaml.tpl"), {seed})));
}

void initVelkin() {
  // The prompt is only a courtesy to whoever types the answer; scripts feed
  // the identifier without reading it, so a closed or broken standard output
  // must not stop the settings from being written.
  (void)trel::writeStdout("Please enter corda ident: ");
  const std::string ident = readAnswer();

  FileReplacement file(settingsPath("velkin"));
  trel::Assert(file.createTemp());
  const std::string seed = newTokenSeed();
  trel::Assert(file.commit(fillTemplate(templateText("templates/velkin.yaml.tpl"), {yamlScalar(ident), seed})));
}

bool initPelm() {
  const std::string path = monitorPath();
  int fd = -1;
  Monitor monitor;
  trel::Assert(readMonitorFile(path, fd, monitor));
  // No monitor file means the console has never switched pelm on.
  if (fd < 0) return false;
  const MonitorFileCloser closer{fd};
  if (monitor.Status == 0) return false;

  // The console writes the monitor file, so its name and address are quoted
  // whenever a reader would not read them back as the same texts. A name too
  // long to be a key fails here, before pelm's settings file is touched.
  std::string name;
  trel::Assert(yamlKey(path + ": name", monitor.Name, name));
  FileReplacement file(settingsPath("pelm"));
  trel::Assert(file.createTemp());
  trel::Assert(file.commit(fillTemplate(templateText("templates/pelm.yaml.tpl"), {name, yamlScalar(monitor.Addr)})));
  return true;
}

void initVistal() { replaceSettings("vistal", templateText("templates/vistal.yaml.tpl")); }

void initStower() { replaceSettings("stower", templateText("templates/stower.yaml.tpl")); }

}  // namespace lumeo
