/*
 * Reads an error's text, with one shared static empty string standing in for success, and builds
 * errors from errno values.
 */
#include "trel/error.h"

#include <cstring>

namespace trel {

const std::string& Error::message() const {
  static const std::string empty;
  return message_ ? *message_ : empty;
}

Error errnoError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text));
}

}  // namespace trel
