// Token seeds: fresh secrets that corda and velkin derive their tokens from.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "trel/error.h"

namespace lumeo {

// A new seed on every call: the MD5 digest of 16 bytes from randomBytes, as
// 32 lower-case hexadecimal digits. A writer's step: a failing random source
// unwinds through trel::Assert with "getrandom: <cause>".
std::string newTokenSeed();

// Fills `bytes` from getrandom(2); "getrandom: <cause>" when the source fails.
trel::Error randomBytes(std::span<std::uint8_t> bytes);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits, high half of
// each byte first.
std::string md5Hex(std::span<const std::uint8_t> bytes);

}  // namespace lumeo
