// The states a power cut may leave on disk while the tool changes files,
// built from a recording of the real binary's system calls (strace), each
// one laid down in the sandbox root for a test to judge and run the tool on
// again (docs/crash-states.md has the method and the figures).
//
// The persistence model, per file system object, from the recorded calls:
//
// - A file's data written before its last completed fsync or fdatasync is
//   kept. What was written or truncated after it may be lost in part or in
//   whole, block by block (4096 bytes): the file may have its synced size
//   or the size after any later change, and each block touched since the
//   sync holds either its synced bytes (zeros past the synced end) or its
//   latest bytes, in any combination (only the prefixes when more than
//   eight blocks are touched; settings files are one block).
// - Owner, group, mode and extended attributes (ACLs among them) go with
//   the file's fsync; fdatasync does not take them. Since the last fsync
//   they may stand as synced or as after any later change to them, in the
//   order made: a file system journals one inode's changes in order.
// - A create, rename or unlink in a folder is kept once that folder was
//   synced (fsync; fdatasync of a folder counts for nothing), which also
//   keeps every earlier one in it. Before that each may or may not have
//   happened, independently of the others, in any combination; a rename
//   whole or not at all; a name whose folder does not exist is not there.
//   Syncing a file keeps none of its names.
// - What stood before the run is on disk. The lock's folder stands for the
//   production build's /run/lumeo-deploy, a tmpfs: none of it outlives a
//   power cut.
// - A call that failed, or that strace skipped (INJECTED), changed nothing.
//
// Stricter than POSIX asks of a journalling file system in two ways that
// only add states: names in one folder may be kept out of order, and a sync
// of a file keeps nothing of the folder it is in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crashstates {

inline constexpr std::size_t kBlockSize = 4096;

// Owner, group, mode (permission bits) and extended attributes.
struct Meta {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::map<std::string, std::string> xattrs;
  bool operator==(const Meta&) const = default;
};

struct Node {
  bool directory = false;
  std::string data;  // a regular file's bytes
  Meta meta;
  bool operator==(const Node&) const = default;
};

// A folder's contents by path relative to it, parents before children.
using Tree = std::map<std::string, Node>;

// What stands under `root` now, less the folder `skip` at its top (empty:
// nothing skipped). Only folders and regular files are expected; anything
// else is an error, as is a part that cannot be read.
Tree snapshot(const std::string& root, const std::string& skip, std::string& error);

// Empties `root` and lays `tree` down in it: each file made, written, given
// its owner, extended attributes and mode in that order (the order the tool
// itself takes, so the kernel derives an ACL's mask alike).
std::string materialise(const Tree& tree, const std::string& root);

// The same text for the same trees, and only for them.
std::string keyOf(const Tree& tree);

// A one-line account of a node ("file 0640 0:0 278 bytes, 1 attribute").
std::string describe(const Node& node);

// One change of the file system the tool made, paths relative to the root.
struct Op {
  enum Kind { Create, Mkdir, Unlink, Rename, Write, Truncate, Chown, Chmod, SetXattr, RemoveXattr, Fsync, Fdatasync };
  Kind kind = Create;
  std::string path;          // the object, or the name created, removed or renamed
  std::string to;            // a rename's new name
  std::string data;          // written bytes, an attribute's value
  std::string name;          // an attribute's name
  std::uint64_t offset = 0;  // where a write starts; a truncation's size
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  int inode = -1;  // the object changed, for the calls made through a descriptor

  // "rename corda/cfg/settings.yaml.tmp corda/cfg/settings.yaml"
  std::string text() const;
};

// One state a power cut may leave, and how it came about.
struct CrashState {
  Tree tree;
  std::string how;  // what of the unsynced changes it keeps and loses
};

// The model of the disk: what the tool changed, and what of it is durable.
class Disk {
 public:
  Disk() = default;
  Disk(const Tree& initial, uid_t uid, gid_t gid, mode_t umask);

  // The object at `path` now, or -1.
  int lookup(const std::string& path) const;
  // Applies one change; the error text when it cannot be modelled.
  std::string apply(Op& op);
  // The tree as the running system sees it (the page cache).
  Tree current() const;
  // Every state allowed after a power cut now, each once; the error text
  // goes to `error` when there would be too many to list.
  std::vector<CrashState> crashStates(std::string& error) const;

 private:
  struct Inode {
    bool directory = false;
    std::string data;
    std::string syncedData;
    std::vector<std::size_t> sizes;  // after each data change since the sync
    std::vector<std::size_t> dirtyBlocks;
    std::vector<Meta> metas;               // as synced, then after each change since
    std::vector<std::string> metaChanges;  // the change behind metas[i + 1]
  };
  // A create, unlink or rename, with the folders not synced since.
  struct NameChange {
    Op::Kind kind;
    std::string from;
    std::string to;
    int inode;
    std::vector<std::string> unsyncedFolders;
    std::string text;
  };

  int newInode(bool directory, const std::string& path, mode_t mode);
  void dirtyData(Inode& inode, std::size_t from, std::size_t to);
  std::vector<std::pair<std::string, std::string>> dataVariants(const Inode& inode) const;
  std::vector<std::pair<Meta, std::string>> metaVariants(const Inode& inode) const;

  std::vector<Inode> inodes_;
  std::map<std::string, int> initialNames_;
  std::map<std::string, int> names_;
  std::vector<NameChange> changes_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  mode_t umask_ = 022;
};

// A run of the tool under strace, as the sequence of disks after each of
// its changes: disks[0] is the disk before the run, disks[k] after ops[k-1].
struct Recording {
  std::vector<Op> ops;
  std::vector<Disk> disks;
  std::vector<std::string> skipped;  // calls strace injected, so never made
  std::string error;                 // why the log could not be modelled

  // What the caller learnt and when, as the crash point (the number of
  // changes made by then) at which it happened: each write to standard
  // output, and the exit.
  struct Output {
    std::size_t crashPoint = 0;
    std::string bytes;
  };
  std::vector<Output> output;
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  std::size_t exitAt = kNever;
};

// The strace options the recording needs: every call, with paths on
// descriptors and whole strings in hexadecimal.
std::vector<std::string> recordingOptions(const std::string& log);

// Reads strace's log of one process (no -f: the tool runs on one thread;
// systemctl is another program) of a run that started on `initial` under
// `root` in the working directory `cwd` (empty: the reader's own). Names
// are taken as the kernel takes them: in a folder's descriptor, AT_FDCWD's
// folder or the working directory. Calls under `root`/`volatileDir` are
// left out; a change to a file outside `root` (not a pipe, socket or
// device) is an error, and so is any call the model does not cover that
// names something under `root`: the error names the call.
Recording readLog(const std::string& log, const std::string& root, const std::string& volatileDir, const Tree& initial,
                  std::string cwd = "");

}  // namespace crashstates
