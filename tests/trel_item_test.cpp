#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trel/item.h"

namespace trel_test {
namespace {

using namespace std::chrono_literals;
using trel::Lines;

// 5 January 2024, 09:08:07.0069 three and a half hours west of UTC.
const trel::ZonedTime kWestern{std::chrono::sys_days{std::chrono::January / 5 / 2024} + 12h + 38min + 7s + 6900us,
                               -(3h + 30min)};
const std::string kStamp = "20240105_090807.006-0330";

// Collects every piece in its own element, so tests see the write pattern.
struct PieceWriter {
  std::vector<std::string> pieces;
  trel::Writer writer() {
    return [this](std::string_view piece) {
      pieces.emplace_back(piece);
      return trel::Error();
    };
  }
  std::string text() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
};

std::string flushed(const trel::LogItem& item) {
  PieceWriter out;
  EXPECT_FALSE(item.Flush(out.writer()));
  return out.text();
}

TEST(TrelLogItemTime, StampForms) {
  const auto base = std::chrono::sys_days{std::chrono::January / 5 / 2024} + 9h + 8min + 7s;
  struct Case {
    const char* name;
    trel::ZonedTime when;
    const char* want;
  };
  const Case cases[] = {
      {"three and a half hours west", kWestern, "20240105_090807.006-0330"},
      {"zero offset", {base, 0s}, "20240105_090807.000Z"},
      {"milliseconds are cut", {base + 999900us, 0s}, "20240105_090807.999Z"},
      {"east, across midnight", {base + 15h, 5h + 45min}, "20240106_055307.000+0545"},
      {"seconds of the offset dropped", {base, 1h + 30s}, "20240105_100837.000+0100"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.when.stamp(), c.want) << c.name;
}

TEST(TrelLogItemTime, NowIsLocal) {
  const trel::ZonedTime now = trel::ZonedTime::now();
  EXPECT_EQ(now.offset, trel::ZonedTime::local(now.utc).offset);
  EXPECT_LT(std::chrono::abs(now.utc - std::chrono::system_clock::now()), 5s);
}

TEST(TrelFlush, ExactBytes) {
  struct Case {
    const char* name;
    std::string mesg;
    trel::Attributes attr;
    std::string want;
  };
  const Lines frames = {"(src/cmd_init.cpp:42) lumeo::initCorda()", "(src/main.cpp:9) main"};
  const Case cases[] = {
      {"one-line message with call stack",
       "open /x: No such file or directory",
       {{"callstack", frames}},
       "- " + kStamp + ": open /x: No such file or directory\n"
       "  callstack:\n"
       "  - (src/cmd_init.cpp:42) lumeo::initCorda()\n"
       "  - (src/main.cpp:9) main\n"},
      {"several lines from CR LF and lone CR", "a\r\nb\rc", {}, "- " + kStamp + ": |\n  a\n  b\n  c\n"},
      {"empty message keeps the blank", "", {}, "- " + kStamp + ": \n"},
      {"trailing blank and line feeds dropped", "x \n\n", {}, "- " + kStamp + ": x\n"},
      {"empty line inside", "a\n\nb", {}, "- " + kStamp + ": |\n  a\n  \n  b\n"},
      {"tab becomes blank, bell removed", "a\tb\x07" "c", {}, "- " + kStamp + ": a bc\n"},
      {"attributes sorted, call stack last",
       "m",
       {{"callstack", Lines{"f"}}, {"b", std::string("2")}, {"a", std::string("1")}},
       "- " + kStamp + ": m\n  a: 1\n  b: 2\n  callstack:\n  - f\n"},
      {"empty call stack has no header", "m", {{"callstack", Lines{}}}, "- " + kStamp + ": m\n"},
      {"list of texts", "m", {{"k", Lines{"x", "y"}}}, "- " + kStamp + ": m\n  k: |\n    x\n    y\n"},
      {"byte string as hex dump",
       "m",
       {{"data", trel::Bytes{std::string("hello world, 0123456789\n\x00\xff", 26)}}},
       "- " + kStamp + ": m\n  data: |\n"
       "    00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 2c 20 30 31 32  |hello world, 012|\n"
       "    00000010  33 34 35 36 37 38 39 0a  00 ff                    |3456789...|\n"},
      {"unrendered value and no value", "m", {{"!BADKEY", trel::Unrendered{7}}, {"z", trel::Value()}},
       "- " + kStamp + ": m\n  !BADKEY: \n  z: \n"},
      {"call stack of the wrong kind ends the record after the message",
       "m",
       {{"a", std::string("1")}, {"callstack", std::string("oops")}},
       "- " + kStamp + ": m\n"},
  };
  for (const Case& c : cases) {
    trel::LogItem item;
    item.When = kWestern;
    item.Mesg = c.mesg;
    item.Attr = c.attr;
    EXPECT_EQ(flushed(item), c.want) << c.name;
  }
}

TEST(TrelFlush, PointerRenderedWhenWritten) {
  int retries = 1;
  trel::LogItem item;
  item.When = kWestern;
  item.Mesg = "m";
  item.Attr["retries"] = trel::stringify(&retries);
  retries = 3;
  EXPECT_EQ(flushed(item), "- " + kStamp + ": m\n  retries: 3\n");
}

TEST(TrelFlush, OneWritePerPiece) {
  trel::LogItem item;
  item.When = kWestern;
  item.Mesg = "disk full";
  item.Attr["callstack"] = Lines{"f1", "f2"};
  PieceWriter out;
  ASSERT_FALSE(item.Flush(out.writer()));
  // 6 + 3n writes for a one-line message and n frames.
  const std::vector<std::string> want = {"- ", kStamp, ": ", "disk full", "\n", "  callstack:\n",
                                         "  - ", "f1", "\n", "  - ", "f2", "\n"};
  EXPECT_EQ(out.pieces, want);
}

TEST(TrelFlush, StopsAtFirstFailedWrite) {
  trel::LogItem item;
  item.When = kWestern;
  item.Mesg = "disk full";
  item.Attr["callstack"] = Lines{"f1"};
  int attempts = 0;
  const trel::Error error = item.Flush([&attempts](std::string_view) {
    ++attempts;
    return trel::Error("write /dev/stderr: Broken pipe");
  });
  EXPECT_EQ(error.message(), "write /dev/stderr: Broken pipe");
  EXPECT_EQ(attempts, 1);
  // The read lock was released on the way out.
  EXPECT_TRUE(item.TryLock());
  item.Unlock();
}

TEST(TrelFlush, ThrowingWriterEndsRecordWithoutError) {
  trel::LogItem item;
  item.When = kWestern;
  int attempts = 0;
  const trel::Error error = item.Flush([&attempts](std::string_view) -> trel::Error {
    if (++attempts == 2) throw std::runtime_error("boom");
    return {};
  });
  EXPECT_FALSE(error);
  EXPECT_EQ(attempts, 2);
}

TEST(TrelLogItemLock, ReadersShareWritersExclude) {
  trel::LogItem item;
  item.Attr["a"] = std::string("1");
  ASSERT_TRUE(item.TryRLock());
  EXPECT_TRUE(item.TryRLock());  // a second reader
  EXPECT_FALSE(item.TryLock());
  // Attrs and Flush only read, so they run while others read.
  EXPECT_EQ(item.Attrs().size(), 1u);
  EXPECT_EQ(flushed(item).substr(0, 2), "- ");
  item.RUnlock();
  item.RUnlock();

  item.Lock();
  EXPECT_FALSE(item.TryRLock());
  item.Unlock();

  trel::ReadLocker reader = item.RLocker();
  reader.Lock();
  EXPECT_FALSE(item.TryLock());
  EXPECT_TRUE(item.TryRLock());
  item.RUnlock();
  reader.Unlock();
  EXPECT_TRUE(item.TryLock());
  item.Unlock();
}

TEST(TrelLogItemLock, AttrsIsACopy) {
  trel::LogItem item;
  item.Attr["a"] = std::string("1");
  trel::Attributes copy = item.Attrs();
  copy["b"] = std::string("2");
  EXPECT_EQ(item.Attr.size(), 1u);
  EXPECT_EQ(std::get<std::string>(copy.at("a")), "1");
}

}  // namespace
}  // namespace trel_test
