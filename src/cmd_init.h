// The init command: rewrites every service's settings file once confirmed.
#pragma once

#include "cli_context.h"
#include "trel/error.h"

namespace lumeo {

using trel::Error;

struct CmdInit {
  Error Run(const Context& context);
};

}  // namespace lumeo
