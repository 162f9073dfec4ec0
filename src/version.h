// Version values fixed when the tool is built.
#pragma once

namespace lumeo {

// The release number.
inline constexpr char kRelease[] = "21";

// The first seven lower-case hex digits of the source revision (generated).
extern const char kRevision[];

}  // namespace lumeo
