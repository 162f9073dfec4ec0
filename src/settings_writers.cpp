#include "settings_writers.h"

#include <unistd.h>

#include <string>
#include <string_view>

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

// Replaces the service's settings file with its template's text as `fill`
// turns it into the file's text. `fill` runs once the temporary file exists,
// so whatever it makes (a token seed) is made only for a file that can be
// written; it must not wait for a person, since the settings directory stays
// locked meanwhile (replace_file.h).
template <typename Fill>
void replaceSettings(ServiceId service, const Fill& fill) {
  FileReplacement file(settingsPath(serviceName(service)));
  trel::Assert(file.createTemp());
  trel::Assert(file.commit(fill(templateText(service))));
}

// The same for a template that is written as it stands.
void replaceSettings(ServiceId service) {
  replaceSettings(service, [](std::string_view text) { return text; });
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
  replaceSettings(ServiceId::corda, [](std::string_view text) {
    const std::string seed = newTokenSeed();
    return fillTemplate(text, {seed});
  });
}

void initVelkin() {
  // The prompt is only a courtesy to whoever types the answer; scripts feed
  // the identifier without reading it, so a closed or broken standard output
  // must not stop the settings from being written.
  (void)trel::writeStdout("Please enter corda ident: ");
  const std::string ident = readAnswer();

  replaceSettings(ServiceId::velkin, [&ident](std::string_view text) {
    const std::string seed = newTokenSeed();
    return fillTemplate(text, {yamlScalar(ident), seed});
  });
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
  replaceSettings(ServiceId::pelm, [&](std::string_view text) {
    return fillTemplate(text, {name, yamlScalar(monitor.Addr)});
  });
  return true;
}

void initVistal() { replaceSettings(ServiceId::vistal); }

void initStower() { replaceSettings(ServiceId::stower); }

}  // namespace lumeo
