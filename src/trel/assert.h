// The assertion a command's steps make: Assert turns a present error into a
// Failure that unwinds the running command. This is all a step needs, and
// every step includes it, so it brings in nothing but Error: Catch, the
// failure's record and the formatting of messages live in trel/bind.h.
#pragma once

#include <cstddef>
#include <type_traits>

#include "trel/error.h"

namespace trel {

// What Assert takes: an Error, a truth value or nullptr. A call with anything
// else does not compile, so a misuse is found when it is built, not on the
// failure path of a run.
template <class T>
concept AssertOperand = std::is_same_v<T, Error> || std::is_same_v<T, bool> || std::is_same_v<T, std::nullptr_t>;

namespace detail {

// Out of line, so every Assert stays small and the captured stack always
// has the same shape: this frame, then the caller of Assert.
[[noreturn]] void raise(Error error);

// The message of a false assertion that was given one: a text, a printf
// format with its arguments, or a value. Defined in trel/bind.h, which
// brings fmt along; a file that passes a message includes that header.
template <class... Args>
struct FalseMessage;

}  // namespace detail

// Returns when `value` is nullptr, true or an empty Error. Otherwise raises
// a Failure: with a present Error, that very error; with false, "assertion
// failed", or the first extra argument as the message, or, with more, that
// argument as a printf format filled with the rest.
template <AssertOperand T, class... Args>
void Assert(const T& value, const Args&... args) {
  if constexpr (std::is_same_v<T, Error>) {
    if (value) detail::raise(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value) {
      if constexpr (sizeof...(Args) == 0) {
        detail::raise(Error("assertion failed"));
      } else {
        detail::raise(detail::FalseMessage<Args...>::make(args...));
      }
    }
  }
}

}  // namespace trel
