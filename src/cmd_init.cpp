// PROVISIONAL stub, replaced by the init command.
#include "cmd_init.h"

namespace lumeo {

Error CmdInit::Run(const Context&) { return Error("init: not implemented"); }

}  // namespace lumeo
