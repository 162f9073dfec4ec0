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

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// ---- snapshot and materialise ----

std::string readXattrs(const std::string& path, std::map<std::string, std::string>& out) {
  std::string names(65536, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0) return errnoText("list attributes of", path);
  names.resize(static_cast<std::size_t>(size));
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = names.find('\0', start);
    const std::string name = names.substr(start, end - start);
    start = end + 1;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) return errnoText("read attribute " + name + " of", path);
    value.resize(static_cast<std::size_t>(got));
    out[name] = value;
  }
  return "";
}

std::string walk(const std::string& root, const std::string& relative, const std::string& skip, Tree& tree) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errnoText("open", folder);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    if (relative.empty() && name == skip) continue;
    const std::string path = root + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errnoText("stat", path);
    Node node;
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
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "\x2f\x74" as -xx prints every byte.
bool decodeHex(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size() || text[i] != '\\' || text[i + 1] != 'x') return false;
    const int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// One argument as strace shows it: a quoted string, a descriptor or
// AT_FDCWD with its path in <…>, or a plain word.
struct Arg {
  std::string word;  // before any <…>
  std::string path;  // from <…>, or a quoted string's bytes
  bool quoted = false;
  bool hasPath = false;
};

bool parseArg(std::string_view text, Arg& arg) {
  if (text.starts_with("\"")) {
    if (!text.ends_with("\"") || text.size() < 2) return false;  // "..." after it: cut short
    arg.quoted = true;
    return decodeHex(text.substr(1, text.size() - 2), arg.path);
  }
  const auto open = text.find('<');
  if (open == std::string_view::npos) {
    arg.word = std::string(text);
    return true;
  }
  arg.word = std::string(text.substr(0, open));
  // A device or socket adds its own <…> inside; the path is what comes first.
  std::size_t end = open + 1;
  while (end < text.size() && text[end] == '\\') end += 4;
  arg.hasPath = true;
  return decodeHex(text.substr(open + 1, end - open - 1), arg.path);
}

struct Call {
  std::string name;
  std::vector<Arg> args;
  long long result = -1;
  Arg resultArg;
  bool injected = false;
};

bool parseLine(const std::string& line, Call& call) {
  const auto paren = line.find('(');
  if (paren == std::string::npos) return false;
  call.name = line.substr(0, paren);
  if (call.name.empty() || !std::all_of(call.name.begin(), call.name.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_';
      })) {
    return false;
  }
  int depth = 0;
  bool quoted = false;
  std::size_t start = paren + 1, i = paren + 1;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '<' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ']' || c == '}') --depth;
    if (depth == 0 && (c == ',' || c == ')')) {
      std::string_view text(line.data() + start, i - start);
      while (text.starts_with(" ")) text.remove_prefix(1);
      if (!text.empty()) {
        Arg arg;
        if (!parseArg(text, arg)) return false;
        call.args.push_back(arg);
      }
      start = i + 1;
      if (c == ')') break;
    }
  }
  if (i == line.size()) return false;
  const auto equals = line.find("= ", i);
  if (equals == std::string::npos) return false;
  std::string rest = line.substr(equals + 2);
  call.injected = rest.ends_with(" (INJECTED)");
  const auto space = rest.find(' ');
  std::string value = rest.substr(0, space);
  if (!parseArg(value, call.resultArg)) return false;
  try {
    call.result = std::stoll(call.resultArg.word, nullptr, 0);
  } catch (...) {
    return false;
  }
  return true;
}

// The calls that change files, for strace's trace=: each is either
// modelled or refused when it reaches the root.
constexpr const char* kChanging =
    "open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,fsync,fdatasync,sync,syncfs,sync_file_range,"
    "close,rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,fchown,fchmod,fchownat,fchmodat,chown,"
    "lchown,chmod,fsetxattr,setxattr,lsetxattr,fremovexattr,removexattr,lremovexattr,ftruncate,truncate,link,"
    "linkat,symlink,symlinkat,fallocate,copy_file_range,sendfile,splice,mknod,mknodat";

}  // namespace

Tree snapshot(const std::string& root, const std::string& skip, std::string& error) {
  Tree tree;
  error = walk(root, "", skip, tree);
  return tree;
}

std::string materialise(const Tree& tree, const std::string& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  if (::mkdir(root.c_str(), 0755) != 0) return errnoText("mkdir", root);
  for (const auto& [rel, node] : tree) {
    const std::string path = root + "/" + rel;
    int fd;
    if (node.directory) {
      if (::mkdir(path.c_str(), 0700) != 0) return errnoText("mkdir", path);
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return errnoText("open", path);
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

std::string keyOf(const Tree& tree) {
  std::string key;
  for (const auto& [path, node] : tree) {
    key += path + '\0' + describe(node) + '\0' + node.data + '\0';
    for (const auto& [name, value] : node.meta.xattrs) key += name + '\0' + value + '\0';
  }
  return key;
}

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
    case Fsync: return "fsync " + path;
    case Fdatasync: return "fdatasync " + path;
  }
  return "?";
}

// ---- the disk ----

Disk::Disk(const Tree& initial, uid_t uid, gid_t gid, mode_t umask) : uid_(uid), gid_(gid), umask_(umask) {
  for (const auto& [path, node] : initial) {
    Inode inode;
    inode.directory = node.directory;
    inode.data = inode.syncedData = node.data;
    inode.metas = {node.meta};
    inodes_.push_back(inode);
    initialNames_[path] = names_[path] = static_cast<int>(inodes_.size() - 1);
  }
}

int Disk::lookup(const std::string& path) const {
  const auto found = names_.find(path);
  return found == names_.end() ? -1 : found->second;
}

int Disk::newInode(bool directory, const std::string& path, mode_t mode) {
  Inode inode;
  inode.directory = directory;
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
  for (std::size_t block = from / kBlockSize; block * kBlockSize < to; ++block) {
    if (std::find(inode.dirtyBlocks.begin(), inode.dirtyBlocks.end(), block) == inode.dirtyBlocks.end()) {
      inode.dirtyBlocks.push_back(block);
    }
  }
  std::sort(inode.dirtyBlocks.begin(), inode.dirtyBlocks.end());
}

std::string Disk::apply(Op& op) {
  auto nameChange = [this, &op](Op::Kind kind, const std::string& from, const std::string& to, int inode) {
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
      if (lookup(parentOf(op.path)) < 0) return "no folder for " + op.path;
      op.inode = newInode(op.kind == Op::Mkdir, op.path, op.mode);
      names_[op.path] = op.inode;
      nameChange(Op::Create, "", op.path, op.inode);
      return "";
    }
    case Op::Unlink: {
      op.inode = lookup(op.path);
      if (op.inode < 0) return "nothing to unlink at " + op.path;
      names_.erase(op.path);
      nameChange(Op::Unlink, op.path, "", op.inode);
      return "";
    }
    case Op::Rename: {
      op.inode = lookup(op.path);
      if (op.inode < 0) return "nothing to rename at " + op.path;
      if (inodes_[op.inode].directory) return "a folder's rename is not modelled: " + op.path;
      names_.erase(op.path);
      names_[op.to] = op.inode;
      nameChange(Op::Rename, op.path, op.to, op.inode);
      return "";
    }
    default: break;
  }
  if (op.inode < 0 || op.inode >= static_cast<int>(inodes_.size())) return "no object for " + op.text();
  Inode& inode = inodes_[op.inode];
  Meta meta = inode.metas.back();
  switch (op.kind) {
    case Op::Write: {
      const std::size_t end = op.offset + op.data.size();
      if (inode.data.size() < end) inode.data.resize(end, '\0');
      inode.data.replace(op.offset, op.data.size(), op.data);
      dirtyData(inode, op.offset, end);
      inode.sizes.push_back(inode.data.size());
      return "";
    }
    case Op::Truncate: {
      const std::size_t old = inode.data.size();
      inode.data.resize(op.offset, '\0');
      dirtyData(inode, std::min<std::size_t>(old, op.offset), std::max<std::size_t>(old, op.offset));
      inode.sizes.push_back(inode.data.size());
      return "";
    }
    case Op::Chown:
      if (op.uid != static_cast<uid_t>(-1)) meta.uid = op.uid;
      if (op.gid != static_cast<gid_t>(-1)) meta.gid = op.gid;
      break;
    case Op::Chmod: meta.mode = op.mode & 07777; break;
    case Op::SetXattr: meta.xattrs[op.name] = op.data; break;
    case Op::RemoveXattr: meta.xattrs.erase(op.name); break;
    case Op::Fsync:
    case Op::Fdatasync:
      if (inode.directory) {
        if (op.kind == Op::Fsync) {
          for (auto& change : changes_) std::erase(change.unsyncedFolders, op.path);
        }
      } else {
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
  inode.metas.push_back(meta);
  inode.metaChanges.push_back(op.text());
  return "";
}

Tree Disk::current() const {
  Tree tree;
  for (const auto& [path, id] : names_)
    tree[path] = {inodes_[id].directory, inodes_[id].data, inodes_[id].metas.back()};
  return tree;
}

std::vector<std::pair<std::string, std::string>> Disk::dataVariants(const Inode& inode) const {
  if (inode.directory || (inode.sizes.empty() && inode.dirtyBlocks.empty())) return {{inode.data, ""}};
  std::vector<std::size_t> sizes = {inode.syncedData.size()};
  sizes.insert(sizes.end(), inode.sizes.begin(), inode.sizes.end());
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  const std::size_t blocks = inode.dirtyBlocks.size();
  std::vector<std::vector<std::size_t>> subsets;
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
      std::string data = inode.syncedData;
      data.resize(size, '\0');
      for (const std::size_t block : kept) {
        for (std::size_t at = block * kBlockSize; at < std::min(size, (block + 1) * kBlockSize); ++at) {
          data[at] = at < inode.data.size() ? inode.data[at] : '\0';
        }
      }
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

std::vector<CrashState> Disk::crashStates(std::string& error) const {
  std::vector<std::size_t> open;  // the name changes that may or may not have happened
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    if (!changes_[i].unsyncedFolders.empty()) open.push_back(i);
  }
  if (open.size() > 16) {
    error = std::to_string(open.size()) + " unsynced name changes: too many states to list";
    return {};
  }
  std::vector<CrashState> states;
  std::set<std::string> seen;
  for (unsigned mask = 0; mask < (1u << open.size()); ++mask) {
    std::map<std::string, int> names = initialNames_;
    std::string how;
    for (std::size_t i = 0, n = 0; i < changes_.size(); ++i) {
      const NameChange& change = changes_[i];
      if (!change.unsyncedFolders.empty()) {
        const bool kept = mask & (1u << n++);
        how += (kept ? "kept: " : "lost: ") + change.text + "; ";
        if (!kept) continue;
      }
      if (change.kind == Op::Unlink || change.kind == Op::Rename) {
        const auto found = names.find(change.from);
        if (found != names.end() && found->second == change.inode) names.erase(found);
      }
      if (change.kind == Op::Create || change.kind == Op::Rename) {
        if (names.contains(parentOf(change.to)) || parentOf(change.to).empty()) names[change.to] = change.inode;
      }
    }
    // A name whose folder is gone is gone with it.
    for (auto it = names.begin(); it != names.end();) {
      const std::string parent = parentOf(it->first);
      it = (!parent.empty() && !names.contains(parent)) ? names.erase(it) : std::next(it);
    }

    // Every combination of what each visible file keeps of its data and
    // attributes.
    std::vector<CrashState> partial = {{{}, how}};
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
            if (!dataHow.empty() && dataHow != "unsynced data kept") grown.how += path + ": " + dataHow + "; ";
            if (!metaHow.empty() && meta != inode.metas.back()) grown.how += path + ": " + metaHow + "; ";
            next.push_back(std::move(grown));
          }
        }
      }
      partial = std::move(next);
      if (partial.size() > 100000) {
        error = "more than 100000 states at one crash point";
        return {};
      }
    }
    for (auto& state : partial) {
      if (seen.insert(keyOf(state.tree)).second) states.push_back(std::move(state));
    }
  }
  return states;
}

// ---- reading the log ----

std::vector<std::string> recordingOptions(const std::string& log) {
  // lseek changes nothing, but says where the next write goes.
  return {"-o",
          log,
          "-yy",
          "-xx",
          "-s",
          "16777216",
          "-qq",
          "-e",
          "signal=none",
          "-e",
          std::string("trace=lseek,") + kChanging};
}

Recording readLog(const std::string& log, const std::string& root, const std::string& volatileDir,
                  const Tree& initial) {
  Recording recording;
  Disk disk(initial, ::geteuid(), ::getegid(), [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
  recording.disks.push_back(disk);
  std::map<long long, int> descriptors;          // open descriptors on modelled files
  std::map<long long, std::uint64_t> positions;  // their file offsets

  const std::string prefix = root + "/";
  const std::string volatilePrefix = prefix + volatileDir;
  auto modelled = [&](const std::string& path) {
    return path.starts_with(prefix) && path != volatilePrefix && !path.starts_with(volatilePrefix + "/");
  };
  auto outside = [&](const std::string& path) {
    return !path.starts_with(prefix) && path != root && path.starts_with("/") && !path.starts_with("/dev/") &&
           !path.starts_with("/proc/");
  };

  std::ifstream in(log, std::ios::binary);
  if (!in) {
    recording.error = "cannot read " + log;
    return recording;
  }
  std::string line;
  try {
    while (std::getline(in, line)) {
      if (line.starts_with("+++") || line.starts_with("---")) continue;
      Call call;
      if (!parseLine(line, call)) {
        recording.error = "cannot read this line of " + log + ": " + line.substr(0, 200);
        return recording;
      }
      auto fail = [&](const std::string& why) {
        recording.error = call.name + ": " + why;
        return recording;
      };
      if (call.injected) {
        std::string target;
        for (const auto& arg : call.args) {
          if (arg.hasPath || arg.quoted)
            target += " " + (arg.path.starts_with(prefix) ? arg.path.substr(prefix.size()) : arg.path);
        }
        recording.skipped.push_back(call.name + target);
        continue;
      }
      if (call.result < 0) continue;

      // The full path an argument names: a descriptor's, or a name taken
      // relative to the descriptor before it (or absolute).
      auto pathAt = [&](std::size_t dirArg, std::size_t nameArg) -> std::string {
        const Arg& name = call.args.at(nameArg);
        if (name.path.starts_with("/")) return name.path;
        // Without a folder's descriptor the working directory is unknown.
        if (dirArg == std::string::npos) throw std::invalid_argument("a relative path without its folder");
        return call.args.at(dirArg).path + "/" + name.path;
      };
      auto rel = [&](const std::string& path) { return path.substr(prefix.size()); };

      std::vector<Op> ops;
      const std::string& name = call.name;
      if (name == "open" || name == "openat" || name == "creat") {
        const std::size_t pathArg = name == "openat" ? 1 : 0;
        const std::string flags = name == "creat" ? "O_CREAT|O_TRUNC" : call.args.at(pathArg + 1).word;
        const std::string opened = call.resultArg.path;
        if (!modelled(opened)) {
          if (outside(opened) &&
              (flags.find("O_CREAT") != std::string::npos || flags.find("O_TRUNC") != std::string::npos ||
               flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos)) {
            return fail("opens a file outside the root to write: " + opened);
          }
          continue;
        }
        if (flags.find("O_CREAT") != std::string::npos && disk.lookup(rel(opened)) < 0) {
          Op op{.kind = Op::Create, .path = rel(opened)};
          op.mode = static_cast<mode_t>(std::stoul(call.args.at(pathArg + (name == "creat" ? 1 : 2)).word, nullptr, 8));
          ops.push_back(op);
        }
        if (flags.find("O_TRUNC") != std::string::npos) ops.push_back({.kind = Op::Truncate, .path = rel(opened)});
        if (flags.find("O_APPEND") != std::string::npos) return fail("appending is not modelled: " + opened);
      } else if (name == "close") {
        descriptors.erase(std::stoll(call.args.at(0).word));
        continue;
      } else if (name == "lseek") {
        positions[std::stoll(call.args.at(0).word)] = static_cast<std::uint64_t>(call.result);
        continue;
      } else if (name == "mkdir" || name == "mkdirat") {
        const std::string path = name == "mkdir" ? pathAt(std::string::npos, 0) : pathAt(0, 1);
        if (!modelled(path)) {
          if (outside(path)) return fail("makes a folder outside the root: " + path);
          continue;
        }
        Op op{.kind = Op::Mkdir, .path = rel(path)};
        op.mode = static_cast<mode_t>(std::stoul(call.args.at(name == "mkdir" ? 1 : 2).word, nullptr, 8));
        ops.push_back(op);
      } else if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
        const std::string path = name == "unlinkat" ? pathAt(0, 1) : pathAt(std::string::npos, 0);
        if (!modelled(path)) {
          if (outside(path)) return fail("removes a file outside the root: " + path);
          continue;
        }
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
        if (!modelled(from) || !modelled(to)) return fail("renames across the root's edge: " + from + " " + to);
        ops.push_back({.kind = Op::Rename, .path = rel(from), .to = rel(to)});
      } else if (name == "write" || name == "pwrite64" || name == "fsync" || name == "fdatasync" || name == "fchown" ||
                 name == "fchmod" || name == "fsetxattr" || name == "fremovexattr" || name == "ftruncate") {
        const Arg& fd = call.args.at(0);
        if (!modelled(fd.path)) {
          if (outside(fd.path) && name != "fsync" && name != "fdatasync") return fail("changes " + fd.path);
          continue;
        }
        Op op{.path = rel(fd.path)};
        const long long number = std::stoll(fd.word);
        op.inode = descriptors.contains(number) ? descriptors.at(number) : disk.lookup(op.path);
        if (name == "write" || name == "pwrite64") {
          op.kind = Op::Write;
          op.data = call.args.at(1).path.substr(0, static_cast<std::size_t>(call.result));
          if (name == "pwrite64") {
            op.offset = std::stoull(call.args.at(3).word);
          } else {
            // A write through a descriptor goes on where the last one ended.
            op.offset = positions[number];
            positions[number] += op.data.size();
          }
        } else if (name == "fsync" || name == "fdatasync") {
          op.kind = name == "fsync" ? Op::Fsync : Op::Fdatasync;
        } else if (name == "fchown") {
          op.kind = Op::Chown;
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
      } else {
        // Changes no modelled call makes: refused when they may reach the
        // root (a whole file system's sync always may).
        bool reaches = name == "sync" || name == "syncfs";
        for (const auto& arg : call.args) reaches = reaches || modelled(arg.path) || arg.path.starts_with(prefix);
        if (reaches) return fail("not modelled: " + line.substr(0, 200));
        continue;
      }

      for (Op& op : ops) {
        const bool naming =
            op.kind == Op::Create || op.kind == Op::Mkdir || op.kind == Op::Unlink || op.kind == Op::Rename;
        if (!naming && op.inode < 0) op.inode = disk.lookup(op.path);
        if (std::string why = disk.apply(op); !why.empty()) return fail(why);
        recording.ops.push_back(op);
        recording.disks.push_back(disk);
      }
      if (name == "open" || name == "openat" || name == "creat") {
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
