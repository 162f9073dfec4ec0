// Recovery: Catch, wrapped around the command body, stops the unwinding that
// Assert (trel/assert.h) starts, hands the error to the command's handler and
// logs what the handler leaves, with the call stack of the failure.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "trel/assert.h"
#include "trel/base.h"
#include "trel/callstack.h"
#include "trel/error.h"
#include "trel/item.h"

namespace trel {

// What unwinds a command: the error handed to Assert, and the call stack
// where it was raised (that stack is gone by the time Catch runs).
class Failure : public std::exception {
 public:
  // Captures the call stack of the caller.
  explicit Failure(Error error);
  const Error& error() const { return error_; }
  const CallStack& stack() const { return stack_; }
  const char* what() const noexcept override { return error_.message().c_str(); }

 private:
  Error error_;
  CallStack stack_;
};

// Receives the log items of failures instead of standard error.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Receive(std::unique_ptr<LogItem> item) = 0;
};

// Puts `sink` (nullptr: none, items go to standard error) into the
// process-wide slot and returns the one it replaces. The tool itself never
// installs one; tests do.
LogSink* installLogSink(LogSink* sink);

// The frame texts of the caller's call stack, innermost first; when not
// full, only the first.
std::vector<std::string> trace(bool full);

namespace detail {

// The printf engine behind Assert's message arguments, compiled once in
// bind.cpp rather than in every file that asserts with them.
std::string formatPrintf(std::string_view format, fmt::printf_args args);

template <class T>
std::string_view asText(const T& text) {
  return std::string_view(text);
}

template <class First, class... Rest>
struct FalseMessage<First, Rest...> {
  static Error make(const First& first, const Rest&... rest) {
    if constexpr (!kIsText<std::remove_cvref_t<First>>) {
      return Error(defaultText(first));
    } else if constexpr (sizeof...(Rest) == 0) {
      return Error(std::string(asText(first)));
    } else {
      return Error(formatPrintf(asText(first), fmt::make_printf_args(rest...)));
    }
  }
};

// What unwound into Catch, as an error, with the stack of a Failure.
struct Caught {
  Error error;
  std::optional<CallStack> stack;
};
// Classifies the exception being handled: Failure, std::exception, a text,
// a number or anything else.
Caught caughtNow();

[[noreturn]] void raiseInvalidHandler(const std::string& type);

// Makes the log item of an error that survived its handler and hands it to
// the sink or writes it to standard error. `raisedAt` is the stack of the
// failure; without one the stack is taken here, inside Catch.
void logFailure(const Error& error, const CallStack* raisedAt, Attributes attributes);

inline void parsePairs(Attributes&) {}
template <class Key>
void parsePairs(Attributes&, const Key&) {}  // a key without a value is dropped
template <class Key, class Val, class... Rest>
void parsePairs(Attributes& map, const Key& key, const Val& value, const Rest&... rest) {
  if constexpr (kIsText<std::remove_cvref_t<Key>>) {
    map[std::string(asText(key))] = stringify(value);
    parsePairs(map, rest...);
  } else {
    // The pairs are out of step from here on: keep the culprit, drop the rest.
    map["!BADKEY"] = Unrendered{std::decay_t<Key>(key)};
  }
}

}  // namespace detail

// The attribute map of a log item from key/value arguments: each value in
// its stored form under its text key, a later pair replacing an earlier one.
// A key that is not a text is kept under "!BADKEY" and ends the pairs; a
// last key without a value is dropped.
template <class... Args>
Attributes parse(const Args&... args) {
  Attributes map;
  detail::parsePairs(map, args...);
  return map;
}

// Runs `body` and acts on every way out of it. What unwound becomes an
// error (a Failure its own error, a std::exception its what(), a thrown text
// that text); then the handler sees it:
//   nullptr          nothing; the error is only logged
//   Error*           the error is stored there (left alone when none)
//   Error(Error)     called on every run, with the empty error after a
//                    normal end; its result replaces the error
// An error still present afterwards is logged with `attributes` (see
// parse) and the call stack where it was raised. Any other handler raises
// "trel.Catch: invalid handler <TYPE>" on every run. A failure raised by
// the handler itself goes on unwinding past this Catch.
template <class Handler, class Body, class... Attrs>
void Catch(Handler&& handler, Body&& body, Attrs&&... attributes) {
  detail::Caught caught;
  try {
    std::forward<Body>(body)();
  } catch (...) {
    caught = detail::caughtNow();
  }

  using H = std::remove_cvref_t<Handler>;
  if constexpr (std::is_same_v<H, std::nullptr_t>) {
  } else if constexpr (std::is_same_v<H, Error*>) {
    if (caught.error && handler != nullptr) *handler = caught.error;
  } else if constexpr (std::is_invocable_r_v<Error, Handler&, Error>) {
    caught.error = handler(caught.error);
  } else {
    detail::raiseInvalidHandler(typeName<H>());
  }

  if (!caught.error) return;
  detail::logFailure(caught.error, caught.stack ? &*caught.stack : nullptr, parse(attributes...));
}

}  // namespace trel
