// Reaching a folder by its path without a step that another account could
// redirect.
//
// The tool runs as root beside service accounts that own folders on the way
// to their settings (a service's own folder, often its cfg folder). A plain
// open() follows every link on the path, so such an account could point
// root's writes at another service's settings or a root-only folder by
// replacing its folder with a link. Here the path is walked one component
// at a time from "/", links followed by hand, and every step from a folder
// to what stands in it must stay in trusted hands:
// - Owners. A step is safe when it starts from something root owns, or
//   when both ends have the same owner. An absolute link steps from the
//   link to "/", a relative one from the link to the folder it stands in,
//   ".." from a folder to its parent. So an account may lead root only into
//   what the same account owns, and a folder root owns inside an account's
//   folder is refused too: the account can swap it for another at any time.
// - Who may write the folder. Whoever may write a folder may rename what
//   stands in it and put their own in its place, so a folder that others
//   may write is refused wherever it stands on the way, whoever owns it.
//   The sticky bit (as on /tmp) keeps others from renaming what is not
//   theirs, but not from creating what is not there yet: in such a folder
//   the next step must lead to what root or the folder's owner owns. A
//   folder its group may write is trusted: the group is the operator's
//   choice. This is the check ssh makes of every folder above a user's
//   authorized keys, with the exception that folders like /tmp need.
//
// A program root runs is held to a stricter rule (walkOnlyRootMayChange):
// whoever may change any folder on its way, a link or the file itself may
// put their own program in its place, so all of them must be root's and
// writable by nobody else, as ssh wants the folders above a key file.
//
// Within a command's run (run_folders.h) every folder reached on a path
// written without links stays open, checked, and later walks go on from
// the deepest one they share, so each folder is looked at once a run.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "trel/error.h"
#include "unique_fd.h"

namespace lumeo {

using trel::Error;

// More links than any honest path needs, as the kernel's own bound.
inline constexpr int kFolderMaxLinks = 40;

// A folder reached by walkToFolder or openFolder, and what fstat said of it.
struct Folder {
  UniqueFd fd;
  struct stat st {};
};

// Walks to the folder at `path` (absolute, as the build makes every path;
// a relative one starts from the working directory, which ".." never
// leaves) and holds it as an O_PATH descriptor, fit to name
// files in (openat, mkdirat) but not to read or sync. Errors:
// - "open <path>: <reason>" when a component is missing, is no folder, or
//   takes more than kFolderMaxLinks links; `cause`, when given, is then the
//   errno (ENOENT for a missing component, ENOTDIR for one that is not a
//   folder), and 0 for every other error;
// - "stat <path>: <reason>" when a component cannot be looked at;
// - "open <path>: unsafe step from <from> (owned by uid <a>) to <to>
//   (owned by uid <b>)" for a step out of one account's hands, <from> and
//   <to> named as walked, a link by its own path;
// - "open <path>: " and othersMayRename's or plantedEntry's text for a
//   folder on the way that others may write.
// The folder reached itself is not judged by who may write it: that is
// for what is done in it.
Error walkToFolder(const std::string& path, Folder& out, int* cause = nullptr);

// walkToFolder, then the folder opened for reading: a descriptor that
// fsync and getdents take. Its failure is "open <path>: <reason>" too.
Error openFolder(const std::string& path, Folder& out, int* cause = nullptr);

// Whether others may rename what stands in `folder` (at `folderPath`):
// "<folderPath>: writable by other users without the sticky bit (mode
// <mode>)" when they may.
Error othersMayRename(const std::string& folderPath, const struct stat& folder);

// Whether `entry` (at `entryPath`) in `folder` may have been put there by
// someone other than root and the folder's owner, which is so when others
// may write the folder (sticky, or refused by othersMayRename first) and
// the entry is neither root's nor the folder owner's: "<entryPath>: owned
// by uid <u> in <folderPath>, which other users may write (mode <mode>,
// owned by uid <o>)".
Error plantedEntry(const std::string& folderPath, const struct stat& folder, const std::string& entryPath,
                   const struct stat& entry);

// Whether anyone but root and `self` may change what `st` describes (at
// `path`): "<path> is owned by uid <u>" when another account owns it,
// "<path> is writable by group <g> (mode <mode>)" when a group other than
// root's may write it, "<path> is writable by other users (mode <mode>)"
// when others may, sticky or not. A link is judged by its owner alone: its
// own mode is never used. `self` is the account running the tool, which
// may change its own files anyway; root's runs pass 0.
Error othersMayChange(const std::string& path, const struct stat& st, uid_t self);

// Walks to what stands at `path` (absolute), links followed by hand as
// walkToFolder does, where "/", every folder on the way, every link and
// what is reached (any kind of file) must pass othersMayChange; a link's
// target is then walked by the same rule. The first that fails gives
// othersMayChange's text alone; a missing component, a component that is
// no folder or too many links give "open <path>: <reason>". `st` is what
// was reached. Walks afresh even within a run: the folders a run keeps
// were judged by the owners' rule only.
Error walkOnlyRootMayChange(const std::string& path, uid_t self, struct stat& st);

}  // namespace lumeo
