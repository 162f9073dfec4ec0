/*
 * Pins down how values become log text, one layer at a time: strs cleans a text and splits it into
 * lines, stringify turns a value of some C++ type into a trel::Value, ptrToString renders what a
 * stored pointer refers to, and hexDump lays out bytes. Most checks compare the output of show,
 * which puts the kind of the value before its content, as in "text:42", "lines:a|b" or "bytes:a",
 * so a value of the right content but the wrong kind fails too.
 */
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_match.h"
#include "trel/base.h"
#include "trel_value_show.h"

namespace trel_test {
namespace {

using namespace std::chrono_literals;
using trel::Lines;
using trel::stringify;

TEST(TrelStrs, CleansAndSplits) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  // Literals such as "a\x07" "b" are split because a hex escape takes every hex digit that
  // follows: "\x07b" would be one escape. The rows also fix the order of steps: a trailing tab is
  // dropped, yet a trailing no-break space stays as a blank, so trimming must not see the blank it
  // turns into. A broken sequence gives one U+FFFD for each of its bytes here: E9 83 gives two.
  const Case cases[] = {
      {"empty text", "", {""}},
      {"only blanks", " \t\r\n", {""}},
      {"trailing blank and line feeds", "x \n\n", {"x"}},
      {"trailing tab and carriage return", "x\t\r", {"x"}},
      {"leading blanks kept", "  x", {"  x"}},
      {"CR LF, lone CR and LF", "a\r\nb\rc", {"a", "b", "c"}},
      {"empty line inside", "a\n\nb", {"a", "", "b"}},
      {"leading line feeds kept", "\n\nx", {"", "", "x"}},
      {"tab becomes blank", "a\tb", {"a b"}},
      {"vertical tab becomes blank", "a\vb", {"a b"}},
      {"no-break space becomes blank", "a\u00A0b", {"a b"}},
      {"line separator becomes blank", "a\u2028b", {"a b"}},
      {"trailing no-break space kept as blank", "x\u00A0", {"x "}},
      {"bell removed",
       "a\x07"
       "b",
       {"ab"}},
      {"format character removed", "a\u200Bb", {"ab"}},
      {"unassigned code point removed",
       "a\xCD\xB8"
       "b",
       {"ab"}},
      {"invalid byte becomes U+FFFD",
       "a\xFF"
       "b",
       {"a\uFFFD"
        "b"}},
      {"truncated sequence becomes U+FFFD", "a\xE9\x83", {"a\uFFFD\uFFFD"}},
      {"letters, marks and symbols kept", "部署 e\u0301 ✓ €", {"部署 e\u0301 ✓ €"}},
  };
  for (const Case& c : cases) {
    // The name is printed with a failure and the loop goes on, so one run shows each row that
    // broke.
    EXPECT_EQ(trel::strs(c.text), c.want) << c.name;
  }
}

// The one-byte underlying type makes the enum row tell a number from a character: Red must come
// out as "3", not as the control character with code 3.
enum class Colour : std::uint8_t { Red = 3 };
// Has no row of its own in stringify, so it reaches the last resort, the type's name in angle
// brackets.
struct Opaque {};

TEST(TrelStringify, OneRowPerKind) {
  // The first member is UTC and the second the offset to add for display: 12:38:07.0069 less 3 h
  // 30 min is 09:08:07.0069. The fraction of 6900 microseconds also checks that its leading zeros
  // stay.
  const trel::ZonedTime moment{std::chrono::sys_days{std::chrono::January / 5 / 2024} + 12h + 38min + 7s + 6900us,
                               -(3h + 30min)};
  struct Case {
    const char* name;
    trel::Value got;
    std::string want;
  };
  // The double rows mark both ends of the plain form: 0.0001 and 123456.5 stay plain, while
  // 2.5e-05 and 1e+06 take an exponent of at least two digits. A float is widened to double first,
  // so 0.1f shows the digits of its nearest binary value. The byte string rows give explicit
  // lengths, 4 bytes in and 10 out with the "bytes:" prefix, since a plain literal would end at
  // its zero byte.
  const Case cases[] = {
      {"int", stringify(-42), "text:-42"},
      {"int8", stringify(std::int8_t{-8}), "text:-8"},
      {"int64 min", stringify(std::numeric_limits<std::int64_t>::min()), "text:-9223372036854775808"},
      {"unsigned", stringify(42u), "text:42"},
      {"uint64 max", stringify(std::numeric_limits<std::uint64_t>::max()), "text:18446744073709551615"},
      {"address", stringify(trel::Addr{0x1234}), "text:0000000000001234"},
      {"hex8", stringify(trel::Hex8{0xAB}), "text:ab"},
      {"hex16", stringify(trel::Hex16{0xAB}), "text:00ab"},
      {"hex32", stringify(trel::Hex32{0xAB}), "text:000000ab"},
      {"hex64", stringify(trel::Hex64{0xAB}), "text:00000000000000ab"},
      {"double", stringify(1.5), "text:1.5"},
      {"double one million", stringify(1e6), "text:1e+06"},
      {"double below 1e-4", stringify(2.5e-5), "text:2.5e-05"},
      {"double 1e-4 stays plain", stringify(0.0001), "text:0.0001"},
      {"double below a million stays plain", stringify(123456.5), "text:123456.5"},
      {"double long mantissa", stringify(1234567.0), "text:1.234567e+06"},
      {"double negative zero", stringify(-0.0), "text:-0"},
      {"double whole below a million", stringify(100000.0), "text:100000"},
      {"double small plain", stringify(0.000123), "text:0.000123"},
      {"double negative exponent form", stringify(-2.5e-5), "text:-2.5e-05"},
      {"double three-digit exponent", stringify(1.7976931348623157e308), "text:1.7976931348623157e+308"},
      {"double smallest subnormal", stringify(5e-324), "text:5e-324"},
      {"double past fmt's own switch", stringify(1e21), "text:1e+21"},
      {"double NaN", stringify(std::nan("")), "text:NaN"},
      {"double infinity", stringify(-std::numeric_limits<double>::infinity()), "text:-Inf"},
      {"float widened", stringify(0.1f), "text:0.10000000149011612"},
      {"complex", stringify(std::complex<double>(1, 2)), "text:(1+2i)"},
      {"complex float", stringify(std::complex<float>(1.5f, -0.5f)), "text:(1.5-0.5i)"},
      {"bool", stringify(true), "text:true"},
      {"text", stringify("one line"), "text:one line"},
      {"text of several lines", stringify(std::string("two\r\nlines")), "lines:two|lines"},
      {"text view", stringify(std::string_view("x\t")), "text:x"},
      {"byte string", stringify(trel::Bytes{std::string("a\nb\x00", 4)}), std::string("bytes:a\nb\x00", 10)},
      {"byte vector", stringify(std::vector<std::uint8_t>{0x61, 0x0A}), "bytes:a\n"},
      {"time", stringify(moment), "text:2024-01-05T09:08:07.0069-03:30"},
      {"duration hours", stringify(1h), "text:1h0m0s"},
      {"duration minutes", stringify(123500ms), "text:2m3.5s"},
      {"duration milliseconds", stringify(1500us), "text:1.5ms"},
      {"duration microseconds", stringify(1500ns), "text:1.5µs"},
      {"duration nanoseconds", stringify(999ns), "text:999ns"},
      {"duration zero", stringify(0s), "text:0s"},
      {"duration negative", stringify(-1500ms), "text:-1.5s"},
      {"error", stringify(trel::Error("open /x: denied\n")), "text:open /x: denied"},
      {"error of several lines", stringify(trel::Error("a\nb")), "lines:a|b"},
      {"none", stringify(nullptr), "text:<nil>"},
      {"pointer", stringify(&moment), "ref"},
      {"enum", stringify(Colour::Red), "text:3"},
      {"anything else", stringify(Opaque{}), "text:<trel_test::(anonymous namespace)::Opaque>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(c.got), c.want) << c.name;
  }
}

TEST(TrelStringify, UtcTimeEndsInZAndDropsFractionZeros) {
  // The offset moves the clock time shown: 12:00:00.5 UTC at +05:45 reads 17:45:00.5. Only an
  // offset of zero is written as Z here, and a fraction of zero leaves no point behind.
  const auto noon = std::chrono::sys_days{std::chrono::January / 5 / 2024} + 12h;
  EXPECT_EQ(show(stringify(trel::ZonedTime{noon, 0s})), "text:2024-01-05T12:00:00Z");
  EXPECT_EQ(show(stringify(trel::ZonedTime{noon + 500ms, 5h + 45min})), "text:2024-01-05T17:45:00.5+05:45");
}

TEST(TrelPtrToString, RendersThePointedToValueAtWriteTime) {
  int number = 1;
  const trel::Value stored = stringify(&number);
  // Changed after stringify and before rendering, so "text:42" can only come from reading through
  // the pointer late; a copy taken early would give 1. The target must therefore still be alive
  // when the value is written.
  number = 42;
  // ASSERT, not EXPECT: std::get below would throw if the value held another kind.
  ASSERT_TRUE(std::holds_alternative<trel::Ref>(stored));
  EXPECT_EQ(show(trel::ptrToString(std::get<trel::Ref>(stored))), "text:42");
}

// The address as "0x" and lower-case hex digits, written without the code
// under test.
std::string hexAddress(const void* pointer) {
  std::ostringstream text;
  // Goes through an integer because the form in which a stream prints a pointer is left to the
  // implementation.
  text << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(pointer);
  return text.str();
}

TEST(TrelPtrToString, ByKindOfTarget) {
  const std::string text = "a\nb";
  const trel::Error error("disk full");
  const auto wait = 2500ms;
  const Lines lines = {"x"};
  const int number = 7;
  const int* pointer = &number;
  // A null pointer that still has a type, unlike the nullptr passed to stringify above. It must be
  // recognised before it is followed.
  const int* null = nullptr;
  EXPECT_EQ(show(trel::ptrToString(&number)), "text:7");
  EXPECT_EQ(show(trel::ptrToString(&text)), "lines:a|b");
  EXPECT_EQ(show(trel::ptrToString(&error)), "text:disk full");
  EXPECT_EQ(show(trel::ptrToString(&wait)), "text:2.5s");
  EXPECT_EQ(show(trel::ptrToString(null)), "text:<nil>");
  // Pointers to kinds without a row of their own show the address: "0x"
  // and its lower-case hex digits, without leading zeros.
  EXPECT_EQ(show(trel::ptrToString(&lines)), "text:" + hexAddress(&lines));
  // Only one level is followed: the target is itself a pointer, so its own address is shown and
  // neither number's address nor 7.
  EXPECT_EQ(show(trel::ptrToString(&pointer)), "text:" + hexAddress(&pointer));
  EXPECT_EQ(trel::formatPointer(&lines), hexAddress(&lines));
  // The first digit may not be 0, which rules out padding to a fixed width.
  EXPECT_TRUE(textmatch::matchesWhole(trel::formatPointer(&lines), "0x[1-9a-f][0-9a-f]*"))
      << trel::formatPointer(&lines);
}

TEST(TrelHexDump, CanonicalLayout) {
  // The 26 bytes fill one row of 16 and a second of 10, whose offset is therefore 0x10. A wider
  // gap follows the eighth byte, a short row is padded so that its text column lines up, and the
  // line feed, 00 and ff each show as a dot. No line feed follows the last row.
  EXPECT_EQ(trel::hexDump(std::string("hello world, 0123456789\n\x00\xff", 26)),
            "00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 2c 20 30 31 32  |hello world, 012|\n"
            "00000010  33 34 35 36 37 38 39 0a  00 ff                    |3456789...|");
  EXPECT_EQ(trel::hexDump("abc"), "00000000  61 62 63                                          |abc|");
  // Empty input gives no row at all, not even an offset.
  EXPECT_EQ(trel::hexDump(""), "");
}

}  // namespace
}  // namespace trel_test
