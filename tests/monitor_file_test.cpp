/*
 * Checks how the three fields of a Monitor are read from YAML: from a text, from an open
 * descriptor and from a path. The tables of texts go through expectDecodes, which compares the
 * whole error message, position included, and looks at the fields only when no error is due. The
 * later tests put real files in a temporary folder and hold readMonitorFile to its refusals by
 * file type, size and who may write the file or its folder. Many results start out filled with
 * stale values, so that a field or descriptor left untouched is noticed.
 */
#include "monitor_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "test_skips.h"

namespace {

using lumeo::Monitor;

// Only a name for the messages: the text is handed over directly, so nothing has to exist at this
// path.
constexpr const char* kPath = "/x/monitor.yaml";

// Rows name just the members they need. One without `error` must decode, and one without
// `expected` as well must decode to an empty Name, an empty Addr and Status 0.
struct Case {
  const char* name;
  std::string text;
  std::string error;  // empty: decodes to `expected`
  // Not looked at when `error` is set.
  Monitor expected;
};

void expectDecodes(const Case& c) {
  SCOPED_TRACE(c.name);
  // Values no row expects: a decoder that merely skipped missing keys would leave "stale" or 99
  // behind and fail the comparison.
  Monitor got{.Name = "stale", .Addr = "stale", .Status = 99};
  trel::Error error = lumeo::decodeMonitorText(c.text, kPath, got);
  EXPECT_EQ(error.message(), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(got.Name, c.expected.Name);
    EXPECT_EQ(got.Addr, c.expected.Addr);
    EXPECT_EQ(got.Status, c.expected.Status);
  }
}

// A text of blank lines and comments holds no document, which is an error of its own: the bare
// word EOF, without the path that the other failures carry.
TEST(MonitorFile, NoDocumentAtAllIsEof) {
  for (std::string text : {"", "\n", "# only a comment\n", "  \n# two\n# comments"}) {
    expectDecodes({.name = "no document", .text = text, .error = "EOF"});
  }
}

// Here a document does exist, though it is null, so decoding succeeds and all three fields are
// reset. A lone "---" is enough to make the difference from EOF.
TEST(MonitorFile, EmptyDocumentsGiveZeroFields) {
  Case cases[] = {
      {.name = "document start alone", .text = "---\n"},
      {.name = "document start and end", .text = "---\n...\n"},
      {.name = "tilde", .text = "~\n"},
      {.name = "null", .text = "null"},
      {.name = "comment after start", .text = "--- # nothing\n"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// Keys are compared with their case, so "Name: x" leaves Name empty, and unknown keys may hold any
// kind of value, or be lists themselves. Only the first document counts: broken YAML after the
// second "---" does no harm. A null value leaves its field zero, while a plain 8080 is kept as the
// text it was written as.
TEST(MonitorFile, MappingsByExactKey) {
  Case cases[] = {
      {.name = "all three",
       .text = "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n",
       .expected = {.Name = "edge-1", .Addr = "10.0.0.9:7000", .Status = 1}},
      {.name = "other keys ignored",
       .text = "Name: x\nstatus: 2\nextra: [1, 2]\nnested: {a: b}\n? [k]\n: v\n",
       .expected = {.Status = 2}},
      {.name = "missing keys stay zero", .text = "status: -1\n", .expected = {.Status = -1}},
      {.name = "null values count as missing", .text = "name: ~\naddr:\nstatus: null\n", .expected = {}},
      {.name = "scalars of any style as text",
       .text = "name: \"quoted: text\"\naddr: 8080\nstatus: 1\n",
       .expected = {.Name = "quoted: text", .Addr = "8080", .Status = 1}},
      {.name = "quoted empty name is text", .text = "name: ''\nstatus: 1\n", .expected = {.Status = 1}},
      {.name = "block scalar",
       .text = "name: |\n  two\n  lines\nstatus: 1\n",
       .expected = {.Name = "two\nlines\n", .Status = 1}},
      {.name = "flow mapping",
       .text = "{name: n, addr: a, status: 0x10}",
       .expected = {.Name = "n", .Addr = "a", .Status = 16}},
      {.name = "aliases followed",
       .text = "base: &b edge-2\nname: *b\nn: &s 7\nstatus: *s\n",
       .expected = {.Name = "edge-2", .Status = 7}},
      {.name = "later documents never parsed", .text = "status: 3\n---\n[unclosed\n: : :\n", .expected = {.Status = 3}},
      {.name = "document start line", .text = "---\nstatus: 4\n", .expected = {.Status = 4}},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// A leading zero does not mean octal: 007 is 7, and only 0o makes 0o17 into 1*8 + 7 = 15. The last
// row has 21 octal digits of three bits each, 63 bits all set, which is exactly INT64_MAX.
TEST(MonitorFile, StatusIsAYaml12Integer) {
  struct IntCase {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-1", -1},
      {"007", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"0xff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7FFFFFFFFFFFFFFF", INT64_MAX},
      {"0o777777777777777777777", INT64_MAX},
  };
  for (const auto& c : cases) {
    // The number's own text serves as the trace name, so a failing row shows which spelling broke.
    expectDecodes({.name = c.text, .text = std::string("status: ") + c.text + "\n", .expected = {.Status = c.value}});
  }
}

// Positions are line:column, both counted from 1: the value in "status: 1.5" starts after eight
// characters, at 1:9. A wrong value is reported where the value starts, a repeated key where the
// second one stands, and an unclosed flow where the input ended. Invalid UTF-8 is given by byte
// instead, also from 1: "name: " takes six, so the bad one is byte 7. Numbers past 64 bits are
// refused rather than wrapped, in hex too.
TEST(MonitorFile, FailuresSayWhatAndWhere) {
  Case cases[] = {
      {.name = "quoted status",
       .text = "name: n\nstatus: \"1\"\n",
       .error = "/x/monitor.yaml:2:9: status must be an integer, not a quoted text"},
      {.name = "float status", .text = "status: 1.5\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "boolean status", .text = "status: true\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "word status", .text = "status: on\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "signed hex", .text = "status: -0x1\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "bare prefix", .text = "status: 0x\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "binary", .text = "status: 0b1\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "underscores", .text = "status: 1_000\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "sign alone", .text = "status: +\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "above int64",
       .text = "status: 9223372036854775808\n",
       .error = "/x/monitor.yaml:1:9: status is out of the range of a 64-bit integer"},
      {.name = "below int64",
       .text = "status: -9223372036854775809\n",
       .error = "/x/monitor.yaml:1:9: status is out of the range of a 64-bit integer"},
      {.name = "hex above int64",
       .text = "status: 0x8000000000000000\n",
       .error = "/x/monitor.yaml:1:9: status is out of the range of a 64-bit integer"},
      {.name = "list status",
       .text = "status: [1]\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not a list"},
      {.name = "mapping status",
       .text = "status:\n  a: 1\n",
       .error = "/x/monitor.yaml:2:3: status must be an integer, not a mapping"},
      {.name = "list name", .text = "name:\n- a\n", .error = "/x/monitor.yaml:2:1: name must be a scalar, not a list"},
      {.name = "mapping addr",
       .text = "addr: {h: p}\n",
       .error = "/x/monitor.yaml:1:7: addr must be a scalar, not a mapping"},
      {.name = "duplicate key",
       .text = "status: 1\nname: a\nstatus: 0\n",
       .error = "/x/monitor.yaml:3:1: key status given twice"},
      {.name = "duplicate ignored key", .text = "x: 1\nx: 2\n", .error = "/x/monitor.yaml:2:1: key x given twice"},
      {.name = "scalar document",
       .text = "pelm on\n",
       .error = "/x/monitor.yaml:1:1: the document must be a mapping, not a scalar"},
      {.name = "list document",
       .text = "- status: 1\n",
       .error = "/x/monitor.yaml:1:1: the document must be a mapping, not a list"},
      {.name = "syntax error",
       .text = "status: 1\n  name: x\n",
       .error = "/x/monitor.yaml:2:7: mapping values are not allowed in this context"},
      {.name = "unclosed flow",
       .text = "{status: 1\n",
       .error = "/x/monitor.yaml:2:1: did not find expected ',' or '}' while parsing a flow mapping"},
      {.name = "undefined alias", .text = "status: *nowhere\n", .error = "/x/monitor.yaml:1:9: found undefined alias"},
      {.name = "invalid UTF-8",
       .text = "name: \xFF\n",
       .error = "/x/monitor.yaml: byte 7: invalid leading UTF-8 octet (#xFF)"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// An explicit tag overrules what the text looks like, so even a plain 1 is refused under a tag
// other than int. The int tag in turn does not rescue a null or a quoted text. Messages shorten
// YAML's own tags to !! and write a declared handle out in full as !<...>. Through an alias the
// position is that of the anchored node: in "n: &s !!str 1" that is column 4, where the anchor
// starts.
TEST(MonitorFile, StatusTaggedOtherThanIntegerIsNoNumber) {
  Case cases[] = {
      {.name = "str",
       .text = "status: !!str 1\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not tagged !!str"},
      {.name = "null",
       .text = "status: !!null 1\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not tagged !!null"},
      {.name = "null without text",
       .text = "status: !!null\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not tagged !!null"},
      {.name = "float",
       .text = "status: !!float 1\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not tagged !!float"},
      {.name = "non-specific",
       .text = "status: ! 1\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not tagged !"},
      {.name = "local",
       .text = "status: !count 1\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not tagged !count"},
      {.name = "declared handle",
       .text = "%TAG !e! tag:example.com,2000:\n---\nstatus: !e!n 1\n",
       .error = "/x/monitor.yaml:3:9: status must be an integer, not tagged !<tag:example.com,2000:n>"},
      {.name = "escaped line feed stays one line",
       .text = "status: !<tag:x%0Ay> 1\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not tagged !<tag:x%0Ay>"},
      {.name = "through an alias",
       .text = "n: &s !!str 1\nstatus: *s\n",
       .error = "/x/monitor.yaml:1:4: status must be an integer, not tagged !!str"},
      {.name = "int tag on null",
       .text = "status: !!int ~\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "int tag on quoted",
       .text = "status: !!int \"5\"\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not a quoted text"},
      {.name = "int tag", .text = "status: !!int 5\n", .expected = {.Status = 5}},
      {.name = "int tag, hex", .text = "status: !<tag:yaml.org,2002:int> 0x10\n", .expected = {.Status = 16}},
      {.name = "texts keep their tags",
       .text = "name: !!str 1\naddr: !!int 2\nstatus: 1\n",
       .expected = {.Name = "1", .Addr = "2", .Status = 1}},
  };
  for (const auto& c : cases) expectDecodes(c);
}

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A block mapping `levels` deep, the document's own included, with the
// status at the bottom.
std::string blockNest(int levels) {
  // For 3 levels this gives "k:", then "k:" indented by 2, then the status indented by 4. The
  // status line is therefore line `levels`, at column 2 * (levels - 1) + 1.
  std::string text;
  for (int i = 1; i < levels; ++i) text += std::string(2 * (i - 1), ' ') + "k:\n";
  return text + std::string(2 * (levels - 1), ' ') + "status: 1\n";
}

TEST(MonitorFile, NestingDeeperThanTheLimitIsRefused) {
  // The rows spell out 15, 16 and 17 and the message's "16 levels", so a changed limit stops the
  // build here instead of failing them one by one.
  static_assert(lumeo::kMonitorMaxDepth == 16);
  Case cases[] = {
      {.name = "flow, at the limit",
       .text = "status: 1\nx: " + repeat("[", 15) + repeat("]", 15) + "\n",
       .expected = {.Status = 1}},
      {.name = "flow, one past",
       .text = "status: 1\nx: " + repeat("[", 16) + repeat("]", 16) + "\n",
       .error = "/x/monitor.yaml:2:19: nested deeper than 16 levels"},
      {.name = "block, at the limit", .text = blockNest(16)},
      {.name = "block, one past",
       .text = blockNest(17),
       .error = "/x/monitor.yaml:17:33: nested deeper than 16 levels"},
      {.name = "root list", .text = repeat("[", 17), .error = "/x/monitor.yaml:1:17: nested deeper than 16 levels"},
      {.name = "mixed, in a key",
       .text = "? " + repeat("{a: [", 8) + "\n",
       .error = "/x/monitor.yaml:1:42: nested deeper than 16 levels"},
      // Refused where the limit is passed: the rest is never parsed.
      {.name = "60000 brackets",
       .text = repeat("[", 60000),
       .error = "/x/monitor.yaml:1:17: nested deeper than 16 levels"},
      {.name = "before an earlier bad status",
       .text = "status: x\ny: " + repeat("[", 20),
       .error = "/x/monitor.yaml:2:19: nested deeper than 16 levels"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// An alias leads to the node it names, and errors give that node's place: "name: *a8" is reported
// at 9:5, where a8's list starts. Copying the long scalar for each of its 5001 aliases in the list
// would take some 100 MB. A key given by alias counts as the key it names, so "*k" repeats status.
// A list that holds itself must not send the decoder round in circles.
TEST(MonitorFile, AliasesAreNeverExpanded) {
  // Each level names the one above ten times: expanded, the last would hold
  // ten to the eighth scalars.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 8; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
            repeat("*a" + std::to_string(i - 1) + ", ", 9) + "*a" + std::to_string(i - 1) + "]\n";
  }
  Case cases[] = {
      {.name = "billion laughs",
       .text = bomb + "name: *a8\nstatus: 1\n",
       .error = "/x/monitor.yaml:9:5: name must be a scalar, not a list"},
      {.name = "many aliases of one long scalar",
       .text = "a: &a " + std::string(20000, 'x') + "\nl: [" + repeat("*a, ", 5000) + "*a]\nname: *a\nstatus: 1\n",
       .expected = {.Name = std::string(20000, 'x'), .Status = 1}},
      {.name = "alias of a list",
       .text = "l: &l [1]\nname: *l\n",
       .error = "/x/monitor.yaml:1:4: name must be a scalar, not a list"},
      {.name = "alias as a key",
       .text = "&k status: 1\n*k : 2\n",
       .error = "/x/monitor.yaml:1:1: key status given twice"},
      {.name = "list holding itself", .text = "l: &l [*l]\nstatus: 2\n", .expected = {.Status = 2}},
      {.name = "duplicate anchor",
       .text = "a: &x 1\nb: &x 2\n",
       .error = "/x/monitor.yaml:2:4: second occurrence found duplicate anchor; first occurrence"},
      {.name = "alias before its anchor",
       .text = "name: *n\nx: &n 1\n",
       .error = "/x/monitor.yaml:1:7: found undefined alias"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

TEST(MonitorFile, SyntaxErrorAnywhereInTheDocumentComesFirst) {
  Case cases[] = {
      {.name = "after a bad status",
       .text = "status: x\nname: [\n",
       .error = "/x/monitor.yaml:3:1: did not find expected node content while parsing a flow node"},
      {.name = "after a duplicate",
       .text = "a: 1\na: 2\nb: *none\n",
       .error = "/x/monitor.yaml:3:4: found undefined alias"},
  };
  for (const auto& c : cases) expectDecodes(c);
}

// Reading stops one byte past the limit, whatever the file grew to.
TEST(MonitorFile, ReadingKeepsToTheLimit) {
  // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/lumeo-monitor-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "status: 12\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));

  Monitor got;
  // Writing left the offset at the end, and decodeMonitor reads on from wherever the descriptor
  // stands, so each decode needs a rewind first.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(lumeo::decodeMonitor(fd, path, got, text.size()).message(), "");
  EXPECT_EQ(got.Status, 12);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  // The text has 11 bytes, so a limit of 11 just lets it through above and one of 10 refuses it.
  EXPECT_EQ(lumeo::decodeMonitor(fd, path, got, text.size() - 1).message(),
            std::string(path) + ": larger than 10 bytes");
  // All 11 bytes were consumed, one more than the limit of 10: that extra byte is what tells a
  // file that is too large from one that exactly fills the limit.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
  close(fd);
  unlink(path);
}

// A directory of its own per test, removed afterwards.
class MonitorFileOnDisk : public ::testing::Test {
 protected:
  // mkdtemp makes the folder with mode 0700, so it starts out closed to other users. Nothing is
  // created at path_ yet: each test puts there what it needs.
  void SetUp() override {
    char dir[] = "/tmp/lumeo-monitor-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/monitor.yaml";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Inside the fixture's tests this name hides the system call write. A new file's mode depends on
  // the umask, so tests that care about the mode set it with chmod afterwards.
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // The lowest free descriptor: unchanged after a call that closed all it opened.
  static int lowestFreeDescriptor() {
    // open takes the lowest unused number, and closing it at once frees it again. A different
    // answer later means the set of open descriptors has changed in between.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
  }

  std::string dir_, path_;
};

// A missing file is no error: the message is empty, the descriptor is empty and the fields are
// zero. The same holds when a folder on the way is missing, or when a plain file stands where a
// folder should be, which the system reports as ENOTDIR and not ENOENT.
TEST_F(MonitorFileOnDisk, MissingFileIsNoMonitorFile) {
  for (const std::string& path : {path_, dir_ + "/none/monitor.yaml", path_ + "/monitor.yaml"}) {
    SCOPED_TRACE(path);
    write(path_, "");  // a plain file on the third path
    // Starts with a descriptor in hand, so the check below shows that the call emptied it and did
    // not just leave it alone.
    lumeo::UniqueFd file(dup(0));
    Monitor got{.Name = "stale", .Status = 3};
    // Only the first path needs the file gone; the third runs through it.
    if (path == path_) unlink(path_.c_str());
    EXPECT_EQ(lumeo::readMonitorFile(path, file, got).message(), "");
    EXPECT_FALSE(file);
    EXPECT_EQ(got.Name, "");
    EXPECT_EQ(got.Status, 0);
  }
}

TEST_F(MonitorFileOnDisk, RegularFileIsDecodedAndLeftOpen) {
  write(path_, "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n");
  lumeo::UniqueFd file;
  Monitor got;
  ASSERT_EQ(lumeo::readMonitorFile(path_, file, got).message(), "");
  EXPECT_EQ(got.Name, "edge-1");
  EXPECT_EQ(got.Status, 1);
  ASSERT_TRUE(file);
  // The descriptor stays with the caller after the read. With close-on-exec set, a program started
  // later by exec does not inherit it.
  EXPECT_EQ(fcntl(file.get(), F_GETFD), FD_CLOEXEC);
}

TEST_F(MonitorFileOnDisk, FileAtTheSizeLimitIsRead) {
  static_assert(lumeo::kMonitorMaxBytes == 65536);
  const std::string keys = "status: 1\n";
  // One "#", 65524 times "c", a line feed and the 10 bytes of `keys` make 65536. With the status
  // on the last line, it is found only if the file is read to its end.
  write(path_, "#" + std::string(lumeo::kMonitorMaxBytes - keys.size() - 2, 'c') + "\n" + keys);
  ASSERT_EQ(std::filesystem::file_size(path_), lumeo::kMonitorMaxBytes);
  lumeo::UniqueFd file;
  Monitor got;
  EXPECT_EQ(lumeo::readMonitorFile(path_, file, got).message(), "");
  EXPECT_EQ(got.Status, 1);
}

// Whatever the reason for the refusal, the outcome is the same: the exact message, no descriptor,
// an empty Name and nothing left open. That includes the row that is refused only while decoding,
// for its depth.
TEST_F(MonitorFileOnDisk, AnythingButASmallRegularFileIsRefused) {
  const std::string elsewhere = dir_ + "/elsewhere.yaml";
  // A valid file for the symbolic link to lead to: if the link were followed, the read would
  // succeed and Name would be "secret". It lies beside path_, so the cleanup between rows leaves
  // it in place.
  write(elsewhere, "name: secret\nstatus: 1\n");
  struct Case {
    const char* name;
    // Puts the row's object at path_ or changes the folder's mode. An ASSERT that fails in here
    // ends only the lambda, and the row's checks still run.
    std::function<void()> place;
    std::string path, error;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, path_, path_ + ": not a regular file (a FIFO)"},
      {"directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); }, path_,
       path_ + ": not a regular file (a directory)"},
      {"symbolic link to a YAML file", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), path_.c_str()), 0); }, path_,
       path_ + ": not a regular file (a symbolic link)"},
      {"dangling symbolic link", [&] { ASSERT_EQ(symlink("/nowhere", path_.c_str()), 0); }, path_,
       path_ + ": not a regular file (a symbolic link)"},
      {"socket",
       [&] {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // strcpy knows no bound, so the path must fit with its terminating zero: strictly shorter
         // than sun_path.
         ASSERT_LT(path_.size(), sizeof address.sun_path);
         std::strcpy(address.sun_path, path_.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         // Closing the socket does not remove its name, so the socket file stays at path_ for the
         // check.
         close(s);
       },
       path_, path_ + ": not a regular file (a socket)"},
      {"character device", [] {}, "/dev/null", "/dev/null: not a regular file (a character device)"},
      {"one byte too large", [&] { write(path_, "status: 1\n" + std::string(lumeo::kMonitorMaxBytes - 9, '#')); },
       path_, path_ + ": larger than 65536 bytes"},
      {"too deep", [&] { write(path_, std::string(30000, '[')); }, path_,
       path_ + ":1:17: nested deeper than 16 levels"},
      // Whoever may write the file, or replace it, would choose pelm's remote.
      {"writable by others",
       [&] {
         write(path_, "name: edge-1\nstatus: 1\n");
         ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
       },
       path_, path_ + ": writable by other users (mode 0666)"},
      {"in a folder writable by others",
       [&] {
         write(path_, "name: edge-1\nstatus: 1\n");
         // The file itself is in order here, so the message must name the folder. Write permission
         // on a folder without the sticky bit is enough to replace a file in it. The next row
         // shows that the folder is judged even when the file is missing.
         ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
       },
       path_, dir_ + ": writable by other users without the sticky bit (mode 0777)"},
      {"missing from a folder writable by others", [&] { ASSERT_EQ(chmod(dir_.c_str(), 0757), 0); }, path_,
       dir_ + ": writable by other users without the sticky bit (mode 0757)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left; remove_all deletes a symbolic link itself and not the
    // file it leads to.
    std::filesystem::remove_all(path_);
    // Undoes the 0777 or 0757 of a folder row, which would otherwise make the rows after it fail
    // for the folder's sake.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    c.place();
    // Taken after place() and before the dup below, which then occupies this very number. If 3 is
    // free, `file` holds 3, and 3 is free again only if the call closed both that one and what it
    // opened itself.
    const int lowest = lowestFreeDescriptor();
    lumeo::UniqueFd file(dup(0));
    Monitor got{.Name = "stale"};
    // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is given, and none ever
    // comes here. The bound is wide enough for a slow machine.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(lumeo::readMonitorFile(c.path, file, got).message(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "waited on the file";
    EXPECT_FALSE(file);
    EXPECT_EQ(got.Name, "");
    EXPECT_EQ(lowestFreeDescriptor(), lowest) << "a descriptor was left open";
  }
}

TEST_F(MonitorFileOnDisk, UnopenableFileNamesTheReason) {
  // Root may open a file whatever its mode, so the refusal can only be seen from another account.
  SKIP_WHEN(testskips::rootPresent());
  write(path_, "status: 1\n");
  ASSERT_EQ(chmod(path_.c_str(), 0), 0);
  lumeo::UniqueFd file;
  Monitor got;
  // A file that is there but cannot be opened is an error, unlike a missing one, so the caller
  // does not take it for an absent monitor file.
  EXPECT_EQ(lumeo::readMonitorFile(path_, file, got).message(), "open " + path_ + ": Permission denied");
  EXPECT_FALSE(file);
}

// The writers hand over the descriptor they opened, which must stay theirs.
TEST(MonitorFile, DecodesFromAnOpenDescriptorAndLeavesItOpen) {
  char path[] = "/tmp/lumeo-monitor-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Longer than libyaml's read size, so the input comes in several reads.
  std::string text = "# " + std::string(70000, 'c') + "\nname: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);

  Monitor got;
  // No limit is passed, and the text of more than 70000 bytes must still decode: the 65536 that
  // readMonitorFile keeps to does not apply here.
  trel::Error error = lumeo::decodeMonitor(fd, path, got);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(got.Name, "edge-1");
  EXPECT_EQ(got.Addr, "10.0.0.9:7000");
  EXPECT_EQ(got.Status, 1);
  // F_GETFD gives -1 on a closed descriptor. 0 also shows that the flags are as mkstemp left them,
  // without close-on-exec.
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "descriptor closed";

  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  // ftruncate does not move the offset, hence the rewind before it. An empty file then counts as
  // no document, just as an empty text does.
  ASSERT_EQ(ftruncate(fd, 0), 0);
  EXPECT_EQ(lumeo::decodeMonitor(fd, path, got).message(), "EOF");
  close(fd);
  unlink(path);
}

TEST(MonitorFile, ReadFailureNamesThePath) {
  // A directory can be opened read-only, but reading from it fails with EISDIR, which makes the
  // failure come from the read and not from the open.
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Monitor got;
  EXPECT_EQ(lumeo::decodeMonitor(fd, "/tmp", got).message(), "read /tmp: Is a directory");
  close(fd);
}

}  // namespace
