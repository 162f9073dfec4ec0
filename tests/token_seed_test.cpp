#include "token_seed.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <regex>
#include <set>

namespace {

TEST(Md5Hex, KnownDigestsHighHalfFirst) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> counting{};
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(lumeo::md5Hex(zeros), "4ae71336e44bf9bf79d2752e234818a5");
  EXPECT_EQ(lumeo::md5Hex(counting), "1ac1ef01e96caf1be0d329331a4fc2a8");
  EXPECT_EQ(lumeo::md5Hex({}), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(NewTokenSeed, ThirtyTwoLowerHexDigitsNewEveryCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string seed = lumeo::newTokenSeed();
    EXPECT_TRUE(std::regex_match(seed, std::regex("[0-9a-f]{32}"))) << seed;
    seen.insert(seed);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
