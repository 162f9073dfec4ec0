// The table of hostile ways the Ansible collection's module is held to as
// well (contrib/ansible/tests/unit/data/hostile_folders.json): the module
// keeps the tool's folder rules in a second language, and one table walked
// by both is what keeps the two from drifting apart. The table's own notes
// describe its rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "private_folder.h"
#include "safe_folder.h"
#include "test_files.h"
#include "test_skips.h"

namespace {

// The id the table's "other" stands for: no account has it, so no process
// on the host can act as the owner of what the rows give it.
constexpr uid_t kOther = 4242;

struct Action {
  std::string kind;  // "folder", "link" or "file"
  std::string path;
  std::string owner;
  std::string group;  // the owner's when empty
  std::string mode;   // folders: octal
  std::string to;     // links
};

struct Row {
  std::string name;
  std::vector<Action> setup;
  std::string walk;
  bool reached = false;
  std::string reachedPath;  // reached rows: the folder they lead to
  std::string says;         // refused rows: the tool's words
};

// libyaml's document of the table; JSON is YAML, so the reader the tool
// already links reads it.
class Document {
 public:
  explicit Document(const std::string& text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    loaded_ = yaml_parser_load(&parser, &document_) != 0;
    yaml_parser_delete(&parser);
  }
  ~Document() {
    if (loaded_) yaml_document_delete(&document_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&document_) : nullptr; }

  // The value of `key` in `mapping`; nullptr when it has none.
  yaml_node_t* get(yaml_node_t* mapping, const std::string& key) {
    if (mapping == nullptr || mapping->type != YAML_MAPPING_NODE) return nullptr;
    for (yaml_node_pair_t* pair = mapping->data.mapping.pairs.start; pair < mapping->data.mapping.pairs.top; ++pair) {
      if (text(node(pair->key)) == key) return node(pair->value);
    }
    return nullptr;
  }

  std::vector<yaml_node_t*> items(yaml_node_t* sequence) {
    std::vector<yaml_node_t*> out;
    if (sequence == nullptr || sequence->type != YAML_SEQUENCE_NODE) return out;
    for (yaml_node_item_t* item = sequence->data.sequence.items.start; item < sequence->data.sequence.items.top;
         ++item) {
      out.push_back(node(*item));
    }
    return out;
  }

  // A scalar's text; the empty text for anything else.
  static std::string text(const yaml_node_t* scalar) {
    if (scalar == nullptr || scalar->type != YAML_SCALAR_NODE) return "";
    return std::string(reinterpret_cast<const char*>(scalar->data.scalar.value), scalar->data.scalar.length);
  }

  std::string text(yaml_node_t* mapping, const std::string& key) { return text(get(mapping, key)); }

 private:
  yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

  yaml_document_t document_{};
  bool loaded_ = false;
};

struct Table {
  std::vector<Row> rows;
  std::string failure;  // empty when every row was read
};

Table readTable() {
  Table table;
  const std::string path = LUMEO_HOSTILE_FOLDERS;
  Document document(testfiles::readFile(path));
  const std::vector<yaml_node_t*> rows = document.items(document.get(document.root(), "rows"));
  if (rows.empty()) table.failure = path + ": no rows";
  for (yaml_node_t* node : rows) {
    Row row;
    row.name = document.text(node, "name");
    row.walk = document.text(node, "walk");
    const std::string verdict = document.text(node, "verdict");
    row.reached = verdict == "reached";
    row.reachedPath = document.text(node, "reached");
    if (row.reachedPath.empty()) row.reachedPath = row.walk;
    yaml_node_t* says = document.get(node, "says");
    row.says = says != nullptr && says->type == YAML_MAPPING_NODE ? document.text(says, "tool") : Document::text(says);
    for (yaml_node_t* step : document.items(document.get(node, "setup"))) {
      Action action;
      for (const char* kind : {"folder", "link", "file"}) {
        if (document.get(step, kind) != nullptr) {
          action.kind = kind;
          action.path = document.text(step, kind);
        }
      }
      action.owner = document.text(step, "owner");
      action.group = document.text(step, "group");
      action.mode = document.text(step, "mode");
      action.to = document.text(step, "to");
      row.setup.push_back(action);
    }
    const bool whole = !row.name.empty() && !row.walk.empty() && (row.reached || verdict == "refused") &&
                       (row.reached || !row.says.empty());
    if (!whole && table.failure.empty()) table.failure = path + ": row \"" + row.name + "\" is not whole";
    table.rows.push_back(std::move(row));
  }
  return table;
}

const Table& table() {
  static const Table kTable = readTable();
  return kTable;
}

// Every "{root}" in `text` as `root`.
std::string withRoot(std::string text, const std::string& root) {
  const std::string mark = "{root}";
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + root.size())) {
    text.replace(at, mark.size(), root);
  }
  return text;
}

uid_t idOf(const std::string& who) { return who == "other" ? kOther : 0; }

// Lays one setup step out below `root`; false, with the reason in `why`,
// when it cannot.
bool lay(const Action& a, const std::string& root, std::string& why) {
  const std::string path = root + "/" + a.path;
  const uid_t uid = idOf(a.owner);
  const gid_t gid = idOf(a.group.empty() ? a.owner : a.group);
  bool done = false;
  if (a.kind == "folder") {
    // The mode after the owner: a change of owner may clear set-ID bits.
    done = ::mkdir(path.c_str(), 0700) == 0 && ::lchown(path.c_str(), uid, gid) == 0 &&
           ::chmod(path.c_str(), static_cast<mode_t>(std::stoul(a.mode, nullptr, 8))) == 0;
  } else if (a.kind == "link") {
    done = ::symlink(withRoot(a.to, root).c_str(), path.c_str()) == 0 && ::lchown(path.c_str(), uid, gid) == 0;
  } else if (a.kind == "file") {
    testfiles::writeFile(path, "not a folder\n");
    done = ::lchown(path.c_str(), uid, gid) == 0;
  }
  if (!done) why = "cannot lay out " + a.kind + " " + path + ": " + std::strerror(errno);
  return done;
}

bool sameFile(const struct stat& st, const std::string& path) {
  struct stat want {};
  return ::lstat(path.c_str(), &want) == 0 && want.st_dev == st.st_dev && want.st_ino == st.st_ino;
}

TEST(HostileFoldersTable, EveryRowIsReadWhole) {
  EXPECT_EQ(table().failure, "");
  EXPECT_GE(table().rows.size(), 1u);
}

// A failing row is named by its name, not by its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class HostileFolders : public ::testing::TestWithParam<Row> {};

// Where a row reaches a folder, both the descriptor for naming files and
// the one for reading are of that folder; where it is refused, both walks
// give the same message: the tool's, which the row names.
TEST_P(HostileFolders, WalkComesToTheTablesVerdict) {
  SKIP_WHEN(testskips::rootMissing());
  const Row& row = GetParam();
  testfolders::PrivateFolder scratch;
  ASSERT_FALSE(scratch.path().empty()) << scratch.whyNot();
  // The walk names folders by their paths free of links.
  const std::string root = std::filesystem::canonical(scratch.path());
  for (const Action& action : row.setup) {
    std::string why;
    ASSERT_TRUE(lay(action, root, why)) << why;
  }
  const std::string path = root + "/" + row.walk;
  lumeo::Folder walked, opened;
  const lumeo::Error walkError = lumeo::walkToFolder(path, walked);
  const lumeo::Error openError = lumeo::openFolder(path, opened);
  if (row.reached) {
    ASSERT_FALSE(walkError) << walkError.message();
    ASSERT_FALSE(openError) << openError.message();
    EXPECT_TRUE(sameFile(walked.st, root + "/" + row.reachedPath));
    EXPECT_TRUE(sameFile(opened.st, root + "/" + row.reachedPath));
  } else {
    const std::string says = withRoot(row.says, root);
    EXPECT_TRUE(walkError.message().starts_with("open " + path + ": ")) << walkError.message();
    EXPECT_NE(walkError.message().find(says), std::string::npos) << walkError.message() << "\nwants: " << says;
    EXPECT_EQ(openError.message(), walkError.message());
  }
}

// "root's link into an account's folder" as RootsLinkIntoAnAccountsFolder,
// ".." as DotDot: the names GoogleTest takes.
std::string testName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  bool wordStart = true;
  const std::string& text = info.param.name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (text.compare(i, 2, "..") == 0) {
      name += "DotDot";
      ++i;
      wordStart = true;
    } else if (std::isalnum(c) != 0) {
      name += wordStart ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
      wordStart = false;
    } else if (c != '\'') {
      wordStart = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileFolders, ::testing::ValuesIn(table().rows), testName);

}  // namespace
