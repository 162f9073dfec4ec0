// Calls of trel::Assert as a command's steps write them. As it stands the
// file compiles; with one of the MISUSE_ macros defined it must not.
#include <optional>
#include <string>

#include "trel/assert.h"

void step(const trel::Error& error, bool ok, int count, const std::string& text, const trel::Error* pointer,
          const std::optional<trel::Error>& maybe) {
  trel::Assert(error);
  trel::Assert(ok);
  trel::Assert(count == 0);
  trel::Assert(nullptr);
#if defined(MISUSE_NUMBER)
  trel::Assert(count);
#elif defined(MISUSE_TEXT)
  trel::Assert(text);
#elif defined(MISUSE_POINTER)
  trel::Assert(pointer);
#elif defined(MISUSE_OPTIONAL)
  trel::Assert(maybe);
#endif
  static_cast<void>(text);
  static_cast<void>(pointer);
  static_cast<void>(maybe);
}
