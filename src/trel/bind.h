// PROVISIONAL: minimal Assert/Catch so other modules can build against the
// final interface. The failure library replaces this file.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "trel/error.h"

namespace trel {

// The failure that unwinds a command: carries the error handed to Assert.
class Failure : public std::exception {
 public:
  explicit Failure(Error error) : error_(std::move(error)) {}
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return error_.message().c_str(); }

 private:
  Error error_;
};

template <class T, class... Args>
void Assert(const T& value, const Args&...) {
  if constexpr (std::is_same_v<T, Error>) {
    if (value) throw Failure(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value) throw Failure(Error("assertion failed"));
  } else {
    throw Failure(Error("trel.Assert: expect <error> or <bool>, got <?>"));
  }
}

// Runs body; on every way out hands the failure (or the empty error) to the
// handler: nullptr (log only), Error* (store), or a callable Error(Error).
template <class Handler, class Body, class... Attrs>
void Catch(Handler&& handler, Body&& body, Attrs&&...) {
  Error error;
  try {
    body();
  } catch (const Failure& failure) {
    error = failure.error();
  } catch (const std::exception& e) {
    error = Error(e.what());
  }
  if constexpr (std::is_same_v<std::decay_t<Handler>, Error*>) {
    if (error) *handler = error;
  } else if constexpr (std::is_invocable_r_v<Error, Handler, Error>) {
    error = handler(error);
  }
}

}  // namespace trel
