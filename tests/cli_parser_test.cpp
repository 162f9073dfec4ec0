/*
 * Checks how a command line is read, how close words are suggested, how help is laid out and how
 * error lines are built, comparing the results as exact values and mostly as whole texts. The
 * parser tests are tables: expectCases sends the words of each row through parseWords, which
 * builds a new model, parses, and copies the outcome into owned strings. The later tests call the
 * layout, distance, error-line and name functions directly. No command is run here, so the service
 * word compared is the one the parser hands back, not one stored in the command line.
 */
#include "cli_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_help.h"
#include "cli_output.h"
#include "cli_suggest.h"
#include "command_line.h"
#include "help_texts.h"

namespace {

using Kind = lumeo::cli::Outcome::Kind;

const std::string kTopHelp = helptexts::top("lumeo-deploy");
const std::string kStartHelp = helptexts::start("lumeo-deploy");

// Spelled out here, unlike the two texts above, and compared as a whole, so one changed blank or
// line feed in the generated help fails the test.
const std::string kInitHelp =
    "Usage: lumeo-deploy init [flags]\n"
    "\n"
    "初始化配置文件\n"
    "\n"
    "Flags:\n"
    "  -h, --help    Show context-sensitive help.\n";

// One table row, filled by position, so the order of these fields matters to all the tables. Help
// and Error rows leave out command and service, which are then empty; expectCases still compares
// command, so such a row also claims that the outcome selects no command.
struct Case {
  // Views are enough because the tables use string literals, which outlive the parse. An empty
  // list is a line with no words, while a list holding "" is a line with one empty word; the two
  // give different errors.
  std::vector<std::string_view> words;
  Kind kind;
  std::string text;     // the help or the error message; empty for Run
  std::string command;  // for Run
  std::string service;  // for Run
};

struct Parsed {
  Kind kind;
  std::string text;
  std::string command;  // the selected command's name, empty when none
  std::string service;
};

// Builds the line and the model anew on each call, so no row can influence the next. The line
// comes first because the model is made from it, and locals are destroyed in reverse order.
Parsed parseWords(const std::vector<std::string_view>& words) {
  lumeo::CommandLine line;
  lumeo::cli::Model model = lumeo::commandModel(line);
  lumeo::cli::Outcome outcome = lumeo::cli::parse(model, "lumeo-deploy", words);
  // An outcome can come without a command, so this is tested before the name is read. The name is
  // copied while the model still lives, and the result depends on no local of this function.
  std::string command = outcome.command ? std::string(outcome.command->name) : "";
  return {outcome.kind, std::move(outcome.text), std::move(command), std::move(outcome.argument)};
}

// The brackets keep empty words and blanks visible in a failure: "start" followed by an empty word
// shows as "words: [start] []", and a line without words as "words:" alone.
std::string show(const std::vector<std::string_view>& words) {
  std::string out = "words:";
  for (std::string_view w : words) out += " [" + std::string(w) + "]";
  return out;
}

void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Parsed p = parseWords(c.words);
    // The trace lasts to the end of this pass of the loop, so a failed expectation names the words
    // of its own row. EXPECT rather than ASSERT lets the remaining rows run.
    SCOPED_TRACE(show(c.words));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.command, c.command);
    // Only Run rows state a service, so for Help and Error whatever word was read on the way is
    // left unchecked.
    if (c.kind == Kind::Run) {
      EXPECT_EQ(p.service, c.service);
    }
  }
}

// After the first "--" flags lose their meaning but words keep their roles: in "-- start --help"
// start still selects the command and "--help" becomes its service. A second "--" is itself a
// word. An absent service and an empty one both come back as an empty string.
TEST(CommandLineParser, SelectsTheCommandAndTheServiceWord) {
  expectCases({
      {{"init"}, Kind::Run, "", "init", ""},
      {{"version"}, Kind::Run, "", "version", ""},
      {{"start"}, Kind::Run, "", "start", ""},
      {{"start", "pelm"}, Kind::Run, "", "start", "pelm"},
      {{"start", ""}, Kind::Run, "", "start", ""},
      // The word is taken as typed; checking it is the start command's job.
      {{"start", "No Such 服务"}, Kind::Run, "", "start", "No Such 服务"},
      // A lone dash is a word, and after "--" so is everything else.
      {{"start", "-"}, Kind::Run, "", "start", "-"},
      {{"start", "--", "-h"}, Kind::Run, "", "start", "-h"},
      {{"--", "start", "--help"}, Kind::Run, "", "start", "--help"},
      {{"start", "--", "--"}, Kind::Run, "", "start", "--"},
  });
}

// The two blanks after the commas in the "expected one of" text are part of the message. It is the
// answer when the line ends before a command was named, as with no words or a lone "--"; otherwise
// the message quotes the first word or flag that does not fit.
TEST(CommandLineParser, ReportsEachKindOfParseError) {
  expectCases({
      {{}, Kind::Error, R"(expected one of "init",  "start",  "version")"},
      {{"--"}, Kind::Error, R"(expected one of "init",  "start",  "version")"},
      {{"deploy"}, Kind::Error, "unexpected argument deploy"},
      {{"init", "now"}, Kind::Error, "unexpected argument now"},
      {{"version", "v"}, Kind::Error, "unexpected argument v"},
      // After a complete command no suggestion, even for a command word.
      {{"start", "pelm", "start"}, Kind::Error, "unexpected argument start"},
      {{"start", "pelm", ""}, Kind::Error, "unexpected argument "},
      {{"-"}, Kind::Error, "unexpected argument -"},
      {{"--", "-h"}, Kind::Error, "unexpected argument -h"},
      {{"start", "--verbose"}, Kind::Error, "unknown flag --verbose"},
      {{"--verbose", "start"}, Kind::Error, "unknown flag --verbose"},
      // The value after "=" is no part of the flag's name.
      {{"start", "--service=pelm"}, Kind::Error, "unknown flag --service"},
      {{"--hep=1"}, Kind::Error, "unknown flag --hep, did you mean \"--help\"?"},
      // Short flags are read one character at a time.
      {{"-hx"}, Kind::Error, "unknown flag -x, did you mean \"-h\"?"},
      {{"-服"}, Kind::Error, "unknown flag -服, did you mean \"-h\"?"},
      // The first error on the line is the one reported.
      {{"strat", "--verbose"}, Kind::Error, "unexpected argument strat, did you mean \"start\"?"},
      {{"--verbose", "strat"}, Kind::Error, "unknown flag --verbose"},
  });
}

// Command words are matched exactly, so "Start" is refused and only suggested. More than one
// candidate changes the wording to "did you mean one of", as for the empty word, which gets all
// three commands. A word with no near candidate, such as "help", gets no question.
TEST(CommandLineParser, SuggestsCloseCommandWordsAndFlags) {
  expectCases({
      {{"strat"}, Kind::Error, "unexpected argument strat, did you mean \"start\"?"},
      {{"Start"}, Kind::Error, "unexpected argument Start, did you mean \"start\"?"},
      {{"ver"}, Kind::Error, "unexpected argument ver, did you mean \"version\"?"},
      {{"inti"}, Kind::Error, "unexpected argument inti, did you mean \"init\"?"},
      {{"help"}, Kind::Error, "unexpected argument help"},
      {{""}, Kind::Error, "unexpected argument , did you mean one of \"init\", \"start\", \"version\"?"},
      // Two Chinese characters are two edits, not six.
      {{"st启动t"}, Kind::Error, "unexpected argument st启动t, did you mean \"start\"?"},
      {{"-x"}, Kind::Error, "unknown flag -x, did you mean \"-h\"?"},
      {{"--hlep"}, Kind::Error, "unknown flag --hlep, did you mean \"--help\"?"},
      {{"--h"}, Kind::Error, "unknown flag --h, did you mean one of \"--help\", \"-h\"?"},
      {{"--force"}, Kind::Error, "unknown flag --force"},
  });
}

// The command may stand before or after the flag, and also after "--". A service word does not
// change the text, and a value as in "--help=yes" is accepted.
TEST(CommandLineParser, HelpFlagAnywhereShowsTheHelpOfTheNamedCommand) {
  expectCases({
      {{"-h"}, Kind::Help, kTopHelp},
      {{"--help"}, Kind::Help, kTopHelp},
      {{"-hh"}, Kind::Help, kTopHelp},
      {{"--help=yes"}, Kind::Help, kTopHelp},
      {{"start", "-h"}, Kind::Help, kStartHelp},
      {{"-h", "start"}, Kind::Help, kStartHelp},
      {{"start", "pelm", "--help"}, Kind::Help, kStartHelp},
      {{"start", "--help", "pelm"}, Kind::Help, kStartHelp},
      {{"init", "--help"}, Kind::Help, kInitHelp},
      {{"-h", "--", "start"}, Kind::Help, kStartHelp},
  });
}

// Help is given only when the whole line parses. "-h start" shows help in the test above, while
// "--help pelm" is refused because pelm is no command; likewise "-hh" is help, but in "-hv" the
// second letter is unknown.
TEST(CommandLineParser, AnErrorOnTheLineWinsOverHelp) {
  expectCases({
      {{"--help", "pelm"}, Kind::Error, "unexpected argument pelm"},
      {{"--help", "strat"}, Kind::Error, "unexpected argument strat, did you mean \"start\"?"},
      {{"-h", "start", "pelm", "extra"}, Kind::Error, "unexpected argument extra"},
      {{"version", "x", "-h"}, Kind::Error, "unexpected argument x"},
      {{"start", "-h", "--verbose"}, Kind::Error, "unknown flag --verbose"},
      {{"-hv"}, Kind::Error, "unknown flag -v, did you mean \"-h\"?"},
  });
}

// One model serves both parses here, unlike in parseWords, so a service word left in it by the
// first line would show up in the result of the second.
TEST(CommandLineParser, ParsingAgainLeavesNoTraceOfTheEarlierLine) {
  lumeo::CommandLine line;
  lumeo::cli::Model model = lumeo::commandModel(line);
  std::vector<std::string_view> first = {"start", "pelm"};
  std::vector<std::string_view> second = {"start"};
  EXPECT_EQ(lumeo::cli::parse(model, "lumeo-deploy", first).argument, "pelm");
  EXPECT_EQ(lumeo::cli::parse(model, "lumeo-deploy", second).argument, "");
  EXPECT_EQ(line.Start.Service, "");  // filled only when start runs
}

// The name is an argument of parse and not part of the model, so one model can serve any invoked
// name. Only the first line of the help is compared.
TEST(CommandLineParser, HelpShowsTheAppNameItIsGiven) {
  lumeo::CommandLine line;
  lumeo::cli::Model model = lumeo::commandModel(line);
  std::vector<std::string_view> words = {"start", "-h"};
  auto outcome = lumeo::cli::parse(model, "部署", words);
  EXPECT_EQ(outcome.text.substr(0, outcome.text.find('\n')), "Usage: 部署 start [<service>] [flags]");
}

TEST(HelpLayout, AlignsColumnsByDisplayWidth) {
  lumeo::cli::Model model{
      .description = "demo",
      .commands = {{.name = "启动", .help = "wide", .argument = std::nullopt, .run = {}},
                   {.name = "é", .help = "narrow", .argument = std::nullopt, .run = {}},
                   {.name = "upgrade", .help = "ascii", .argument = std::nullopt, .run = {}}},
  };
  // Help texts start 16 columns in: two of indent and 14 for the name with its padding. "-h,
  // --help" takes 10 columns and 4 blanks, "启动" 4 and 10, "é" 1 and 13, "upgrade" 7 and 7. Padding
  // by bytes would shift the first two commands, which are 6 and 2 bytes long in UTF-8.
  EXPECT_EQ(lumeo::cli::topLevelHelp(model, "t"),
            "Usage: t <command> [flags]\n"
            "\n"
            "demo\n"
            "\n"
            "Flags:\n"
            "  -h, --help    Show context-sensitive help.\n"
            "\n"
            "Commands:\n"
            "  启动          wide\n"
            "  é             narrow\n"
            "  upgrade       ascii\n"
            "\n"
            "Run \"t <command> --help\" for more information on a command.\n");
}

TEST(HelpLayout, DisplayWidthCountsTerminalColumns) {
  EXPECT_EQ(lumeo::cli::displayWidth(""), 0u);
  EXPECT_EQ(lumeo::cli::displayWidth("start"), 5u);
  // Four characters of two columns each, though they take 12 bytes in UTF-8.
  EXPECT_EQ(lumeo::cli::displayWidth("启动服务"), 8u);
  EXPECT_EQ(lumeo::cli::displayWidth("e\xCC\x81"), 1u);  // e + combining acute
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit after it,
  // and "a" is one.
  EXPECT_EQ(lumeo::cli::displayWidth("\xFF"
                                     "a"),
            2u);  // an invalid byte takes one
}

// Neighbours that changed places cost two edits, as in strat and start, since a swap is no step of
// its own; a change of case costs one. An invalid byte counts as one character, and different
// invalid bytes stay different.
TEST(Suggestions, EditDistanceCountsCharacters) {
  struct {
    std::string_view a, b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},           {"", "init", 4},         {"start", "start", 0}, {"strat", "start", 2},
      {"Start", "start", 1}, {"--hlep", "--help", 2}, {"-x", "-h", 1},       {"启动", "启用", 1},
      {"启动", "", 2},       {"\xFF", "\xFE", 1},     {"\xFF", "", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lumeo::cli::editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The distance must not depend on which word is given first, so each row is checked both ways.
    EXPECT_EQ(lumeo::cli::editDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(ErrorLine, IndentsFurtherLinesByThePrefixBytes) {
  using lumeo::cli::errorLines;
  EXPECT_EQ(errorLines("lumeo-deploy", "init: not implemented"), "lumeo-deploy: error: init: not implemented\n");
  // "lumeo-deploy: error: " is 21 bytes.
  EXPECT_EQ(errorLines("lumeo-deploy", "rename a: Permission denied\nsecond\nthird"),
            "lumeo-deploy: error: rename a: Permission denied\n"
            "                     second\n"
            "                     third\n");
  // Bytes, not columns: "部署: error: " is 6 + 9 = 15 bytes.
  EXPECT_EQ(errorLines("部署", "a\nb"), "部署: error: a\n" + std::string(15, ' ') + "b\n");
  // Every line feed cuts, so a trailing one leaves an indented empty line.
  EXPECT_EQ(errorLines("x", "a\n"), "x: error: a\n          \n");
  // An empty message still gives a complete line, prefix and line feed included.
  EXPECT_EQ(errorLines("x", ""), "x: error: \n");
  // A command may name itself in place of "error"; the indent follows.
  EXPECT_EQ(errorLines("lumeo-deploy", "cannot write reply: x", "start"),
            "lumeo-deploy: start: cannot write reply: x\n");
  // "x: start: " is 10 bytes, which gives the 10 blanks before the second line.
  EXPECT_EQ(errorLines("x", "a\nb", "start"), "x: start: a\n          b\n");
}

// What would steer a terminal is shown as an escape; everything else,
// backslashes and line feeds included, stays byte for byte.
TEST(ErrorLine, ControlCharactersAreShownEscaped) {
  // The text is a std::string built with a length where needed, so a row can hold a NUL byte.
  // Backslashes pass unchanged, so the shown form cannot be turned back: a typed \x1b and a real
  // escape character look the same.
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"open /opt/morrowdale/corda/cfg: Permission denied", "open /opt/morrowdale/corda/cfg: Permission denied"},
      {"C:\\x1b\\r\\ and \\\\", "C:\\x1b\\r\\ and \\\\"},
      {"line\nnext\n", "line\nnext\n"},
      {"\t\r\a\b\v\f", "\\t\\r\\a\\b\\v\\f"},
      {"x\r\x1b[2Klumeo-deploy: init done", "x\\r\\x1b[2Klumeo-deploy: init done"},
      {"\x1b]0;title\a", "\\x1b]0;title\\a"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\r\n", "\\r\n"},
      // C1 controls as UTF-8: CSI, and the first and last of the block.
      {"\xc2\x9b"
       "2K",
       "\\xc2\\x9b2K"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // The characters right after them are text.
      {"\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      // Bytes that are not UTF-8: a raw C1 byte, a Latin-1 letter, a cut
      // sequence, an overlong CR.
      {"\x9b"
       "2K",
       "\\x9b2K"},
      {"caf\xe9", "caf\\xe9"},
      {"\xe4\xb8", "\\xe4\\xb8"},
      {"\xc0\x8d", "\\xc0\\x8d"},
      {"部署工具 😀 ñ", "部署工具 😀 ñ"},
      {"部\xe9署", "部\\xe9署"},
  };
  for (const auto& c : cases) {
    // The row is labelled with its shown form, as the raw text would send its control characters
    // to the terminal.
    EXPECT_EQ(lumeo::cli::escapeControls(c.text), c.shown) << c.shown;
  }
  // Line feeds still cut the line, after escaping.
  EXPECT_EQ(lumeo::cli::errorLines("x", lumeo::cli::escapeControls("a\r\nb\x1b")),
            "x: error: a\\r\n          b\\x1b\n");
}

// A trailing slash does not count as an empty last element. "/" has no element to show and stays
// as it is, and an empty path becomes ".".
TEST(ErrorLine, AppNameIsTheLastPathElement) {
  using lumeo::cli::appName;
  EXPECT_EQ(appName("lumeo-deploy"), "lumeo-deploy");
  EXPECT_EQ(appName("/usr/local/bin/lumeo-deploy"), "lumeo-deploy");
  EXPECT_EQ(appName("./bin/lumeo-deploy"), "lumeo-deploy");
  EXPECT_EQ(appName("dir/tool/"), "tool");
  EXPECT_EQ(appName("/"), "/");
  EXPECT_EQ(appName(""), ".");
}

}  // namespace
