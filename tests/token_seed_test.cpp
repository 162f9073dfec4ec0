/*
 * Checks MD5 digests against known values, fresh seeds for their shape and for repeats, and the
 * redrawing of seeds that read as numbers, where scripted draws stand in for random ones.
 */
#include "token_seed.h"
#include "text_match.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(Md5Hex, KnownDigestsHighHalfFirst) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> counting{};
  // The bytes 00 to 0f all differ, so reading them in the wrong order changes the digest, which
  // sixteen zero bytes could not show.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(lumeo::md5Hex(zeros), "4ae71336e44bf9bf79d2752e234818a5");
  EXPECT_EQ(lumeo::md5Hex(counting), "1ac1ef01e96caf1be0d329331a4fc2a8");
  EXPECT_EQ(lumeo::md5Hex({}), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(NewTokenSeed, ThirtyTwoLowerHexDigitsNewEveryCall) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string seed = lumeo::newTokenSeed();
    EXPECT_TRUE(textmatch::matchesWhole(seed, "[0-9a-f]{32}")) << seed;
    seen.insert(seed);
  }
  // A set keeps one copy of equal seeds, so a single repeat in the 20 calls leaves 19.
  EXPECT_EQ(seen.size(), 20u);
}

// Seeds are written plain: a draw a YAML reader would take as a number is
// drawn again, and nothing else is.
TEST(SeedReadingAsText, NumbersAreDrawnAgain) {
  // Begins like the number 9e107, but the d that follows makes the whole a text.
  const std::string text = "9e107d9d372bb6826bd81d3542a419d6";
  struct Case {
    const char* name;
    std::vector<std::string> draws;  // the last one is the seed given
  } cases[] = {
      {"hexadecimal at once", {text}},
      {"all digits", {"31840489374504016802742594958831", text}},
      {"leading zero", {"01840489374504016802742594958831", text}},
      {"0b, as a binary number begins", {"0b8f0489374504016802742594958831", text}},
      {"digits, e, digits", {"1234567e890123456789012345678901", text}},
      {"one after another", {"31840489374504016802742594958831", "1e234567890123456789012345678901", text}},
      {"digits and an e at the end", {"3184048937450401680274259495883e"}},
      {"an e first", {"e1840489374504016802742594958831"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t drawn = 0;
    // at() throws when more is drawn than the case lists, and the count below catches a seed
    // accepted too early: "leading zero" must take exactly 2 draws.
    const std::string seed = lumeo::seedReadingAsText([&] { return c.draws.at(drawn++); });
    EXPECT_EQ(seed, c.draws.back());
    EXPECT_EQ(drawn, c.draws.size());
  }
}

}  // namespace
