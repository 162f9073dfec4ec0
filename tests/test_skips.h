// Tests that need what not every machine gives (root, a working strace) say
// why they skip instead of failing or assuming it: each helper returns the
// reason a test cannot run here, the empty text when it can, and
// SKIP_WHEN(reason) skips with it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace testskips {

// Giving files to other users, acting as another user (setpriv) and root's
// own owner 0 in the expectations need root.
inline std::string rootMissing() {
  return ::geteuid() == 0 ? std::string() : "needs root: it gives files to other users or runs as another user";
}

// Root reads and writes any file whatever its mode, so a refusal for want
// of permission cannot be seen.
inline std::string rootPresent() {
  return ::geteuid() == 0 ? "runs as root, which opens any file: a refusal for want of permission needs another user"
                          : std::string();
}

}  // namespace testskips

// Skips the running test, from its body or its fixture's SetUp, when
// `reason` is not empty.
#define SKIP_WHEN(reason) \
  if (const std::string skipReason = (reason); !skipReason.empty()) GTEST_SKIP() << skipReason
