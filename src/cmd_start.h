// The start command: starts one or all services through systemctl and
// answers with JSON replies.
#pragma once

#include <string>

#include "cli_context.h"
#include "trel/error.h"

namespace lumeo {

using trel::Error;

struct CmdStart {
  std::string Service;  // empty: all services of the start list
  // Every outcome is a reply on standard output, failures included; the
  // error returned is present only when a failure's reply could not be
  // written.
  Error Run(const Context& context);
};

}  // namespace lumeo
