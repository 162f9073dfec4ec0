#include "entry.h"

#include <sys/prctl.h>

#include <csignal>

#include <string>
#include <string_view>
#include <vector>

#include "cli_output.h"
#include "cli_parser.h"
#include "command_line.h"
#include "trel/fd_write.h"

namespace lumeo {

// The one place the process's outcome is decided: every way through a
// command ends here with its exit status. Writes to a closed or broken
// channel are not reported: there is nowhere left to report them, and the
// exit status already tells the outcome.
int runEntry(int argc, char** argv) {
  // The program carries the platform's passwords and reads what operators
  // type: no core file may hold them, and no process of another user may
  // attach to this one.
  ::prctl(PR_SET_DUMPABLE, 0);
  // A reader that goes away must turn the next write into an error the
  // commands can handle, not kill the process halfway through its work.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit set by the caller: past it a write fails
  // with EFBIG, which removes the temporary file and reports the failure,
  // where SIGXFSZ would end the process with half a file of passwords left.
  ::signal(SIGXFSZ, SIG_IGN);
  // A caller that ignores SIGCHLD would have the kernel reap the service
  // manager before the tool can wait for it, and every start would fail.
  struct sigaction childDefault {};
  childDefault.sa_handler = SIG_DFL;
  sigemptyset(&childDefault.sa_mask);
  ::sigaction(SIGCHLD, &childDefault, nullptr);
  std::string app = cli::appName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::vector<std::string_view> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

  CommandLine line;
  const cli::Model model = commandModel(line);
  cli::Outcome outcome = cli::parse(model, app, words);
  switch (outcome.kind) {
    case cli::Outcome::Kind::Help:
      // As with the version line: a caller must not take silence for help.
      if (trel::Error error = trel::writeStdout(outcome.text)) {
        (void)trel::writeStderr(cli::errorLines(app, "cannot write help: " + error.message()));
        return 1;
      }
      return 0;
    case cli::Outcome::Kind::Error: (void)trel::writeStderr(cli::errorLines(app, outcome.text)); return 1;
    case cli::Outcome::Kind::Run: break;
  }

  const cli::Command& command = *outcome.command;
  trel::Error error = command.run(Context{command.name, outcome.argument});
  if (!error) return 0;
  // The message may name what an account chose, a folder's name say: a
  // control character in it must not rewrite the operator's terminal (a
  // CR and an erase sequence would hide the failure behind a false line).
  // A parse error above echoes what the operator typed, as typed.
  (void)trel::writeStderr(cli::errorLines(app, cli::escapeControls(error.message()), command.errorLabel));
  return 1;
}

}  // namespace lumeo
