/*
 * Checks the rules that make a captured call stack readable: cutting the return type off a
 * demangled name, and dropping frames of the logging library, the C++ runtime and the program
 * start, by function name or by source path. The tables feed in fixed names, so these rules are
 * tested without a real stack; the last test passes addresses that resolve to nothing.
 */
#include <string>

#include <gtest/gtest.h>

#include "trel/callstack.h"

namespace trel_test {
namespace {

TEST(TrelFrameNames, ReturnTypeRemoved) {
  struct Case {
    const char* demangled;
    const char* want;
  };
  // A blank alone does not end the return type. "unsigned long" has one inside, as have template
  // arguments, "(anonymous namespace)", "operator unsigned long", "operator< <char>" and the
  // trailing " const" and "[clone .cold]". Names that carry no return type must come back
  // unchanged.
  const Case cases[] = {
      {"main", "main"},
      {"lumeo::CmdInit::Run(lumeo::Context const&)", "lumeo::CmdInit::Run(lumeo::Context const&)"},
      {"void trel::Catch<std::nullptr_t, F>(std::nullptr_t&&, F&&)",
       "trel::Catch<std::nullptr_t, F>(std::nullptr_t&&, F&&)"},
      {"unsigned long std::count<int>(int)", "std::count<int>(int)"},
      {"std::vector<int, std::allocator<int> > lumeo::make<int>()", "lumeo::make<int>()"},
      {"char const* lumeo::name<int>()", "lumeo::name<int>()"},
      {"lumeo::Run(int)::{lambda()#1}::operator()() const", "lumeo::Run(int)::{lambda()#1}::operator()() const"},
      {"void lumeo::f<int>(int)::{lambda(int)#2}::operator()(int) const",
       "lumeo::f<int>(int)::{lambda(int)#2}::operator()(int) const"},
      {"(anonymous namespace)::step(int)", "(anonymous namespace)::step(int)"},
      {"void (anonymous namespace)::step<int>()", "(anonymous namespace)::step<int>()"},
      {"bool std::operator< <char>(std::string const&, char const*)",
       "std::operator< <char>(std::string const&, char const*)"},
      {"std::ostream& std::operator<< <std::char_traits<char> >(std::ostream&, char const*)",
       "std::operator<< <std::char_traits<char> >(std::ostream&, char const*)"},
      {"decltype ({parm#1}()) std::__invoke<F>(F&&)", "std::__invoke<F>(F&&)"},
      {"lumeo::Size::operator unsigned long() const", "lumeo::Size::operator unsigned long() const"},
      {"lumeo::step() [clone .cold]", "lumeo::step() [clone .cold]"},
  };
  for (const Case& c : cases) EXPECT_EQ(trel::withoutReturnType(c.demangled), c.want) << c.demangled;
}

TEST(TrelFrameNames, Skipped) {
  struct Case {
    const char* function;
    bool skipped;
  };
  // The last rows guard against matching too loosely: "trellis::x()" merely starts with the
  // letters trel, and "lumeo::std_names()" has std inside its name. main stays, though the
  // start-up functions around it go.
  const Case cases[] = {
      {"trel::Catch<std::nullptr_t, F>(std::nullptr_t&&, F&&)", true},
      {"trel::detail::raise(trel::Error)", true},
      {"std::_Function_handler<void (), F>::_M_invoke(std::_Any_data const&)", true},
      {"__gnu_cxx::__verbose_terminate_handler()", true},
      {"__cxa_throw", true},
      {"_Unwind_RaiseException", true},
      {"boost::stacktrace::detail::collect(void**, unsigned long, unsigned long)", true},
      {"__libc_start_call_main", true},
      {"__libc_start_main_impl", true},
      {"_start", true},
      {"main", false},
      {"lumeo::CmdInit::Run(lumeo::Context const&)", false},
      {"trellis::x()", false},
      {"lumeo::std_names()", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trel::isSkippedFrame(c.function), c.skipped) << c.function;
}

TEST(TrelFrameNames, SkippedSources) {
  EXPECT_TRUE(trel::isSkippedSource("src/trel/bind.h"));
  EXPECT_TRUE(trel::isSkippedSource("/usr/include/c++/12/bits/invoke.h"));
  EXPECT_FALSE(trel::isSkippedSource("src/cmd_init.cpp"));
  EXPECT_FALSE(trel::isSkippedSource("tests/trel_bind_test.cpp"));
  EXPECT_FALSE(trel::isSkippedSource("??"));
}

TEST(TrelFrameNames, StackWithoutSymbolsGivesNoFrames) {
  // Zero, one and the highest address belong to no function, so each is left out instead of
  // yielding a placeholder line.
  EXPECT_TRUE(trel::frameTexts(trel::CallStack{{0, 1, ~std::uintptr_t{0}}}, true).empty());
}

}  // namespace
}  // namespace trel_test
