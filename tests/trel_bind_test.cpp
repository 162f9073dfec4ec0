#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "captured_items.h"
#include "text_match.h"
#include "trel/bind.h"
#include "trel_value_show.h"

namespace trel_test {

// Steps that fail the way the program's own steps do. Outside the library's
// namespace, so their frames are reported. Each stores the line of its
// Assert call, which follows on the next line.
void failingStep(int& line) {
  line = __LINE__ + 1;
  trel::Assert(trel::Error("open /x: No such file or directory"));
}

void failingCommand(int& line) { failingStep(line); }

namespace {

using trel::Error;

using testlog::CapturedItems;

// The error a body raises, as the handler sees it.
template <class Body>
Error caught(Body&& body) {
  CapturedItems quiet;
  Error seen;
  trel::Catch(&seen, std::forward<Body>(body));
  return seen;
}

TEST(TrelAssert, ReturnsWhenNothingIsWrong) {
  EXPECT_NO_THROW(trel::Assert(Error()));
  EXPECT_NO_THROW(trel::Assert(true));
  EXPECT_NO_THROW(trel::Assert(nullptr));
}

TEST(TrelAssert, RaisesTheVeryError) {
  const Error error("disk full");
  try {
    trel::Assert(error, "ignored");
    FAIL() << "Assert returned";
  } catch (const trel::Failure& failure) {
    EXPECT_TRUE(failure.error().sameAs(error));
    EXPECT_FALSE(failure.stack().pcs.empty());
  }
}

TEST(TrelAssert, FailureMessages) {
  struct Case {
    const char* name;
    Error got;
    std::string want;
  };
  const Case cases[] = {
      {"false", caught([] { trel::Assert(false); }), "assertion failed"},
      {"false with a message", caught([] { trel::Assert(false, "no answer"); }), "no answer"},
      {"false with a format", caught([] { trel::Assert(false, "x=%d", 3); }), "x=3"},
      {"false with a text format", caught([] { trel::Assert(false, "%s: %05.1f", std::string("t"), 2.25); }),
       "t: 002.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.message(), c.want) << c.name;
  // The name is the text type's own, demangled.
  EXPECT_NE(trel::typeName<std::string>().find("basic_string<char"), std::string::npos)
      << trel::typeName<std::string>();
}

// Whether a call trel::Assert(value) compiles for a value of type T.
template <class T>
concept Assertable = requires(const T& value) {
  trel::Assert(value);
};
template <class... T>
inline constexpr bool kAllAssertable = (Assertable<T> && ...);
template <class... T>
inline constexpr bool kNoneAssertable = (!Assertable<T> && ...);

// A value of any other kind is refused when the call is compiled: a number
// or a text would otherwise fail only when its line runs, and a pointer or an
// optional error would pass for a truth value. The compile-time diagnostic
// itself is checked by tests/compile_fail.
static_assert(kAllAssertable<Error, bool, std::nullptr_t>);
static_assert(kNoneAssertable<int, unsigned, double, char, std::string, std::string_view, const char*, Error*,
                              const Error*, std::optional<Error>, std::unique_ptr<int>>);
static_assert(requires { trel::Assert(false, "x=%d", 3); });

TEST(TrelCatch, ReferenceHandler) {
  CapturedItems log;
  Error result("kept");
  trel::Catch(&result, [] {});
  EXPECT_EQ(result.message(), "kept");
  EXPECT_TRUE(log.items.empty());

  const Error error("disk full");
  trel::Catch(&result, [&] { trel::Assert(error); });
  EXPECT_TRUE(result.sameAs(error));
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0]->Mesg, "disk full");
  EXPECT_FALSE(log.frames().empty());
}

TEST(TrelCatch, NoHandlerOnlyLogs) {
  CapturedItems log;
  trel::Catch(nullptr, [] {});
  EXPECT_TRUE(log.items.empty());
  trel::Catch(nullptr, [] { trel::Assert(false); });
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0]->Mesg, "assertion failed");
}

TEST(TrelCatch, FunctionHandler) {
  CapturedItems log;
  std::vector<std::string> calls;
  auto record = [&calls](Error error) {
    calls.push_back(error ? error.message() : "<none>");
    return Error();
  };
  trel::Catch(record, [] {});
  trel::Catch(record, [] { trel::Assert(Error("systemctl start pelm: exit status 1")); });
  EXPECT_EQ(calls, (std::vector<std::string>{"<none>", "systemctl start pelm: exit status 1"}));
  EXPECT_TRUE(log.items.empty());

  // What the handler returns decides whether, and with which message, the
  // failure is logged; after a normal end the stack is taken at Catch.
  trel::Catch([](Error error) { return error ? Error("replaced") : Error(); }, [] { trel::Assert(false); });
  trel::Catch([](Error) { return Error("made up"); }, [] {});
  ASSERT_EQ(log.items.size(), 2u);
  EXPECT_EQ(log.items[0]->Mesg, "replaced");
  EXPECT_EQ(log.items[1]->Mesg, "made up");
  EXPECT_FALSE(log.frames(1).empty());
}

TEST(TrelCatch, InvalidHandlerFailsOnEveryRun) {
  CapturedItems log;
  for (const bool fail : {false, true}) {
    try {
      trel::Catch(42, [fail] { trel::Assert(!fail); });
      FAIL() << "Catch returned";
    } catch (const trel::Failure& failure) {
      EXPECT_EQ(failure.error().message(), "trel.Catch: invalid handler <int>");
    }
  }
  EXPECT_TRUE(log.items.empty());
}

TEST(TrelCatch, FailureOfTheHandlerGoesOn) {
  CapturedItems log;
  const auto brokenHandler = [](Error) -> Error {
    trel::Assert(false, "handler broke");
    return {};
  };
  EXPECT_THROW(trel::Catch(brokenHandler, [] { trel::Assert(false); }), trel::Failure);
  EXPECT_TRUE(log.items.empty());
}

TEST(TrelCatch, ForeignExceptionsBecomeErrors) {
  struct Odd {};
  struct Case {
    const char* name;
    Error got;
    std::string want;
  };
  const Case cases[] = {
      {"text", caught([] { throw "bad input"; }), "bad input"},
      {"string", caught([] { throw std::string("bad string"); }), "bad string"},
      {"std::exception", caught([] { throw std::runtime_error("boom"); }), "boom"},
      {"number", caught([] { throw 7; }), "7"},
      {"anything else", caught([] { throw Odd{}; }),
       "<trel_test::(anonymous namespace)::TrelCatch_ForeignExceptionsBecomeErrors_Test::TestBody()::Odd>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.message(), c.want) << c.name;
}

TEST(TrelCatch, AttributePairs) {
  CapturedItems log;
  const auto fail = [] { trel::Assert(false); };
  trel::Catch(nullptr, fail, "a", 1, 7, "x", "b", 2);
  trel::Catch(nullptr, fail, "a", 1, "b");
  trel::Catch(nullptr, fail, "a", 1, std::string("a"), "two\nlines", "callstack", "mine");
  ASSERT_EQ(log.items.size(), 3u);

  const trel::Attributes& bad = log.items[0]->Attr;
  EXPECT_EQ(bad.size(), 3u);  // a, !BADKEY and the call stack
  EXPECT_EQ(show(bad.at("a")), "text:1");
  EXPECT_EQ(std::any_cast<int>(std::get<trel::Unrendered>(bad.at("!BADKEY")).value), 7);
  EXPECT_EQ(bad.count("b"), 0u);

  const trel::Attributes& lone = log.items[1]->Attr;
  EXPECT_EQ(lone.size(), 2u);
  EXPECT_EQ(show(lone.at("a")), "text:1");

  // A later pair replaces an earlier one; the call stack replaces any
  // attribute of its name.
  const trel::Attributes& replaced = log.items[2]->Attr;
  EXPECT_EQ(show(replaced.at("a")), "lines:two|lines");
  EXPECT_TRUE(std::holds_alternative<trel::Lines>(replaced.at("callstack")));
}

TEST(TrelParse, Pairs) {
  EXPECT_TRUE(trel::parse().empty());
  EXPECT_TRUE(trel::parse("lone").empty());
  const trel::Attributes map = trel::parse("n", 3, std::string_view("d"), std::chrono::milliseconds(1500));
  EXPECT_EQ(show(map.at("n")), "text:3");
  EXPECT_EQ(show(map.at("d")), "text:1.5s");
}

// GCC 12's libbacktrace finds no line table for this file's code when it is
// built with the sanitizers' instrumentation (the frames come out as
// "(??:0) name"); the program's own files resolve, and these tests run in
// full in the development and the release builds.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_LINE_CHECKS_UNDER_SANITIZERS() \
  GTEST_SKIP() << "no line table for sanitizer-instrumented test code; checked in the plain builds"
#else
#define SKIP_LINE_CHECKS_UNDER_SANITIZERS() static_cast<void>(0)
#endif

// Where the first frame points decides whether an operator can find the
// failing step: it must name the caller of Assert and the line of that call,
// in an optimised build too, where Assert is inlined.
TEST(TrelCallStack, FirstFrameIsTheCallerOfAssert) {
  SKIP_LINE_CHECKS_UNDER_SANITIZERS();
  CapturedItems log;
  int line = 0;
  trel::Catch(nullptr, [&line] { failingCommand(line); });
  ASSERT_EQ(log.items.size(), 1u);
  const trel::Lines& frames = log.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], fmt::format("(tests/trel_bind_test.cpp:{}) trel_test::failingStep(int&)", line));
  EXPECT_EQ(frames[1].find("(tests/trel_bind_test.cpp:"), 0u) << frames[1];
  EXPECT_NE(frames[1].find(") trel_test::failingCommand(int&)"), std::string::npos) << frames[1];
  EXPECT_EQ(frames.back().substr(frames.back().rfind(' ') + 1), "main");
  for (const std::string& frame : frames) {
    const std::string function = frame.substr(frame.find(") ") + 2);
    EXPECT_FALSE(trel::isSkippedFrame(function)) << frame;
    EXPECT_EQ(function.find("trel::"), std::string::npos) << frame;
    // Inlined library and C++ library frames may carry bare names; their
    // place in the sources gives them away.
    EXPECT_NE(frame.find("(src/trel/"), 0u) << frame;
    EXPECT_NE(frame.find("(/usr/"), 0u) << frame;
  }
}

TEST(TrelCallStack, TraceStartsAtItsCaller) {
  SKIP_LINE_CHECKS_UNDER_SANITIZERS();
  const int line = __LINE__ + 1;
  const std::vector<std::string> frames = trel::trace(true);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], fmt::format("(tests/trel_bind_test.cpp:{}) "
                                   "trel_test::(anonymous namespace)::TrelCallStack_TraceStartsAtItsCaller_Test::"
                                   "TestBody()",
                                   line));
  EXPECT_EQ(trel::trace(false).size(), 1u);
}

// Standard error redirected into a temporary file for one test.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string all;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) all += static_cast<char>(c);
    return all;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

TEST(TrelCatch, WithoutSinkWritesOneRecordToStandardError) {
  SKIP_LINE_CHECKS_UNDER_SANITIZERS();
  Error result;
  int line = 0;
  StderrCapture capture;
  trel::Catch(&result, [&line] { failingCommand(line); });
  const std::string text = capture.text();
  EXPECT_EQ(result.message(), "open /x: No such file or directory");
  // "- <stamp>: <message>\n  callstack:\n  - <frame>\n..."
  const std::string head =
      ": open /x: No such file or directory\n  callstack:\n  - (tests/trel_bind_test.cpp:" + std::to_string(line) +
      ") trel_test::failingStep(int&)\n";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_TRUE(textmatch::matchesWhole(text.substr(0, at), R"(- \d{8}_\d{6}\.\d{3}(Z|[+-]\d{4}))")) << text;
  EXPECT_EQ(text.find("\n- "), std::string::npos) << "one record only:\n" << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace trel_test
