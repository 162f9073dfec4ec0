// Token seeds: fresh secrets that corda and velkin derive their tokens from.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "trel/error.h"

namespace lumeo {

// A new seed on every call: the MD5 digest of 16 bytes from randomBytes, as
// 32 lower-case hexadecimal digits that a YAML reader takes back as the same
// text (seedReadingAsText). A writer's step: a failing random source unwinds
// through trel::Assert with "getrandom: <cause>".
std::string newTokenSeed();

// The first seed `draw` gives that every YAML reader reads back as the same
// text when it is written plain, as the templates write it. About one draw
// in three million is all digits, which readers take as a number, and about
// one in a million digits, "e", digits, which YAML 1.2 takes as a float:
// the service would then read a number, not its seed. The rule is the one
// yamlScalar quotes by, which also takes every draw that begins "0b" (one
// in 256) for a binary number: those are drawn again too.
std::string seedReadingAsText(const std::function<std::string()>& draw);

// How many calls in a row may give no byte (0, or interrupted) before the
// source counts as failed: an honest one gives 16 bytes at the first.
inline constexpr int kRandomMaxEmptyTries = 100;

// Fills `bytes` from getrandom(2); "getrandom: <cause>" when the source
// fails, "getrandom: no random bytes in 100 tries" when it keeps giving
// nothing.
trel::Error randomBytes(std::span<std::uint8_t> bytes);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits, high half of
// each byte first.
std::string md5Hex(std::span<const std::uint8_t> bytes);

}  // namespace lumeo
