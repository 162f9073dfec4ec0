// PROVISIONAL stub, replaced by the start command.
#include "cmd_start.h"

namespace lumeo {

Error CmdStart::Run(const Context&) { return Error("start: not implemented"); }

}  // namespace lumeo
