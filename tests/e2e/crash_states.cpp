/*
 * Works out which file trees a crash could leave behind at each point of a recorded run, using the
 * strace log of that run and a model of what has been synced. snapshot reads the tree before the
 * run; readLog turns the logged calls into Ops, applies them to a Disk one by one and keeps a copy
 * of the disk after each. crashStates then combines the unsynced name, data and attribute changes
 * of one such copy into trees, which materialise can write out as real files. Errors travel as
 * strings, empty for success, and a call that the model cannot follow ends the reading with an
 * error instead of being passed over.
 */
#include "crash_states.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace crashstates {
namespace {

// Reads errno, so it has to be called right after the call that failed, before a close or another
// system call can change it.
std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// Pads to four digits, so 0644 gives "0644" and a mode with set-group-ID such as 02755 gives
// "2755".
std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// "a/b/c" gives "a/b", and a top-level "a" gives the empty string, which stands for the root
// folder throughout the model. The root has no entry of its own in a tree, so callers must treat
// an empty parent as present.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// ---- snapshot and materialise ----

std::string readXattrs(const std::string& path, std::map<std::string, std::string>& out) {
  // Linux limits both the list of names and a single value to 64 KiB, so one buffer of this size
  // takes either without asking for the length first.
  std::string names(65536, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0) return errnoText("list attributes of", path);
  names.resize(static_cast<std::size_t>(size));
  // The list is a run of names, each ended by a NUL byte: "user.a\0user.b\0" gives two passes. An
  // empty list gives none.
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = names.find('\0', start);
    const std::string name = names.substr(start, end - start);
    start = end + 1;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) return errnoText("read attribute " + name + " of", path);
    // Cut to the length reported, since a value may hold NUL bytes of its own.
    value.resize(static_cast<std::size_t>(got));
    out[name] = value;
  }
  return "";
}

// Adds what lies below root/relative to the tree, with paths relative to the root and each folder
// entered before its contents. An empty relative means the root, which itself is not stored. On an
// error the tree keeps what was read so far.
std::string walk(const std::string& root, const std::string& relative, const std::string& skip, Tree& tree) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errnoText("open", folder);
  // The names are collected first so that the folder is closed before the recursion; otherwise
  // each level would hold a descriptor open.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    // The skipped name counts only directly under the root; an entry of the same name deeper down
    // is still read.
    if (relative.empty() && name == skip) continue;
    const std::string path = root + "/" + rel;
    struct stat st;
    // lstat does not follow links, so a symbolic link is seen as one and refused below. The path
    // handling in resolved depends on there being none.
    if (::lstat(path.c_str(), &st) != 0) return errnoText("stat", path);
    Node node;
    // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file
    // type, which the directory flag carries.
    node.meta = {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), {}};
    if (std::string error = readXattrs(path, node.meta.xattrs); !error.empty()) return error;
    if (S_ISDIR(st.st_mode)) {
      node.directory = true;
      tree[rel] = node;
      if (std::string error = walk(root, rel, skip, tree); !error.empty()) return error;
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream file(path, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      // The source stream is tested, not the destination: inserting an empty file's buffer sets
      // the fail bit on text, and an empty file is no error. A file that could not be opened
      // leaves the bit set on file.
      if (!file) return "read " + path + ": failed";
      node.data = text.str();
      tree[rel] = node;
    } else {
      return path + ": neither a folder nor a regular file";
    }
  }
  return "";
}

// ---- the strace log ----

int hexDigit(char c) {
  // Takes lower-case digits only, the form in which strace writes them; anything else gives -1.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "\x2f\x74" as -xx prints every byte.
bool decodeHex(std::string_view text, std::string& out) {
  out.clear();
  // Each byte takes exactly four characters, so "\x2f\x74" is read at 0 and 4 and gives "/t". A
  // remainder shorter than four is refused, and empty text gives an empty result and true.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size() || text[i] != '\\' || text[i + 1] != 'x') return false;
    const int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// Whether the '<' at `i` opens a descriptor's annotation (-yy): it follows
// the descriptor's number or AT_FDCWD ("1<<3" in a flag is no such thing).
bool opensAnnotation(std::string_view s, std::size_t i) {
  // In "1<<3" the first '<' is ruled out by the one after it, and the second because it follows
  // neither a digit nor the final D of AT_FDCWD.
  if (i == 0 || i + 1 >= s.size() || s[i + 1] == '<') return false;
  return std::isdigit(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == 'D';
}

// The index just past the annotation opened at `i`: a path in hexadecimal,
// perhaps followed by a device's own <…>, or a kind and a number
// ("pipe:[14517]", "UNIX-STREAM:[1->2]", "pid:8314"); npos when it does not
// close.
std::size_t skipAnnotation(std::string_view s, std::size_t i) {
  // Relies on opensAnnotation having accepted `i`, which ensures that there is a character after
  // the '<'.
  std::size_t j = i + 1;
  if (s[j] == '\\') {
    while (j < s.size() && s[j] == '\\') j += 4;
    // A device's path is followed by a second pair of brackets, so the inner '>' is passed first
    // and the outer one is still required.
    if (j < s.size() && s[j] == '<') {
      j = s.find('>', j);
      if (j == std::string_view::npos) return j;
      ++j;
    }
    return j < s.size() && s[j] == '>' ? j + 1 : std::string_view::npos;
  }
  // Only a '>' outside square brackets closes the annotation; the arrow in "[1->2]" stands at
  // depth 1 and is passed over.
  for (int depth = 0; j < s.size(); ++j) {
    if (s[j] == '[') ++depth;
    if (s[j] == ']') --depth;
    if (s[j] == '>' && depth == 0) return j + 1;
  }
  return std::string_view::npos;
}

// The path an annotation holds: empty for a pipe, socket or the like, which
// carry no path.
bool annotationPath(std::string_view annotation, std::string& path) {
  path.clear();
  // Starts after the '<' and moves on in steps of four for as long as a backslash follows. Without
  // one, as in "pipe:[14517]", the end stays at 1, the decoded part is empty, and the result is an
  // empty path and true.
  std::size_t end = 1;
  while (end < annotation.size() && annotation[end] == '\\') end += 4;
  if (!decodeHex(annotation.substr(1, end - 1), path)) return false;
  // A descriptor whose file was removed since it was opened.
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return true;
}

// One argument as strace shows it: a quoted string, a descriptor or
// AT_FDCWD with its path in <…>, a plain word, or a structure or array
// that may hold any of those.
struct Arg {
  std::string text;                  // as printed
  std::string word;                  // before any <…>
  std::string path;                  // from <…>, or a quoted string's bytes
  bool quoted = false;               // the whole argument is one string
  bool hasPath = false;              // a descriptor's annotation follows the word
  std::vector<std::string> paths;    // every descriptor's path inside it
  std::vector<std::string> strings;  // every string inside it, in order
};

// Scans one argument for strings and annotations. `3<\x2f\x74>` gives the word "3" and the path
// "/t"; `"\x61"` gives a quoted argument with the path "a"; an array of buffers keeps its whole
// text as the word and lists each buffer in strings.
bool parseArg(std::string_view text, Arg& arg) {
  arg.text = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);  // -xx leaves no quote inside
      if (close == std::string_view::npos) return false;
      std::string bytes;
      if (!decodeHex(text.substr(i + 1, close - i - 1), bytes)) return false;
      arg.strings.push_back(bytes);
      i = close;
    } else if (text[i] == '<' && opensAnnotation(text, i)) {
      const std::size_t end = skipAnnotation(text, i);
      if (end == std::string_view::npos) return false;
      std::string path;
      if (!annotationPath(text.substr(i, end - i), path)) return false;
      if (!path.empty()) arg.paths.push_back(path);
      // Only the first annotation of a plain argument becomes its word and path. Inside an array
      // or a structure the descriptors go to paths alone, as no single one stands for the
      // argument.
      if (arg.word.empty() && !arg.hasPath && !text.starts_with("[") && !text.starts_with("{")) {
        arg.word = std::string(text.substr(0, i));
        // Set even when the path is empty, so a pipe or socket still counts as a descriptor and
        // its word is just the number.
        arg.hasPath = true;
        arg.path = path;
      }
      i = end - 1;
    }
  }
  if (text.starts_with("\"")) {
    // "..." after the string: strace cut it short, and the bytes are not all there.
    if (!text.ends_with("\"") || arg.strings.size() != 1) return false;
    arg.quoted = true;
    arg.path = arg.strings.front();
  } else if (!arg.hasPath) {
    arg.word = std::string(text);
  }
  return true;
}

// One line of the log. readLog acts on the result only when it is known and not negative, so the
// initial -1 reads as a call that did nothing.
struct Call {
  std::string name;
  std::vector<Arg> args;
  long long result = -1;
  bool resultKnown = true;  // false for "= ?": the call does not return
  Arg resultArg;
  bool injected = false;
};

bool parseLine(const std::string& line, Call& call) {
  const auto paren = line.find('(');
  if (paren == std::string::npos) return false;
  call.name = line.substr(0, paren);
  // A name of lower-case letters, digits and underscores is required, so a line with something in
  // front of it, such as a process number and a blank, is refused rather than read as some other
  // call.
  if (call.name.empty() || !std::all_of(call.name.begin(), call.name.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
      })) {
    return false;
  }
  const std::string_view text(line);
  int depth = 0;
  std::size_t start = paren + 1, i = paren + 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Strings and annotations are stepped over whole, so that a comma or bracket in them neither
    // splits an argument nor changes the depth. With -xx a string's bytes are all escapes, so the
    // next quote is its end.
    if (c == '"') {
      i = text.find('"', i + 1);
      if (i == std::string_view::npos) return false;
      continue;
    }
    if (c == '<' && opensAnnotation(text, i)) {
      i = skipAnnotation(text, i);
      if (i == std::string_view::npos) return false;
      // The loop adds one again, which lands on the character right after the annotation.
      --i;
      continue;
    }
    // A comma splits only at depth 0, so "{a=1, b=2}" stays one argument. The closing parenthesis
    // at depth 0 ends the list and leaves `i` on it.
    if (depth == 0 && (c == ',' || c == ')')) {
      std::string_view arg = text.substr(start, i - start);
      while (arg.starts_with(" ")) arg.remove_prefix(1);
      // An empty piece is not an argument: "getpid()" has none.
      if (!arg.empty()) {
        call.args.emplace_back();
        if (!parseArg(arg, call.args.back())) return false;
      }
      start = i + 1;
      if (c == ')') break;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
  }
  if (i >= text.size()) return false;
  // Searched from the closing parenthesis onwards, so an equals sign within the arguments cannot
  // be taken for the one before the result.
  const auto equals = line.find("= ", i);
  if (equals == std::string::npos) return false;
  const std::string rest = line.substr(equals + 2);
  call.injected = rest.ends_with(" (INJECTED)");
  const std::string value = rest.substr(0, rest.find(' '));
  if (value == "?") {
    call.resultKnown = false;
    return true;
  }
  if (!parseArg(value, call.resultArg)) return false;
  try {
    // Base 0 reads decimal numbers as well as the 0x form that mmap returns. For a descriptor the
    // word is the number before its annotation.
    call.result = std::stoll(call.resultArg.word, nullptr, 0);
  } catch (...) {
    return false;
  }
  return true;
}

// `name` taken in `folder` (an absolute name stands alone; an empty one,
// AT_EMPTY_PATH's, is the folder itself), with "." and ".." resolved: the
// sandbox holds no symbolic link that could make that wrong.
std::string resolved(const std::string& folder, const std::string& name) {
  std::string path = name.starts_with("/") ? name : name.empty() ? folder : folder + "/" + name;
  // Normalising turns "/r/a/../b" into "/r/b" but leaves a trailing slash in place, which the loop
  // below removes so that one folder has one spelling. A lone "/" is kept.
  path = std::filesystem::path(path).lexically_normal().string();
  while (path.size() > 1 && path.ends_with("/")) path.pop_back();
  return path;
}

// The calls that change no file, whatever they are given. Every other call
// is either modelled below or refused when it names something under the
// root; a call that names nothing there (memory, signals, processes,
// pipes) is of no concern.
const std::set<std::string, std::less<>> kReading = {
    "access",     "close",     "close_range", "execve",     "faccessat", "faccessat2", "fadvise64",  "fgetxattr",
    "flistxattr", "flock",     "fstat",       "fstatfs",    "getcwd",    "getdents",   "getdents64", "getrandom",
    "getxattr",   "lgetxattr", "listxattr",   "llistxattr", "lstat",     "newfstatat", "poll",       "ppoll",
    "pread64",    "preadv",    "preadv2",     "pselect6",   "read",      "readlink",   "readlinkat", "readv",
    "select",     "stat",      "statfs",      "statx"};

}  // namespace

// The error is assigned on success too, as an empty string. The tree may be partial when it is not
// empty, so it must be checked before the tree is used. `skip` names one top-level entry to leave
// out.
Tree snapshot(const std::string& root, const std::string& skip, std::string& error) {
  Tree tree;
  error = walk(root, "", skip, tree);
  return tree;
}

// Replaces whatever is at `root` with the tree. Stops at the first failure and leaves what was
// written until then, so after an error the folder holds no complete state.
std::string materialise(const Tree& tree, const std::string& root) {
  std::error_code ignored;
  // A failed removal is not reported here: if the folder is still there, the mkdir below fails and
  // reports that.
  std::filesystem::remove_all(root, ignored);
  if (::mkdir(root.c_str(), 0755) != 0) return errnoText("mkdir", root);
  // A folder has to come before its contents, since mkdir and open need the parent; path order
  // gives this, as "a" sorts before "a/b".
  for (const auto& [rel, node] : tree) {
    const std::string path = root + "/" + rel;
    int fd;
    if (node.directory) {
      if (::mkdir(path.c_str(), 0700) != 0) return errnoText("mkdir", path);
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      // O_EXCL makes a name that is already there an error, so no old content can pass for the
      // tree's.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return errnoText("open", path);
    // Errors are gathered instead of returned from within the steps, so that the descriptor is
    // closed on each way out.
    std::string error;
    if (!node.directory && ::write(fd, node.data.data(), node.data.size()) != static_cast<ssize_t>(node.data.size())) {
      error = errnoText("write", path);
    } else if (::fchown(fd, node.meta.uid, node.meta.gid) != 0) {
      error = errnoText("chown", path);
    } else {
      for (const auto& [name, value] : node.meta.xattrs) {
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
          error = errnoText("set attribute " + name + " of", path);
          break;
        }
      }
      // The mode comes last because a change of owner may clear the set-user-ID and set-group-ID
      // bits. fchmod also ignores the umask, which the modes given at creation do not.
      if (error.empty() && ::fchmod(fd, node.meta.mode) != 0) error = errnoText("chmod", path);
    }
    ::close(fd);
    if (!error.empty()) return error;
  }
  return "";
}

std::string describe(const Node& node) {
  std::string text = node.directory ? "folder " : "file ";
  text += octal(node.meta.mode) + " " + std::to_string(node.meta.uid) + ":" + std::to_string(node.meta.gid);
  if (!node.directory) text += ", " + std::to_string(node.data.size()) + " bytes";
  for (const auto& [name, value] : node.meta.xattrs) text += ", " + name;
  return text;
}

// A text that is equal for equal trees, by which crashStates drops duplicates. describe gives
// kind, mode, owner, size and attribute names but no contents, so the data and the attribute
// values are added.
std::string keyOf(const Tree& tree) {
  std::string key;
  for (const auto& [path, node] : tree) {
    key += path + '\0' + describe(node) + '\0' + node.data + '\0';
    for (const auto& [name, value] : node.meta.xattrs) key += name + '\0' + value + '\0';
  }
  return key;
}

// The wording used in error messages and in the account of how a crash state came about. For
// Truncate the offset is the new length.
std::string Op::text() const {
  switch (kind) {
    case Create: return "create " + path + " " + octal(mode);
    case Mkdir: return "mkdir " + path + " " + octal(mode);
    case Unlink: return "unlink " + path;
    case Rename: return "rename " + path + " " + to;
    case Write: return "write " + path + " " + std::to_string(data.size()) + " bytes at " + std::to_string(offset);
    case Truncate: return "truncate " + path + " " + std::to_string(offset);
    case Chown: return "chown " + path + " " + std::to_string(uid) + ":" + std::to_string(gid);
    case Chmod: return "chmod " + path + " " + octal(mode);
    case SetXattr: return "set attribute " + name + " of " + path;
    case RemoveXattr: return "remove attribute " + name + " of " + path;
    case Fsync: return "fsync " + (path.empty() ? std::string(".") : path);
    case Fdatasync: return "fdatasync " + path;
  }
  return "?";
}

// ---- the disk ----

Disk::Disk(const Tree& initial, uid_t uid, gid_t gid, mode_t umask) : uid_(uid), gid_(gid), umask_(umask) {
  // The starting tree counts as fully synced: current and synced data are equal and there is one
  // version of the attributes. The same numbers go into both name tables; names_ then follows the
  // run, while initialNames_ stays as the base from which crashStates replays.
  for (const auto& [path, node] : initial) {
    Inode inode;
    inode.directory = node.directory;
    inode.data = inode.syncedData = node.data;
    inode.metas = {node.meta};
    inodes_.push_back(inode);
    initialNames_[path] = names_[path] = static_cast<int>(inodes_.size() - 1);
  }
}

// Gives the object's index in inodes_, or -1 when the name is not there. The root folder also
// gives -1, as it has no entry.
int Disk::lookup(const std::string& path) const {
  const auto found = names_.find(path);
  return found == names_.end() ? -1 : found->second;
}

// Makes the object but no name for it; apply adds that. Objects are only ever appended, so an
// index stays valid after an unlink and in every later copy of the disk.
int Disk::newInode(bool directory, const std::string& path, mode_t mode) {
  Inode inode;
  inode.directory = directory;
  // The umask takes bits away as the kernel does: 0666 with a umask of 022 gives 0644.
  Meta meta{uid_, gid_, static_cast<mode_t>(mode & ~umask_ & 07777), {}};
  // A folder with set-group-ID gives what is made in it its own group.
  if (const int parent = lookup(parentOf(path)); parent >= 0 && (inodes_[parent].metas.back().mode & S_ISGID)) {
    meta.gid = inodes_[parent].metas.back().gid;
  }
  inode.metas = {meta};
  inodes_.push_back(inode);
  return static_cast<int>(inodes_.size() - 1);
}

void Disk::dirtyData(Inode& inode, std::size_t from, std::size_t to) {
  // Covers the half-open range from `from` to `to`. With blocks of B bytes, a write from B - 1 to
  // B + 1 marks blocks 0 and 1, and one that ends exactly at B leaves block 1 alone.
  for (std::size_t block = from / kBlockSize; block * kBlockSize < to; ++block) {
    if (std::find(inode.dirtyBlocks.begin(), inode.dirtyBlocks.end(), block) == inode.dirtyBlocks.end()) {
      inode.dirtyBlocks.push_back(block);
    }
  }
  // Kept in file order, since dataVariants takes leading runs of this list when it is long.
  std::sort(inode.dirtyBlocks.begin(), inode.dirtyBlocks.end());
}

// Carries out one change on the live view and notes what is not yet durable. The first switch
// deals with names, the second with an object found by its index. The Op is taken by reference
// because naming operations fill in its inode, which the caller keeps. Returns an empty string, or
// why the change does not fit the model.
std::string Disk::apply(Op& op) {
  auto nameChange = [this, &op](Op::Kind kind, const std::string& from, const std::string& to, int inode) {
    // The folders that must be synced before the change is certain. A rename inside one folder
    // lists it once; a rename between two lists both, and the change stays open until each has had
    // its fsync.
    std::vector<std::string> folders;
    for (const std::string* name : {&from, &to}) {
      if (name->empty()) continue;
      const std::string folder = parentOf(*name);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    changes_.push_back({kind, from, to, inode, folders, op.text()});
  };
  switch (op.kind) {
    case Op::Create:
    case Op::Mkdir: {
      if (!parentOf(op.path).empty() && lookup(parentOf(op.path)) < 0) return "no folder for " + op.path;
      op.inode = newInode(op.kind == Op::Mkdir, op.path, op.mode);
      names_[op.path] = op.inode;
      // A new folder is recorded as a Create as well, because replaying the name is the same for
      // both; the object itself knows that it is a folder.
      nameChange(Op::Create, "", op.path, op.inode);
      return "";
    }
    case Op::Unlink: {
      op.inode = lookup(op.path);
      if (op.inode < 0) return "nothing to unlink at " + op.path;
      // Only the name goes. The object stays in inodes_, because a descriptor may still write to
      // it and a crash may bring the name back.
      names_.erase(op.path);
      nameChange(Op::Unlink, op.path, "", op.inode);
      return "";
    }
    case Op::Rename: {
      op.inode = lookup(op.path);
      if (op.inode < 0) return "nothing to rename at " + op.path;
      // The paths of everything inside would have to change too, and the name table holds full
      // paths.
      if (inodes_[op.inode].directory) return "a folder's rename is not modelled: " + op.path;
      names_.erase(op.path);
      // A file already at the target loses its name here, while its object remains for the crash
      // states in which the rename was lost.
      names_[op.to] = op.inode;
      nameChange(Op::Rename, op.path, op.to, op.inode);
      return "";
    }
    case Op::Fsync:
      if (!op.path.empty()) break;
      // The root folder itself, which the tree does not hold.
      for (auto& change : changes_) std::erase(change.unsyncedFolders, op.path);
      return "";
    default: break;
  }
  if (op.inode < 0 || op.inode >= static_cast<int>(inodes_.size())) return "no object for " + op.text();
  Inode& inode = inodes_[op.inode];
  // A copy of the newest attributes. The cases that break change it and it is added as a further
  // version after the switch; the others return first.
  Meta meta = inode.metas.back();
  switch (op.kind) {
    case Op::Write: {
      const std::size_t end = op.offset + op.data.size();
      // A write beyond the end fills the gap with zero bytes: "abc" with "xy" written at 5 becomes
      // "abc", two zeros, "xy". The size after each write is noted, as a crash may keep any size
      // since the last sync.
      if (inode.data.size() < end) inode.data.resize(end, '\0');
      inode.data.replace(op.offset, op.data.size(), op.data);
      dirtyData(inode, op.offset, end);
      inode.sizes.push_back(inode.data.size());
      return "";
    }
    case Op::Truncate: {
      const std::size_t old = inode.data.size();
      inode.data.resize(op.offset, '\0');
      // What lies between the old and the new length has changed, whichever is larger. Cutting 100
      // bytes to 0 marks the blocks from 0 up to 100.
      dirtyData(inode, std::min<std::size_t>(old, op.offset), std::max<std::size_t>(old, op.offset));
      inode.sizes.push_back(inode.data.size());
      return "";
    }
    case Op::Chown:
      // As with chown itself, -1 leaves the owner or the group unchanged.
      if (op.uid != static_cast<uid_t>(-1)) meta.uid = op.uid;
      if (op.gid != static_cast<gid_t>(-1)) meta.gid = op.gid;
      break;
    case Op::Chmod: meta.mode = op.mode & 07777; break;
    case Op::SetXattr: meta.xattrs[op.name] = op.data; break;
    case Op::RemoveXattr: meta.xattrs.erase(op.name); break;
    case Op::Fsync:
    case Op::Fdatasync:
      if (inode.directory) {
        // Syncing a folder makes the changes of names in it certain. fdatasync is not credited
        // with that, so those changes stay open.
        if (op.kind == Op::Fsync) {
          for (auto& change : changes_) std::erase(change.unsyncedFolders, op.path);
        }
      } else {
        // Both kinds of sync settle the file's data and size, but only fsync settles the
        // attributes. Neither settles the file's name: that needs an fsync of its folder.
        inode.syncedData = inode.data;
        inode.sizes.clear();
        inode.dirtyBlocks.clear();
        if (op.kind == Op::Fsync) {
          inode.metas = {inode.metas.back()};
          inode.metaChanges.clear();
        }
      }
      return "";
    default: return "not modelled: " + op.text();
  }
  // Keeps metas one longer than metaChanges: version i is what change i - 1 led to, and version 0
  // is the synced one. metaVariants relies on this for its descriptions.
  inode.metas.push_back(meta);
  inode.metaChanges.push_back(op.text());
  return "";
}

// The tree as the running program sees it, with synced and unsynced changes alike.
Tree Disk::current() const {
  Tree tree;
  for (const auto& [path, id] : names_)
    tree[path] = {inodes_[id].directory, inodes_[id].data, inodes_[id].metas.back()};
  return tree;
}

// The contents a file may have after a crash, each with a note on how it came about. Any size
// since the last sync is combined with any choice of unsynced blocks. For an empty synced file to
// which "hi" was written, the sizes are 0 and 2 and block 0 is dirty, which gives three contents:
// empty, two zero bytes, and "hi".
std::vector<std::pair<std::string, std::string>> Disk::dataVariants(const Inode& inode) const {
  if (inode.directory || (inode.sizes.empty() && inode.dirtyBlocks.empty())) return {{inode.data, ""}};
  std::vector<std::size_t> sizes = {inode.syncedData.size()};
  sizes.insert(sizes.end(), inode.sizes.begin(), inode.sizes.end());
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  const std::size_t blocks = inode.dirtyBlocks.size();
  std::vector<std::vector<std::size_t>> subsets;
  // Up to 8 blocks give every subset, at most 256. Beyond that only leading runs are taken, so 10
  // dirty blocks give 11 choices instead of 1024.
  if (blocks <= 8) {
    for (unsigned mask = 0; mask < (1u << blocks); ++mask) {
      std::vector<std::size_t> kept;
      for (std::size_t b = 0; b < blocks; ++b) {
        if (mask & (1u << b)) kept.push_back(inode.dirtyBlocks[b]);
      }
      subsets.push_back(kept);
    }
  } else {
    for (std::size_t n = 0; n <= blocks; ++n) {
      subsets.emplace_back(inode.dirtyBlocks.begin(), inode.dirtyBlocks.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  std::vector<std::pair<std::string, std::string>> variants;
  std::set<std::string> seen;
  for (const std::size_t size : sizes) {
    for (const auto& kept : subsets) {
      // Starts from the synced bytes, cut or filled with zeros to the chosen size, and lays the
      // kept blocks over them. A block that was not kept therefore shows its old bytes, or zeros
      // where the file had none.
      std::string data = inode.syncedData;
      data.resize(size, '\0');
      for (const std::size_t block : kept) {
        for (std::size_t at = block * kBlockSize; at < std::min(size, (block + 1) * kBlockSize); ++at) {
          data[at] = at < inode.data.size() ? inode.data[at] : '\0';
        }
      }
      // Different choices can give the same bytes, for instance at size 0, where no block has any
      // effect. The first one is kept.
      if (!seen.insert(data).second) continue;
      std::string how;
      if (data == inode.data) {
        how = "unsynced data kept";
      } else if (data == inode.syncedData) {
        how = "unsynced data lost";
      } else {
        how = "size " + std::to_string(size) + ", new blocks {";
        for (std::size_t i = 0; i < kept.size(); ++i) how += (i ? "," : "") + std::to_string(kept[i]);
        how += "}";
      }
      variants.emplace_back(data, how);
    }
  }
  return variants;
}

// Attribute changes are taken to reach the disk in order: each variant is the state after the
// first i changes, never a later change without an earlier one. A chmod followed by a chown gives
// up to three, and equal ones are merged under the first description.
std::vector<std::pair<Meta, std::string>> Disk::metaVariants(const Inode& inode) const {
  std::vector<std::pair<Meta, std::string>> variants;
  for (std::size_t i = 0; i < inode.metas.size(); ++i) {
    const bool seen = std::any_of(variants.begin(), variants.end(), [&](auto& v) { return v.first == inode.metas[i]; });
    if (seen) continue;
    if (inode.metas.size() == 1) {
      variants.emplace_back(inode.metas[i], "");
    } else {
      variants.emplace_back(inode.metas[i],
                            i == 0 ? "attributes as synced" : "attributes after " + inode.metaChanges[i - 1]);
    }
  }
  return variants;
}

// Lists the distinct trees a crash at this moment may leave. Each choice of unsynced name changes
// gives a set of names, and each set is multiplied by the data and attribute variants of its
// files. When there are too many, sets the error and returns no states; on success the error is
// left as it was.
std::vector<CrashState> Disk::crashStates(std::string& error) const {
  std::vector<std::size_t> open;  // the name changes that may or may not have happened
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    if (!changes_[i].unsyncedFolders.empty()) open.push_back(i);
  }
  // 16 open changes already mean 65536 choices, each replayed in full. Staying below the width of
  // unsigned also keeps the shift below defined.
  if (open.size() > 16) {
    error = std::to_string(open.size()) + " unsynced name changes: too many states to list";
    return {};
  }
  std::vector<CrashState> states;
  std::set<std::string> seen;
  for (unsigned mask = 0; mask < (1u << open.size()); ++mask) {
    std::map<std::string, int> names = initialNames_;
    std::string how;
    // `n` counts only the open changes, so bit n of the mask belongs to the n-th of them. Changes
    // whose folders are synced are applied in every choice.
    for (std::size_t i = 0, n = 0; i < changes_.size(); ++i) {
      const NameChange& change = changes_[i];
      if (!change.unsyncedFolders.empty()) {
        const bool kept = mask & (1u << n++);
        how += (kept ? "kept: " : "lost: ") + change.text + "; ";
        if (!kept) continue;
      }
      if (change.kind == Op::Unlink || change.kind == Op::Rename) {
        const auto found = names.find(change.from);
        // With an earlier change lost, the name may stand for another file in this replay or be
        // absent; only the object that the change was about is removed.
        if (found != names.end() && found->second == change.inode) names.erase(found);
      }
      if (change.kind == Op::Create || change.kind == Op::Rename) {
        // The target is set even if the source name is absent, so a lost create followed by a kept
        // rename still leaves the file under its new name. Removal and addition belong to one
        // change, so a rename is never half done here.
        if (names.contains(parentOf(change.to)) || parentOf(change.to).empty()) names[change.to] = change.inode;
      }
    }
    // A name whose folder is gone is gone with it.
    for (auto it = names.begin(); it != names.end();) {
      // One pass is enough because the map is sorted: a folder comes before its contents, so when
      // it has been erased its children find no parent either.
      const std::string parent = parentOf(it->first);
      it = (!parent.empty() && !names.contains(parent)) ? names.erase(it) : std::next(it);
    }

    // Every combination of what each visible file keeps of its data and
    // attributes.
    std::vector<CrashState> partial = {{{}, how}};
    // Multiplies the states by the variants of one file after another. A file with three contents
    // and two sets of attributes turns each state into six.
    for (const auto& [path, id] : names) {
      const Inode& inode = inodes_[id];
      const auto data = dataVariants(inode);
      const auto metas = metaVariants(inode);
      std::vector<CrashState> next;
      for (const auto& state : partial) {
        for (const auto& [bytes, dataHow] : data) {
          for (const auto& [meta, metaHow] : metas) {
            CrashState grown = state;
            grown.tree[path] = {inode.directory, bytes, meta};
            // The account names only departures from what the program last saw, so a state in
            // which everything was kept carries no remarks about files.
            if (!dataHow.empty() && dataHow != "unsynced data kept") grown.how += path + ": " + dataHow + "; ";
            if (!metaHow.empty() && meta != inode.metas.back()) grown.how += path + ": " + metaHow + "; ";
            next.push_back(std::move(grown));
          }
        }
      }
      partial = std::move(next);
      // Tested after each file, since the number can multiply with each one.
      if (partial.size() > 100000) {
        error = "more than 100000 states at one crash point";
        return {};
      }
    }
    for (auto& state : partial) {
      // Different choices can end in the same tree; the account of the first one found is kept.
      if (seen.insert(keyOf(state.tree)).second) states.push_back(std::move(state));
    }
  }
  return states;
}

// ---- reading the log ----

std::vector<std::string> recordingOptions(const std::string& log) {
  // Every call, not a list of those thought to change files: one the model
  // does not know must be seen to be refused.
  return {"-o", log, "-yy", "-xx", "-s", "16777216", "-qq", "-e", "signal=none"};
}

Recording readLog(const std::string& log, const std::string& root, const std::string& volatileDir, const Tree& initial,
                  std::string cwd) {
  // The disk takes user, group and umask from this process, so the recorded program must have run
  // with the same ones for new files to match.
  Recording recording;
  Disk disk(initial, ::geteuid(), ::getegid(), [] {
    // The umask can be read only by setting it, so it is cleared for a moment and put back. It
    // belongs to the whole process, so no other thread should create files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
  // The disk before the first change. One more is added per Op, so disks[n] is the state after n
  // Ops and there is one more disk than there are Ops.
  recording.disks.push_back(disk);
  if (cwd.empty()) cwd = std::filesystem::current_path().string();
  std::map<long long, int> descriptors;          // open descriptors on modelled files
  std::map<long long, std::uint64_t> positions;  // their file offsets

  const std::string prefix = root + "/";
  const std::string volatilePath = prefix + volatileDir;
  // The slash is part of the test, so a volatile folder "run" does not also take in "runner".
  auto isVolatile = [&](const std::string& path) {
    return path == volatilePath || path.starts_with(volatilePath + "/");
  };
  // Includes the root folder, while modelled below leaves it out, because the tree has no entry
  // for it and changes to it need handling of their own.
  auto under = [&](const std::string& path) { return (path == root || path.starts_with(prefix)) && !isVolatile(path); };
  auto modelled = [&](const std::string& path) { return path.starts_with(prefix) && !isVolatile(path); };
  // Paths under /dev and /proc, and names that are not absolute, do not count as outside, so
  // changes to them are passed over instead of refused.
  auto outside = [&](const std::string& path) {
    return !path.starts_with(prefix) && path != root && path.starts_with("/") && !path.starts_with("/dev/") &&
           !path.starts_with("/proc/");
  };
  auto rel = [&](const std::string& path) { return path == root ? std::string() : path.substr(prefix.size()); };

  std::ifstream in(log, std::ios::binary);
  if (!in) {
    recording.error = "cannot read " + log;
    return recording;
  }
  std::string line;
  try {
    while (std::getline(in, line)) {
      // Lines of strace about the end of the process or about signals, which are not calls.
      if (line.starts_with("+++") || line.starts_with("---")) continue;
      Call call;
      if (!parseLine(line, call)) {
        recording.error = "cannot read this line of " + log + ": " + line.substr(0, 200);
        return recording;
      }
      // Returns what was recorded up to this call together with the reason, so callers must check
      // the error before they trust the list to be complete.
      auto fail = [&](const std::string& why) {
        recording.error = call.name + ": " + why;
        return recording;
      };
      const std::string& name = call.name;
      if (name == "exit_group" || name == "exit") {
        // Counts the Ops before the exit, which is also the index in disks of the final state.
        recording.exitAt = recording.ops.size();
        continue;
      }
      // strace answered this call itself and the kernel did not carry it out, so it is listed by
      // name and target but has no effect on the disk. This comes before the test of the result,
      // which may pretend success.
      if (call.injected) {
        std::string target;
        // The objects, not the bytes a write would have written.
        for (const auto& arg : call.args) {
          if (arg.hasPath || (arg.quoted && name.find("write") == std::string::npos)) {
            target += " " + (arg.path.starts_with(prefix) ? rel(arg.path) : arg.path);
          }
        }
        recording.skipped.push_back(name + target);
        continue;
      }
      // A call that failed or did not return is taken to have changed nothing.
      if (!call.resultKnown || call.result < 0) continue;

      // The path a name argument stands for: taken in the folder of the
      // descriptor argument `dirArg` (AT_FDCWD's is the working directory,
      // as strace shows it), or in the working directory when there is none.
      auto pathAt = [&](std::size_t dirArg, std::size_t nameArg) {
        const std::string& name = call.args.at(nameArg).path;
        if (dirArg == std::string::npos || name.starts_with("/")) return resolved(cwd, name);
        // The exception is caught at the end of this function and becomes the recording's error,
        // like a number that does not parse or an argument that is not there.
        if (!call.args.at(dirArg).hasPath) throw std::invalid_argument("a folder's descriptor without its path");
        return resolved(call.args.at(dirArg).path, name);
      };
      auto number = [&](std::size_t arg) { return std::stoll(call.args.at(arg).word, nullptr, 0); };

      std::vector<Op> ops;
      if (kReading.contains(name)) {
        if (name == "close") {
          // The number can be given to another file next, which must not inherit this object or
          // its offset.
          descriptors.erase(number(0));
          positions.erase(number(0));
        }
        continue;
      }
      if (name.starts_with("io_uring_") || name == "io_submit") {
        // The work goes through a ring or a context, not through calls the
        // log shows: what it reaches cannot be told.
        return fail("not modelled: its operations are not in the log");
      }
      if (name == "lseek") {
        // Changes nothing, but says where the next write goes.
        positions[number(0)] = static_cast<std::uint64_t>(call.result);
        continue;
      }
      if (name == "dup" || name == "dup2" || name == "dup3" ||
          (name == "fcntl" && call.args.at(1).word.starts_with("F_DUPFD"))) {
        if (descriptors.contains(number(0))) {
          // The new number stands for the same object, so writes through it reach the same file
          // even after a rename. Descriptors on files that are not modelled are not tracked.
          descriptors[call.result] = descriptors.at(number(0));
          positions[call.result] = positions[number(0)];
        }
        continue;
      }
      if (name == "fcntl") {
        // Appending would put writes where the model does not.
        const bool appends =
            call.args.at(1).word == "F_SETFL" && call.args.at(2).word.find("O_APPEND") != std::string::npos;
        if (appends && under(call.args.at(0).path))
          return fail("appending is not modelled: " + rel(call.args.at(0).path));
        continue;
      }
      if (name == "chdir" || name == "fchdir") {
        // Later relative names are resolved against this. fchdir carries the path in the
        // descriptor's annotation.
        cwd = name == "chdir" ? pathAt(std::string::npos, 0) : call.args.at(0).path;
        continue;
      }
      if (name == "mmap") {
        // A shared mapping writes the file behind every call's back.
        const Arg& fd = call.args.at(4);
        if (under(fd.path) && call.args.at(3).word.find("MAP_SHARED") != std::string::npos) {
          return fail("a shared mapping is not modelled: " + rel(fd.path));
        }
        continue;
      }

      if (name == "open" || name == "openat" || name == "openat2" || name == "creat") {
        const std::size_t pathArg = name == "open" || name == "creat" ? 0 : 1;
        std::string flags, mode;
        if (name == "creat") {
          flags = "O_WRONLY|O_CREAT|O_TRUNC";
          mode = call.args.at(1).word;
        } else if (name == "openat2") {
          // {flags=O_RDWR|O_CREAT, mode=0600, resolve=0}
          const std::string& how = call.args.at(2).text;
          // Takes the text from after "key=" to the next comma or closing brace. For the structure
          // shown above, flags gives "O_RDWR|O_CREAT" and mode gives "0600"; a key that is not
          // there gives an empty string.
          auto field = [&how](const std::string& key) {
            const auto at = how.find(key + "=");
            return at == std::string::npos
                       ? std::string()
                       : how.substr(at + key.size() + 1, how.find_first_of(",}", at) - at - key.size() - 1);
          };
          flags = field("flags");
          mode = field("mode");
        } else {
          flags = call.args.at(pathArg + 1).word;
          if (call.args.size() > pathArg + 2) mode = call.args.at(pathArg + 2).word;
        }
        // The path comes from the returned descriptor, as the kernel knows it, so the name
        // argument needs no resolving here.
        const std::string opened = call.resultArg.path;
        if (!modelled(opened)) {
          if ((outside(opened) || opened == root) &&
              (flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos ||
               flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos)) {
            return fail("opens a file outside the root to write: " + opened);
          }
          continue;
        }
        // O_CREAT on a file that is already there creates nothing, so the model's own names decide
        // whether this is a new file.
        if (flags.find("O_CREAT") != std::string::npos && disk.lookup(rel(opened)) < 0) {
          Op op{.kind = Op::Create, .path = rel(opened)};
          op.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
          ops.push_back(op);
        }
        if (flags.find("O_TRUNC") != std::string::npos) ops.push_back({.kind = Op::Truncate, .path = rel(opened)});
        if (flags.find("O_APPEND") != std::string::npos) return fail("appending is not modelled: " + rel(opened));
        if (flags.find("O_TMPFILE") != std::string::npos)
          return fail("a file without a name is not modelled: " + rel(opened));
      } else if (name == "mkdir" || name == "mkdirat") {
        const std::string path = name == "mkdir" ? pathAt(std::string::npos, 0) : pathAt(0, 1);
        if (!modelled(path)) {
          if (outside(path)) return fail("makes a folder outside the root: " + path);
          continue;
        }
        Op op{.kind = Op::Mkdir, .path = rel(path)};
        // The mode is the last argument of both calls: the second for mkdir, the third for
        // mkdirat. strace prints it in octal.
        op.mode = static_cast<mode_t>(std::stoul(call.args.at(name == "mkdir" ? 1 : 2).word, nullptr, 8));
        ops.push_back(op);
      } else if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
        const std::string path = name == "unlinkat" ? pathAt(0, 1) : pathAt(std::string::npos, 0);
        if (!modelled(path)) {
          if (outside(path) || path == root) return fail("removes a file outside the root: " + path);
          continue;
        }
        // rmdir comes here as well: since the call succeeded the folder was empty, and removing
        // its one name is all there is to do.
        ops.push_back({.kind = Op::Unlink, .path = rel(path)});
      } else if (name == "rename" || name == "renameat" || name == "renameat2") {
        const bool at = name != "rename";
        const std::string from = at ? pathAt(0, 1) : pathAt(std::string::npos, 0);
        const std::string to = at ? pathAt(2, 3) : pathAt(std::string::npos, 1);
        if (name == "renameat2" && call.args.at(4).word.find("RENAME_EXCHANGE") != std::string::npos) {
          return fail("an exchange of names is not modelled");
        }
        if (!modelled(from) && !modelled(to)) {
          if (outside(from) || outside(to)) return fail("renames outside the root: " + from + " " + to);
          continue;
        }
        // A file that comes in from elsewhere has contents the model never saw, and one that
        // leaves would vanish from it.
        if (!modelled(from) || !modelled(to)) return fail("renames across the root's edge: " + from + " " + to);
        ops.push_back({.kind = Op::Rename, .path = rel(from), .to = rel(to)});
      } else if (name == "write" || name == "writev" || name == "pwrite64" || name == "pwritev" || name == "fsync" ||
                 name == "fdatasync" || name == "fchown" || name == "fchmod" || name == "fsetxattr" ||
                 name == "fremovexattr" || name == "ftruncate") {
        const Arg& fd = call.args.at(0);
        const bool writes = name.find("write") != std::string::npos;
        std::string data;
        if (writes) {
          // A vector's buffers in order, as far as the call got.
          for (const auto& bytes : call.args.at(1).strings) data += bytes;
          // A short write counts only for what it wrote: 10 bytes offered with a result of 4 leave
          // the first 4.
          data.resize(std::min<std::size_t>(data.size(), static_cast<std::size_t>(call.result)));
        }
        if (writes && fd.word == "1" && !under(fd.path)) {
          // What the caller reads on standard output, and when.
          recording.output.push_back({recording.ops.size(), data});
          continue;
        }
        if (fd.path == root && (name == "fsync" || name == "fdatasync")) {
          // The root folder itself: only its names, which a folder's
          // fdatasync does not keep.
          if (name == "fsync") ops.push_back({.kind = Op::Fsync});
        } else if (!modelled(fd.path)) {
          if (fd.path == root) return fail("changes the root folder itself, which is not modelled");
          if (outside(fd.path) && name != "fsync" && name != "fdatasync") return fail("changes " + fd.path);
          continue;
        } else {
          Op op{.path = rel(fd.path)};
          const long long descriptor = number(0);
          // The object bound at the open comes first, because the path may since have been given
          // to another file or have no name left. The lookup by path serves descriptors that were
          // not seen being opened.
          op.inode = descriptors.contains(descriptor) ? descriptors.at(descriptor) : disk.lookup(op.path);
          if (writes) {
            op.kind = Op::Write;
            op.data = data;
            if (name.starts_with("pwrite")) {
              // The offset is an argument here, and the descriptor's own position does not move.
              op.offset = std::stoull(call.args.at(3).word);
            } else {
              // A write through a descriptor goes on where the last one ended.
              op.offset = positions[descriptor];
              positions[descriptor] += op.data.size();
            }
          } else if (name == "fsync" || name == "fdatasync") {
            op.kind = name == "fsync" ? Op::Fsync : Op::Fdatasync;
          } else if (name == "fchown") {
            op.kind = Op::Chown;
            // An unchanged owner is logged as -1, which becomes the largest uid_t, the value that
            // apply leaves alone.
            op.uid = static_cast<uid_t>(std::stol(call.args.at(1).word));
            op.gid = static_cast<gid_t>(std::stol(call.args.at(2).word));
          } else if (name == "fchmod") {
            op.kind = Op::Chmod;
            op.mode = static_cast<mode_t>(std::stoul(call.args.at(1).word, nullptr, 8));
          } else if (name == "fsetxattr") {
            op.kind = Op::SetXattr;
            op.name = call.args.at(1).path;
            op.data = call.args.at(2).path;
          } else if (name == "fremovexattr") {
            op.kind = Op::RemoveXattr;
            op.name = call.args.at(1).path;
          } else {
            op.kind = Op::Truncate;
            op.offset = std::stoull(call.args.at(1).word);
          }
          ops.push_back(op);
        }
      } else if (name == "chmod" || name == "fchmodat" || name == "fchmodat2" || name == "chown" || name == "lchown" ||
                 name == "fchownat" || name == "setxattr" || name == "lsetxattr" || name == "removexattr" ||
                 name == "lremovexattr" || name == "truncate") {
        // The same changes by name: taken in a folder's descriptor, the
        // working directory or from the top.
        const bool at = name == "fchmodat" || name == "fchmodat2" || name == "fchownat";
        const std::string path = at ? pathAt(0, 1) : pathAt(std::string::npos, 0);
        const std::size_t first = at ? 2 : 1;  // the first argument after the name
        if (!modelled(path)) {
          if (path == root) return fail("changes the root folder itself, which is not modelled");
          if (outside(path)) return fail("changes " + path);
          continue;
        }
        Op op{.path = rel(path)};
        if (name.find("chmod") != std::string::npos) {
          op.kind = Op::Chmod;
          op.mode = static_cast<mode_t>(std::stoul(call.args.at(first).word, nullptr, 8));
        } else if (name.find("chown") != std::string::npos) {
          op.kind = Op::Chown;
          op.uid = static_cast<uid_t>(std::stol(call.args.at(first).word));
          op.gid = static_cast<gid_t>(std::stol(call.args.at(first + 1).word));
        } else if (name.find("setxattr") != std::string::npos) {
          op.kind = Op::SetXattr;
          op.name = call.args.at(first).path;
          op.data = call.args.at(first + 1).path;
        } else if (name.find("removexattr") != std::string::npos) {
          op.kind = Op::RemoveXattr;
          op.name = call.args.at(first).path;
        } else {
          op.kind = Op::Truncate;
          op.offset = std::stoull(call.args.at(first).word);
        }
        ops.push_back(op);
      } else {
        // A call the model does not cover: refused when it names anything
        // under the root, by a descriptor or by a name taken in the folder
        // of the descriptor before it (or the working directory). A whole
        // file system's sync always may reach it.
        std::string reached = name == "sync" || name == "syncfs" ? root : "";
        std::string folder = cwd;
        for (std::size_t i = 0; i < call.args.size() && reached.empty(); ++i) {
          const Arg& arg = call.args[i];
          // A folder's descriptor right before a name stands for that name.
          const bool folderOfName = arg.hasPath && i + 1 < call.args.size() && call.args[i + 1].quoted;
          for (const auto& path : arg.paths) {
            if (reached.empty() && under(path) && !folderOfName) reached = path;
          }
          // The last folder seen serves the names after it, so in a call with two pairs of folder
          // and name each name is taken in its own folder.
          if (arg.hasPath && !arg.path.empty()) folder = arg.path;
          if (arg.quoted && under(resolved(folder, arg.path))) reached = resolved(folder, arg.path);
        }
        if (!reached.empty())
          return fail("not modelled, and it reaches " + (reached == root ? "the root" : rel(reached)));
        continue;
      }

      for (Op& op : ops) {
        const bool naming =
            op.kind == Op::Create || op.kind == Op::Mkdir || op.kind == Op::Unlink || op.kind == Op::Rename;
        // Looked up only now, not when the Op was made, so that the truncation of an open that
        // also creates finds the file the Op before it has just added. Naming operations get their
        // inode in apply.
        if (!naming && op.inode < 0) op.inode = disk.lookup(op.path);
        if (std::string why = disk.apply(op); !why.empty()) return fail(why);
        // Stored after apply has filled in the inode and only if it succeeded, so ops and disks
        // grow together.
        recording.ops.push_back(op);
        recording.disks.push_back(disk);
      }
      if ((name == "open" || name == "openat" || name == "openat2" || name == "creat")) {
        // Done after the Ops, since a file just created has no object before them. From here on
        // the number stands for the object and not for its name.
        descriptors[call.result] = disk.lookup(rel(call.resultArg.path));
        positions[call.result] = 0;
      }
    }
  } catch (const std::exception& e) {
    // A number that does not read as one, an argument missing.
    recording.error = std::string(e.what()) + ": " + line.substr(0, 200);
  }
  return recording;
}

}  // namespace crashstates
