#include "cmd_start.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "json_reply.h"
#include "run_folders.h"
#include "services.h"
#include "settings_writers.h"
#include "systemctl.h"
#include "trel/bind.h"
#include "trel/fd_write.h"

namespace lumeo {
namespace {

constexpr std::string_view kPelm = "pelm";
constexpr std::string_view kOk = "OK";
constexpr std::string_view kPelmSkipped = "pelm已设置为不启动,跳过";
constexpr std::string_view kUnknownService = "无效的服务名";

// Gives a started service a full second before the next one is started,
// however often a signal interrupts the wait.
void pauseOneSecond() {
  timespec remaining = {1, 0};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {}
}

// Enables pelm's unit when the console's monitor file switches it on (the
// settings file has then been rewritten), disables it otherwise. True when
// pelm is to be started.
bool decidePelm() {
  const bool on = initPelm();
  systemctl(kPelm, on ? "enable" : "disable");
  return on;
}

void startOne(std::string_view service) {
  if (std::find(kStartServices.begin(), kStartServices.end(), service) == kStartServices.end()) {
    Emit(404, std::nullopt, kUnknownService);
    return;
  }
  if (service == kPelm && !decidePelm()) {
    Emit(200, std::nullopt, kPelmSkipped);
    return;
  }
  systemctl(service, "start");
  Emit(200, std::nullopt, kOk);
}

// Silent on success: only a failure produces a reply.
void startAll() {
  for (const std::string_view service : kStartServices) {
    if (service == kPelm && !decidePelm()) continue;
    systemctl(service, "start");
    pauseOneSecond();
  }
}

// The failure reply itself could not be written. The caller must still not
// read success from silence: the front end reports this on standard error
// with status 1.
Error replyImpossible(const Error& failure, const Error& writeError) {
  std::string message;
  // A failed reply of the body fails the same way again here; say it once.
  if (failure.message() != writeError.message()) {
    message += failure.message();
    message += "; ";
  }
  message += "cannot write reply: ";
  message += writeError.message();
  return Error(std::move(message));
}

}  // namespace

Error CmdStart::Run(const Context&) {
  // pelm's cfg folder and the monitor file's are reached from one walk of
  // the install root.
  RunFolders folders;
  Error unreported;
  // Writes the 500 reply itself rather than through Emit: a failure raised
  // here would unwind past Catch.
  auto replyWithFailure = [&unreported](Error error) -> Error {
    if (!error) return {};
    if (Error writeError = trel::writeStdout(replyText(500, std::nullopt, error.message()))) {
      unreported = replyImpossible(error, writeError);
    }
    return {};
  };
  trel::Catch(replyWithFailure, [this] {
    if (Service.empty()) {
      startAll();
    } else {
      startOne(Service);
    }
  });
  return unreported;
}

}  // namespace lumeo
