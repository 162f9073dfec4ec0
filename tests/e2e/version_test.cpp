#include <gtest/gtest.h>

#include <regex>

#include "tool_run.h"

namespace {

TEST(VersionCommand, PrintsOneLineWithReleaseAndRevision) {
  auto r = e2e::runTool({.args = {"version"}});
  EXPECT_TRUE(std::regex_match(r.out, std::regex("V21\\.[0-9a-f]{7}\n"))) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
