// The error value that every fallible step returns: one message text, where
// the empty value means success.
//
// How the program fails, stated once: lower modules (files, the monitor
// file, processes, the random source, the output channels) return an Error
// and never raise; the steps a command is built from (the settings writers,
// systemctl, Emit, newTokenSeed) hand each Error straight to trel::Assert,
// which unwinds the command; only a command's Run catches, with trel::Catch
// around its body, and hands the front end an Error value. Outside this
// library nothing else throws, catches or ends the process: the entry turns
// Run's error into the error line and the exit status.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace trel {

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() = default;
  explicit Error(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

  // True when an error is present.
  explicit operator bool() const { return message_ != nullptr; }
  // The message text; empty for the empty error.
  const std::string& message() const;

  // Two errors are the same error when one was copied from the other.
  bool sameAs(const Error& other) const { return message_ == other.message_; }

 private:
  // Shared, so an error is two words wide and copying it never allocates.
  std::shared_ptr<const std::string> message_;
};

// "<what>: <strerror(errnum)>", the form system tools use for a failed call,
// e.g. errnoError("open /x/settings.yaml.tmp", ENOENT).
Error errnoError(std::string_view what, int errnum);

}  // namespace trel
