// Reaching a folder by its path without a step that another account could
// redirect.
//
// The tool runs as root beside service accounts that own folders on the way
// to their settings (a service's own folder, often its cfg folder). A plain
// open() follows every link on the path, so such an account could point
// root's writes at another service's settings or a root-only folder by
// replacing its folder with a link. Here the path is walked one component
// at a time from "/", links followed by hand, and every step must stay in
// the hands of whoever owned the place it starts from: a step is safe when
// it starts from something root owns, or when both ends have the same owner.
// An absolute link steps from the link to "/", a relative one from the link
// to the folder it stands in, ".." from a folder to its parent. So an
// account may lead root only into what the same account owns, and a folder
// root owns inside an account's folder is refused too: the account can swap
// it for another at any time.
#pragma once

#include <sys/stat.h>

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
//   <to> named as walked, a link by its own path.
Error walkToFolder(const std::string& path, Folder& out, int* cause = nullptr);

// walkToFolder, then the folder opened for reading: a descriptor that
// fsync and getdents take. Its failure is "open <path>: <reason>" too.
Error openFolder(const std::string& path, Folder& out, int* cause = nullptr);

}  // namespace lumeo
