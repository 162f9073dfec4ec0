// The version command: prints "V<release>.<revision>". A standard output
// that cannot take the line is its one error.
#pragma once

#include "cli_context.h"
#include "trel/error.h"

namespace lumeo {

using trel::Error;

struct CmdVersion {
  Error Run(const Context& context);
};

}  // namespace lumeo
