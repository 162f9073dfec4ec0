// The front end as callers see it: which channel gets what, byte for byte,
// and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help_texts.h"
#include "sandbox.h"
#include "tool_run.h"

namespace {

const std::string kTopHelp = helptexts::top("lumeo-deploy-sandbox");
const std::string kStartHelp = helptexts::start("lumeo-deploy-sandbox");

// Every run gets a stand-in systemctl that logs its calls, so a parse error or
// a help request that started a service anyway would show.
class CommandLine : public e2e::SandboxTest {
 protected:
  const std::string& log = e2e::kSystemctlLog;

  e2e::ToolResult run(std::vector<std::string> args, std::optional<std::string> argv0 = std::nullopt) {
    return e2e::runTool({.args = std::move(args), .argv0 = std::move(argv0), .env = e2e::loggingEnvironment()});
  }
};

TEST_F(CommandLine, NoArgumentsNamesTheThreeCommands) {
  auto r = run({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lumeo-deploy-sandbox: error: expected one of \"init\",  \"start\",  \"version\"\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  struct {
    std::vector<std::string> args;
    const std::string& help;
  } cases[] = {
      {{"--help"}, kTopHelp},
      {{"-h"}, kTopHelp},
      {{"start", "--help"}, kStartHelp},
      {{"-h", "start"}, kStartHelp},
      {{"start", "pelm", "--help"}, kStartHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    auto r = run(c.args);
    EXPECT_EQ(r.out, c.help);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_FALSE(e2e::exists(log)) << e2e::readFile(log);
}

// Like the version line: help that cannot be written is an error line on
// standard error and status 1, never silence with status 0.
TEST_F(CommandLine, UnwritableHelpIsAnError) {
  struct Case {
    std::string args;      // as the shell passes them
    std::string redirect;  // applied by the shell that starts the tool
    std::string reason;
  } cases[] = {
      {"--help", ">/dev/full", "No space left on device"},
      {"start -h", ">/dev/full", "No space left on device"},
      {"-h", ">&-", "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.redirect);
    auto r = e2e::runTool({.args = {"-c", "exec \"$0\" " + c.args + " " + c.redirect, LUMEO_SANDBOX_BIN},
                           .env = e2e::loggingEnvironment(),
                           .program = "/bin/sh"});
    EXPECT_EQ(r.err, "lumeo-deploy-sandbox: error: cannot write help: write /dev/stdout: " + c.reason + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(e2e::exists(log)) << e2e::readFile(log);
}

TEST_F(CommandLine, ParseErrorsGoToStandardErrorWithStatusOne) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"strat"}, "lumeo-deploy-sandbox: error: unexpected argument strat, did you mean \"start\"?\n"},
      {{"start", "pelm", "corda"}, "lumeo-deploy-sandbox: error: unexpected argument corda\n"},
      {{"version", "now"}, "lumeo-deploy-sandbox: error: unexpected argument now\n"},
      {{"--h"}, "lumeo-deploy-sandbox: error: unknown flag --h, did you mean one of \"--help\", \"-h\"?\n"},
      {{"--help", "pelm"}, "lumeo-deploy-sandbox: error: unexpected argument pelm\n"},
      {{"start", "--service=pelm"}, "lumeo-deploy-sandbox: error: unknown flag --service\n"},
      // The operator's own words come back as typed, control characters
      // and all: only a command's failure shows them escaped.
      {{"version", "a\tb\x1b[2K"}, "lumeo-deploy-sandbox: error: unexpected argument a\tb\x1b[2K\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_FALSE(e2e::exists(log)) << e2e::readFile(log);
}

TEST_F(CommandLine, ShowsOnlyTheLastElementOfTheInvokedPath) {
  auto r = run({"strat"}, "/some/dir/lumeo-deploy");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "lumeo-deploy: error: unexpected argument strat, did you mean \"start\"?\n");
  EXPECT_EQ(r.status, 1);

  r = run({"--help"}, "/some/dir/lumeo-deploy");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Usage: lumeo-deploy <command> [flags]");
  EXPECT_NE(r.out.find("Run \"lumeo-deploy <command> --help\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out, helptexts::top("lumeo-deploy"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CommandLine, AnErrorReturnedByTheCommandEndsStandardErrorWithStatusOne) {
  // Without its cfg directory the first settings file cannot be written.
  e2e::removeTree(e2e::kRoot + "/corda");
  auto r = e2e::runTool({.args = {"init"}, .input = "Y\nhost-01\n"});
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.err.empty());
  ASSERT_EQ(r.err.back(), '\n');
  std::string lastLine = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_EQ(lastLine, "lumeo-deploy-sandbox: error: open " + e2e::kRoot + "/corda/cfg: No such file or directory\n")
      << r.err;
  EXPECT_EQ(r.out.find("error:"), std::string::npos) << r.out;
}

}  // namespace
