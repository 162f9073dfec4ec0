#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
       "- " + kStamp +
           ": open /x: No such file or directory\n"
           "  callstack:\n"
           "  - (src/cmd_init.cpp:42) lumeo::initCorda()\n"
           "  - (src/main.cpp:9) main\n"},
      {"several lines from CR LF and lone CR", "a\r\nb\rc", {}, "- " + kStamp + ": |\n  a\n  b\n  c\n"},
      {"empty message keeps the blank", "", {}, "- " + kStamp + ": \n"},
      {"trailing blank and line feeds dropped", "x \n\n", {}, "- " + kStamp + ": x\n"},
      {"empty line inside", "a\n\nb", {}, "- " + kStamp + ": |\n  a\n  \n  b\n"},
      {"tab becomes blank, bell removed",
       "a\tb\x07"
       "c",
       {},
       "- " + kStamp + ": a bc\n"},
      {"attributes sorted, call stack last",
       "m",
       {{"callstack", Lines{"f"}}, {"b", std::string("2")}, {"a", std::string("1")}},
       "- " + kStamp + ": m\n  a: 1\n  b: 2\n  callstack:\n  - f\n"},
      {"empty call stack has no header", "m", {{"callstack", Lines{}}}, "- " + kStamp + ": m\n"},
      {"list of texts", "m", {{"k", Lines{"x", "y"}}}, "- " + kStamp + ": m\n  k: |\n    x\n    y\n"},
      {"byte string as hex dump",
       "m",
       {{"data", trel::Bytes{std::string("hello world, 0123456789\n\x00\xff", 26)}}},
       "- " + kStamp +
           ": m\n  data: |\n"
           "    00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 2c 20 30 31 32  |hello world, 012|\n"
           "    00000010  33 34 35 36 37 38 39 0a  00 ff                    |3456789...|\n"},
      {"unrendered value and no value",
       "m",
       {{"!BADKEY", trel::Unrendered{7}}, {"z", trel::Value()}},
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
  const std::vector<std::string> want = {"- ",   kStamp, ": ", "disk full", "\n", "  callstack:\n",
                                         "  - ", "f1",   "\n", "  - ",      "f2", "\n"};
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

// What another thread can take of an item's lock at this moment. Asked from
// another thread, since a thread that holds a lock may not ask it again.
struct Takeable {
  bool write = false;
  bool read = false;
};

Takeable takeableElsewhere(trel::LogItem& item) {
  Takeable can;
  std::thread([&] {
    if ((can.write = item.TryLock())) item.Unlock();
    if ((can.read = item.TryRLock())) item.RUnlock();
  }).join();
  return can;
}

// The item's lock operations and its RLocker act on one lock: readers
// share it, a writer has it alone.
TEST(TrelLogItemLock, OperationsActOnTheItemsOneLock) {
  trel::LogItem item;
  ASSERT_TRUE(item.TryRLock());
  Takeable can = takeableElsewhere(item);
  EXPECT_TRUE(can.read);  // a second reader
  EXPECT_FALSE(can.write);
  item.RUnlock();

  item.RLock();
  can = takeableElsewhere(item);
  EXPECT_TRUE(can.read);
  EXPECT_FALSE(can.write);
  item.RUnlock();

  {
    trel::ReadLocker reader = item.RLocker();
    const std::lock_guard<trel::ReadLocker> reading(reader);
    can = takeableElsewhere(item);
    EXPECT_TRUE(can.read);
    EXPECT_FALSE(can.write);
  }

  item.Lock();
  can = takeableElsewhere(item);
  EXPECT_FALSE(can.read);
  EXPECT_FALSE(can.write);
  item.Unlock();

  ASSERT_TRUE(item.TryLock());
  EXPECT_FALSE(takeableElsewhere(item).read);
  item.Unlock();
  can = takeableElsewhere(item);
  EXPECT_TRUE(can.read);
  EXPECT_TRUE(can.write);
}

// An attribute value whose copies, such as the one Attrs makes, note what
// another thread could take of the item's lock while they were made.
struct LockProbe {
  trel::LogItem* item;
  std::shared_ptr<std::vector<Takeable>> seen = std::make_shared<std::vector<Takeable>>();
  explicit LockProbe(trel::LogItem* of) : item(of) {}
  LockProbe(const LockProbe& other) : item(other.item), seen(other.seen) { seen->push_back(takeableElsewhere(*item)); }
};

// Flush and Attrs hold the read lock for their whole run: a writer is kept
// out, other readers are not, and the lock is free again afterwards.
TEST(TrelLogItemLock, FlushAndAttrsHoldTheReadLock) {
  trel::LogItem item;
  item.When = kWestern;
  item.Mesg = "m";
  item.Attr["callstack"] = Lines{"f1", "f2"};
  std::vector<Takeable> duringFlush;
  ASSERT_FALSE(item.Flush([&](std::string_view) {
    duringFlush.push_back(takeableElsewhere(item));
    return trel::Error();
  }));
  ASSERT_EQ(duringFlush.size(), 12u);
  for (const Takeable& can : duringFlush) {
    EXPECT_TRUE(can.read);
    EXPECT_FALSE(can.write);
  }
  EXPECT_TRUE(takeableElsewhere(item).write);

  const LockProbe probe(&item);
  item.Attr["probe"] = trel::Unrendered{probe};
  probe.seen->clear();
  const trel::Attributes copy = item.Attrs();
  EXPECT_EQ(copy.size(), 2u);
  ASSERT_FALSE(probe.seen->empty());
  for (const Takeable& can : *probe.seen) {
    EXPECT_TRUE(can.read);
    EXPECT_FALSE(can.write);
  }
  EXPECT_TRUE(takeableElsewhere(item).write);
}

// Flush and Attrs run while others read the item, and wait while a writer
// holds it.
TEST(TrelLogItemLock, FlushAndAttrsShareWithReadersAndWaitForAWriter) {
  trel::LogItem item;
  item.When = kWestern;
  item.Mesg = "m";
  item.Attr["a"] = std::string("1");
  const std::string want = "- " + kStamp + ": m\n  a: 1\n";

  // A guard, not a measure: a reader kept waiting here is a fault.
  item.RLock();
  auto reading = std::async(std::launch::async, [&] { return std::pair(flushed(item), item.Attrs().size()); });
  const bool finished = reading.wait_for(10s) == std::future_status::ready;
  item.RUnlock();
  EXPECT_TRUE(finished) << "Flush and Attrs waited for another reader";
  const auto [text, size] = reading.get();
  EXPECT_EQ(text, want);
  EXPECT_EQ(size, 1u);

  item.Lock();
  std::atomic<bool> done = false;
  std::string textAfter;
  std::size_t sizeAfter = 0;
  std::thread reader([&] {
    textAfter = flushed(item);
    sizeAfter = item.Attrs().size();
    done = true;
  });
  // However long the writer holds the item, nothing of it is read meanwhile.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "Flush or Attrs ran while a writer held the item";
  item.Unlock();
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(textAfter, want);
  EXPECT_EQ(sizeAfter, 1u);
}

// Attrs gives a new map with the same keys and the same values: the values
// are shared, not deep-copied, so a pointer attribute still renders what
// it points at.
TEST(TrelLogItemAttrs, NewMapWithTheSameValues) {
  trel::LogItem item;
  item.When = kWestern;
  item.Attr["a"] = std::string("1");
  int retries = 1;
  item.Attr["retries"] = trel::stringify(&retries);
  trel::Attributes copy = item.Attrs();
  copy["b"] = std::string("2");
  EXPECT_EQ(item.Attr.size(), 2u);
  EXPECT_EQ(std::get<std::string>(copy.at("a")), "1");

  ASSERT_TRUE(std::holds_alternative<trel::Ref>(copy.at("retries")));
  const trel::Ref& shared = std::get<trel::Ref>(copy.at("retries"));
  EXPECT_EQ(shared.target, &retries);
  retries = 3;
  EXPECT_EQ(std::get<std::string>(trel::ptrToString(shared)), "3");
  EXPECT_EQ(flushed(item), "- " + kStamp + ": \n  a: 1\n  retries: 3\n");
}

}  // namespace
}  // namespace trel_test
