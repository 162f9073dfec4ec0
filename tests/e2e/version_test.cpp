#include <gtest/gtest.h>

#include <string>

#include "text_match.h"
#include "tool_run.h"

namespace {

// LUMEO_RELEASE: the project version the build was configured with.
TEST(VersionCommand, PrintsOneLineWithReleaseAndRevision) {
  ASSERT_TRUE(textmatch::matchesWhole(LUMEO_RELEASE, "[1-9][0-9]*")) << LUMEO_RELEASE;
  auto r = e2e::runTool({.args = {"version"}});
  EXPECT_TRUE(textmatch::matchesWhole(r.out, "V" LUMEO_RELEASE "\\.[0-9a-f]{7}\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A caller must never read success from silence: a version line that cannot
// be written is one error line and status 1.
TEST(VersionCommand, UnwritableStandardOutputIsAnError) {
  struct Case {
    std::string redirect;  // applied by the shell that starts the tool
    std::string reason;
  } cases[] = {
      {">/dev/full", "No space left on device"},
      {">&-", "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    auto r =
        e2e::runTool({.args = {"-c", "exec \"$0\" version " + c.redirect, LUMEO_SANDBOX_BIN}, .program = "/bin/sh"});
    EXPECT_EQ(r.err, "lumeo-deploy-sandbox: error: cannot write version line: write /dev/stdout: " + c.reason + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
