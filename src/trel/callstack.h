// Call stacks of failures: program counters captured cheaply when a failure
// is raised, turned into "(file:line) function" texts only when a record of
// the failure is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trel {

// Program counters, innermost first. Each one lies inside its call
// instruction, so it maps to the line of the call that leads inward.
struct CallStack {
  std::vector<std::uintptr_t> pcs;
};

// The stack of the calling thread, starting at the caller of this function.
CallStack captureCallStack();

// The frame texts "(file:line) function" of a stack, innermost first, with
// inlined calls as frames of their own. Frames of this library, of the C and
// C++ run-time support and frames without a name are left out. When not
// full, stops after the first text. Never fails: what cannot be symbolised
// is left out.
std::vector<std::string> frameTexts(const CallStack& stack, bool full);

// A demangled function name without its leading return type (template
// functions carry one): "void trel::Catch<F>(F&&)" -> "trel::Catch<F>(F&&)".
std::string_view withoutReturnType(std::string_view demangled);

// Whether frames of this function (a demangled name without return type)
// are left out of call stacks.
bool isSkippedFrame(std::string_view function);
// Whether frames whose code lies in this source file (as the debug
// information records it) are left out: this library's own sources and the
// C++ library's headers.
bool isSkippedSource(std::string_view file);

}  // namespace trel
