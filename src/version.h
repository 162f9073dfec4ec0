// Version values fixed when the tool is built.
#pragma once

// kRelease, the release number, is generated from the project version.
#include "release.h"

namespace lumeo {

// The first seven lower-case hex digits of the source revision (generated).
extern const char kRevision[];

}  // namespace lumeo
