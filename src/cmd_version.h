// The version command: prints "V<release>.<revision>".
#pragma once

#include "cli_context.h"
#include "trel/error.h"

namespace lumeo {

using trel::Error;

struct CmdVersion {
  Error Run(const Context& context);
};

}  // namespace lumeo
