#include "monitor_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using lumeo::Monitor;

constexpr const char* kPath = "/x/monitor.yaml";

struct Case {
  const char* name;
  std::string text;
  std::string error;  // empty: decodes to `expected`
  Monitor expected;
};

void expectDecodes(const Case& c) {
  SCOPED_TRACE(c.name);
  Monitor got{.Name = "stale", .Addr = "stale", .Status = 99};
  trel::Error error = lumeo::decodeMonitorText(c.text, kPath, got);
  EXPECT_EQ(error.message(), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(got.Name, c.expected.Name);
    EXPECT_EQ(got.Addr, c.expected.Addr);
    EXPECT_EQ(got.Status, c.expected.Status);
  }
}

TEST(MonitorFile, NoDocumentAtAllIsEof) {
  for (std::string text : {"", "\n", "# only a comment\n", "  \n# two\n# comments"}) {
    expectDecodes({.name = "no document", .text = text, .error = "EOF"});
  }
}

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

TEST(MonitorFile, MappingsByExactKey) {
  Case cases[] = {
      {.name = "all three", .text = "name: edge-1\naddr: 10.0.0.9:7000\nstatus: 1\n",
       .expected = {.Name = "edge-1", .Addr = "10.0.0.9:7000", .Status = 1}},
      {.name = "other keys ignored", .text = "Name: x\nstatus: 2\nextra: [1, 2]\nnested: {a: b}\n? [k]\n: v\n",
       .expected = {.Status = 2}},
      {.name = "missing keys stay zero", .text = "status: -1\n", .expected = {.Status = -1}},
      {.name = "null values count as missing",
       .text = "name: ~\naddr:\nstatus: null\n", .expected = {}},
      {.name = "scalars of any style as text",
       .text = "name: \"quoted: text\"\naddr: 8080\nstatus: 1\n",
       .expected = {.Name = "quoted: text", .Addr = "8080", .Status = 1}},
      {.name = "quoted empty name is text", .text = "name: ''\nstatus: 1\n", .expected = {.Status = 1}},
      {.name = "block scalar", .text = "name: |\n  two\n  lines\nstatus: 1\n",
       .expected = {.Name = "two\nlines\n", .Status = 1}},
      {.name = "flow mapping", .text = "{name: n, addr: a, status: 0x10}",
       .expected = {.Name = "n", .Addr = "a", .Status = 16}},
      {.name = "aliases followed", .text = "base: &b edge-2\nname: *b\nn: &s 7\nstatus: *s\n",
       .expected = {.Name = "edge-2", .Status = 7}},
      {.name = "later documents never parsed", .text = "status: 3\n---\n[unclosed\n: : :\n",
       .expected = {.Status = 3}},
      {.name = "document start line", .text = "---\nstatus: 4\n", .expected = {.Status = 4}},
  };
  for (const auto& c : cases) expectDecodes(c);
}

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
    expectDecodes({.name = c.text, .text = std::string("status: ") + c.text + "\n", .expected = {.Status = c.value}});
  }
}

TEST(MonitorFile, FailuresSayWhatAndWhere) {
  Case cases[] = {
      {.name = "quoted status", .text = "name: n\nstatus: \"1\"\n",
       .error = "/x/monitor.yaml:2:9: status must be an integer, not a quoted text"},
      {.name = "float status", .text = "status: 1.5\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "boolean status", .text = "status: true\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "word status", .text = "status: on\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "signed hex", .text = "status: -0x1\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "bare prefix", .text = "status: 0x\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "binary", .text = "status: 0b1\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "underscores", .text = "status: 1_000\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "sign alone", .text = "status: +\n", .error = "/x/monitor.yaml:1:9: status must be an integer"},
      {.name = "above int64", .text = "status: 9223372036854775808\n",
       .error = "/x/monitor.yaml:1:9: status is out of the range of a 64-bit integer"},
      {.name = "below int64", .text = "status: -9223372036854775809\n",
       .error = "/x/monitor.yaml:1:9: status is out of the range of a 64-bit integer"},
      {.name = "hex above int64", .text = "status: 0x8000000000000000\n",
       .error = "/x/monitor.yaml:1:9: status is out of the range of a 64-bit integer"},
      {.name = "list status", .text = "status: [1]\n",
       .error = "/x/monitor.yaml:1:9: status must be an integer, not a list"},
      {.name = "mapping status", .text = "status:\n  a: 1\n",
       .error = "/x/monitor.yaml:2:3: status must be an integer, not a mapping"},
      {.name = "list name", .text = "name:\n- a\n", .error = "/x/monitor.yaml:2:1: name must be a scalar, not a list"},
      {.name = "mapping addr", .text = "addr: {h: p}\n",
       .error = "/x/monitor.yaml:1:7: addr must be a scalar, not a mapping"},
      {.name = "duplicate key", .text = "status: 1\nname: a\nstatus: 0\n",
       .error = "/x/monitor.yaml:3:1: key status given twice"},
      {.name = "duplicate ignored key", .text = "x: 1\nx: 2\n", .error = "/x/monitor.yaml:2:1: key x given twice"},
      {.name = "scalar document", .text = "pelm on\n",
       .error = "/x/monitor.yaml:1:1: the document must be a mapping, not a scalar"},
      {.name = "list document", .text = "- status: 1\n",
       .error = "/x/monitor.yaml:1:1: the document must be a mapping, not a list"},
      {.name = "syntax error", .text = "status: 1\n  name: x\n",
       .error = "/x/monitor.yaml:2:7: mapping values are not allowed in this context"},
      {.name = "unclosed flow", .text = "{status: 1\n",
       .error = "/x/monitor.yaml:2:1: did not find expected ',' or '}' while parsing a flow mapping"},
      {.name = "undefined alias", .text = "status: *nowhere\n",
       .error = "/x/monitor.yaml:1:9: found undefined alias"},
      {.name = "invalid UTF-8", .text = "name: \xFF\n",
       .error = "/x/monitor.yaml: byte 7: invalid leading UTF-8 octet (#xFF)"},
  };
  for (const auto& c : cases) expectDecodes(c);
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
  trel::Error error = lumeo::decodeMonitor(fd, path, got);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(got.Name, "edge-1");
  EXPECT_EQ(got.Addr, "10.0.0.9:7000");
  EXPECT_EQ(got.Status, 1);
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "descriptor closed";

  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  EXPECT_EQ(lumeo::decodeMonitor(fd, path, got).message(), "EOF");
  close(fd);
  unlink(path);
}

TEST(MonitorFile, ReadFailureNamesThePath) {
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Monitor got;
  EXPECT_EQ(lumeo::decodeMonitor(fd, "/tmp", got).message(), "read /tmp: Is a directory");
  close(fd);
}

}  // namespace
