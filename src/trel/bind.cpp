/*
 * Turns the exception in flight into an Error, and an Error into a log item. raise throws a
 * Failure, whose constructor records the call stack; caughtNow hands both back once unwinding has
 * stopped, and logFailure builds the item from them. The item goes to the sink in the process-wide
 * slot, or to standard error when the slot is empty.
 */
#include "trel/bind.h"

#include <cxxabi.h>

#include <atomic>

#include "trel/fd_write.h"

namespace trel {

namespace {

std::atomic<LogSink*> installedSink{nullptr};

// The exception being handled, when it is a Number, in its text form.
template <class Number>
bool numberTextOf(std::string& text) {
  try {
    throw;
  } catch (const Number& number) {
    text = defaultText(number);
    return true;
  } catch (...) {
    return false;
  }
}

// Thrown numbers have a text form worth showing as the message.
template <class... Numbers>
bool numberText(std::string& text) {
  // Stops at the first match. Handlers match the exact type, without arithmetic conversion, so a
  // thrown short fits none of caughtNow's list and ends up as "<short>".
  return (numberTextOf<Numbers>(text) || ...);
}

}  // namespace

// The stack begins at this constructor; frameTexts later drops it with the other trel:: frames.
__attribute__((noinline)) Failure::Failure(Error error) : error_(std::move(error)), stack_(captureCallStack()) {}

LogSink* installLogSink(LogSink* sink) { return installedSink.exchange(sink); }

__attribute__((noinline)) std::vector<std::string> trace(bool full) { return frameTexts(captureCallStack(), full); }

namespace detail {

std::string formatPrintf(std::string_view format, fmt::printf_args args) { return fmt::vsprintf(format, args); }

__attribute__((noinline)) void raise(Error error) { throw Failure(std::move(error)); }

void raiseInvalidHandler(const std::string& type) { raise(Error("trel.Catch: invalid handler <" + type + ">")); }

// Call only from within a catch block: a bare throw with no exception being handled ends in
// std::terminate.
Caught caughtNow() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    // Thread cancellation must run to its end, never be turned into an error.
    throw;
  } catch (const Failure& failure) {
    // Copies, because the Failure is gone by the time Catch logs.
    return {failure.error(), failure.stack()};
  } catch (const std::exception& exception) {
    return {Error(exception.what()), std::nullopt};
  } catch (const char* text) {
    return {Error(text != nullptr ? text : "<nil>"), std::nullopt};
  } catch (const std::string& text) {
    return {Error(text), std::nullopt};
  } catch (std::string_view text) {
    return {Error(std::string(text)), std::nullopt};
  } catch (...) {
    std::string text;
    if (!numberText<int, long, long long, unsigned, unsigned long, unsigned long long, double, float, bool>(text)) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      text = "<" + (type != nullptr ? demangle(type->name()) : std::string("unknown")) + ">";
    }
    return {Error(std::move(text)), std::nullopt};
  }
}

void logFailure(const Error& error, const CallStack* raisedAt, Attributes attributes) {
  auto item = std::make_unique<LogItem>();
  item->When = ZonedTime::now();
  item->Mesg = error.message();
  item->Attr = std::move(attributes);
  std::vector<std::string> frames = frameTexts(raisedAt != nullptr ? *raisedAt : captureCallStack(), true);
  // Replaces a "callstack" attribute the caller passed; with no frames, that one stays.
  if (!frames.empty()) item->Attr["callstack"] = Lines(std::move(frames));

  // Loaded once, so the pointer tested is the one used.
  if (LogSink* sink = installedSink.load()) {
    sink->Receive(std::move(item));
  } else {
    (void)item->Flush(writeStderr);
  }
}

}  // namespace detail

}  // namespace trel
