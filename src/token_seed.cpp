#include "token_seed.h"

#include <md5.h>
#include <sys/random.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "trel/assert.h"
#include "trel/error.h"
#include "yaml_scalar.h"

namespace lumeo {

std::string md5Hex(std::span<const std::uint8_t> bytes) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, bytes.data(), bytes.size());
  std::uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &context);

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * MD5_DIGEST_LENGTH);
  for (std::uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

trel::Error randomBytes(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  int emptyTries = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first initialised, which is the
    // behaviour a secret wants; short reads and signals just mean "again".
    // A source that keeps giving nothing (a filter the caller set up that
    // answers 0) would have the tool ask forever, the lock held.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      emptyTries = 0;
    } else if (got < 0 && errno != EINTR) {
      return trel::errnoError("getrandom", errno);
    } else if (++emptyTries == kRandomMaxEmptyTries) {
      return trel::Error(fmt::format("getrandom: no random bytes in {} tries", kRandomMaxEmptyTries));
    }
  }
  return {};
}

std::string seedReadingAsText(const std::function<std::string()>& draw) {
  for (;;) {
    std::string seed = draw();
    if (plainReading(seed) == PlainReading::kSameText) return seed;
  }
}

std::string newTokenSeed() {
  return seedReadingAsText([] {
    std::array<std::uint8_t, 16> random;
    trel::Assert(randomBytes(random));
    return md5Hex(random);
  });
}

}  // namespace lumeo
