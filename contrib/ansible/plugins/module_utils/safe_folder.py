# -*- coding: utf-8 -*-
# Reaching a folder by its path as root without a step that another account
# could redirect: the rules lumeo-deploy applies to its own folders, for
# the folders the role's module keeps root's files in and reads as root.
#
# The module runs as root on hosts where accounts own folders a path may
# pass through (the connecting account's home, a shared folder). An open()
# by path follows every link on the way, and a folder made by its path can
# be renamed away and replaced by a link before its mode is set: either
# hands root's work to that account. Here a path is walked from "/" one
# component at a time, each opened in the folder before it without
# following a link, links followed by hand, and every step from a folder to
# what stands in it is judged:
# - Owners. A step from what root owns may lead anywhere; a step from what
#   an account owns only to what the same account owns. An absolute link
#   steps from the link to "/", a relative one from the link to the folder
#   it stands in, ".." from a folder to its parent. So root's new folder
#   inside an account's folder is refused too: the account could swap it
#   for another at any time.
# - Who may write a folder. Whoever may write a folder may rename what
#   stands in it and put their own in its place: a folder others may write
#   is refused wherever it stands on the way, unless the sticky bit (as on
#   /tmp) keeps them from renaming what is not theirs; in such a folder
#   what comes next must be root's or the folder owner's, as others may
#   still create what is not there yet. A folder its group may write is
#   taken: the group is the operator's choice.
# A folder that holds root's files (the package, the records) must in
# addition be root's and writable by no group but root's and by no others.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import os
import stat

# More links than any honest path needs, as the kernel's own bound.
MAX_LINKS = 40

_PATH_FLAGS = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC
_READ_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC

_KINDS = ((stat.S_ISREG, "a regular file"), (stat.S_ISDIR, "a directory"), (stat.S_ISLNK, "a symbolic link"),
          (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISSOCK, "a socket"))


class Refused(Exception):
    """What the rules refuse; the message names the path, and what on the
    way was refused, with its owner and mode."""


def file_kind(mode):
    """"a FIFO", "a directory", ... as the tool names them."""
    for test, kind in _KINDS:
        if test(mode):
            return kind
    return "of an unknown kind"


def mode_text(mode):
    """Mode bits as an operator types them for chmod: "0755", "1777"."""
    return "%04o" % (mode & 0o7777)


def owned_safely(st, path, what):
    """Refuses what another account could change: something not owned by
    the account the module runs as (root), or writable by others, or by a
    group other than root's."""
    if st.st_uid != os.geteuid():
        raise Refused("%s %s belongs to uid %d, not to root: refused, as that account could "
                      "put another package in its place" % (what, path, st.st_uid))
    if st.st_mode & stat.S_IWOTH or (st.st_mode & stat.S_IWGRP and st.st_gid != 0):
        raise Refused("%s %s may be written by %s (mode %s): refused, as another account could "
                      "put another package in its place; make it writable by root alone" % (
                          what, path, "every account" if st.st_mode & stat.S_IWOTH else "group %d" % st.st_gid,
                          mode_text(st.st_mode)))


def _unsafe_step(from_uid, to_uid):
    return from_uid != 0 and from_uid != to_uid


def _others_may_rename(folder_path, folder):
    if folder.st_mode & stat.S_IWOTH and not folder.st_mode & stat.S_ISVTX:
        return "%s: writable by other users without the sticky bit (mode %s)" % (folder_path, mode_text(folder.st_mode))
    return None


def _planted_entry(folder_path, folder, entry_path, entry):
    if folder.st_mode & stat.S_IWOTH and entry.st_uid not in (0, folder.st_uid):
        return "%s: owned by uid %d in %s, which other users may write (mode %s, owned by uid %d)" % (
            entry_path, entry.st_uid, folder_path, mode_text(folder.st_mode), folder.st_uid)
    return None


def read_up_to(fd, limit):
    """At most LIMIT bytes from FD, read until its end or the limit."""
    chunks = []
    while limit > 0:
        block = os.read(fd, limit)
        if not block:
            break
        chunks.append(block)
        limit -= len(block)
    return b"".join(chunks)


def discard(name, dir_fd):
    """Removes the temporary file NAME of a write that failed, whatever
    else went wrong."""
    try:
        os.unlink(name, dir_fd=dir_fd)
    except OSError:
        pass


def _components(path):
    return [c for c in path.split("/") if c not in ("", ".")]


def _joined(folder, name):
    return "/" + name if folder == "/" else folder + "/" + name


class _NotFolder(Refused):
    """A component on the way is there but no folder."""


class _Raced(Exception):
    """A folder appeared where the walk had found none: walked again."""


class _Step(object):
    """A folder on the way (or a link), the descriptor it was reached by,
    what fstat said of it and the path it was reached by, free of links."""

    def __init__(self, fd, st, walked):
        self.fd = fd
        self.st = st
        self.walked = walked


class _Walk(object):
    def __init__(self, path):
        self.path = path
        self.fds = []

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []

    def hold(self, fd):
        self.fds.append(fd)
        return fd

    def refuse(self, why):
        raise Refused("%s: %s" % (self.path, why))

    def judge(self, a, b):
        """The owners' rule for the step from A to B."""
        if _unsafe_step(a.st.st_uid, b.st.st_uid):
            self.refuse("unsafe step from %s (owned by uid %d) to %s (owned by uid %d)" % (
                a.walked, a.st.st_uid, b.walked, b.st.st_uid))

    def judge_made(self, here, name):
        """The owners' rule for the step from HERE to a folder root would
        make in it."""
        if _unsafe_step(here.st.st_uid, 0):
            self.refuse("unsafe step from %s (owned by uid %d) to %s (to be made, owned by uid 0)" % (
                here.walked, here.st.st_uid, _joined(here.walked, name)))

    def start(self):
        """"/" for an absolute path, the working directory for a relative
        one."""
        walked = "/" if self.path.startswith("/") else "."
        fd = self.hold(os.open(walked, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC))
        return _Step(fd, os.fstat(fd), walked)

    def enter(self, here, name):
        """The step from the folder HERE to what stands at NAME in it, a link
        not followed; None where nothing does."""
        # Whatever stands there, anyone may have put it there: looked at first.
        why = _others_may_rename(here.walked, here.st)
        if why:
            self.refuse(why)
        try:
            fd = self.hold(os.open(name, _PATH_FLAGS, dir_fd=here.fd))
        except OSError as e:
            if e.errno == errno.ENOENT:
                return None
            raise
        step = _Step(fd, os.fstat(fd), _joined(here.walked, name))
        self.judge(here, step)
        why = _planted_entry(here.walked, here.st, step.walked, step.st)
        if why:
            self.refuse(why)
        return step

    def to(self):
        """Walks as far as the path leads: the deepest folder reached, and
        the names left where one is missing (none where the whole path was
        reached)."""
        # The folders from the start down to the current one: ".." goes
        # back up this chain, which is where the walk really came from.
        chain = [self.start()]
        todo = _components(self.path)
        links = 0
        while todo:
            name = todo.pop(0)
            here = chain[-1]
            if name == "..":
                if len(chain) > 1:
                    self.judge(here, chain[-2])
                    chain.pop()
                continue
            step = self.enter(here, name)
            if step is None:
                return here, [name] + todo
            if stat.S_ISLNK(step.st.st_mode):
                links += 1
                if links > MAX_LINKS:
                    self.refuse("more than %d symbolic links on the way" % MAX_LINKS)
                target = os.readlink("", dir_fd=step.fd)
                if not target:
                    raise OSError(errno.ENOENT, os.strerror(errno.ENOENT), step.walked)
                if target.startswith("/"):
                    root = self.start()
                    self.judge(step, root)
                    chain = [root]
                else:
                    self.judge(step, here)
                todo[0:0] = _components(target)
                continue
            if not stat.S_ISDIR(step.st.st_mode):
                raise _NotFolder("%s is not a directory (%s): refused" % (step.walked, file_kind(step.st.st_mode)))
            chain.append(step)
        return chain[-1], []

    def make(self, here, name, mode):
        """Folder NAME made in HERE, root's, with MODE, synced into HERE.
        It is opened again by its name without following a link and
        checked before its mode is set: whoever may write HERE may have
        swapped it meanwhile."""
        walked = _joined(here.walked, name)
        try:
            os.mkdir(name, 0o700, dir_fd=here.fd)
        except OSError as e:
            if e.errno == errno.EEXIST:
                raise _Raced()
            raise
        replaced = "%s: replaced while it was being made (%s): refused"
        try:
            fd = self.hold(os.open(name, _READ_FOLDER | os.O_NOFOLLOW, dir_fd=here.fd))
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT):
                raise Refused(replaced % (walked, "now a symbolic link, another file or gone"))
            raise
        st = os.fstat(fd)
        # mkdir gives no more than 0700 (and the set-group-ID bit of a
        # parent that has it): a folder with more, or another owner's, is
        # another one renamed into its place.
        if st.st_uid != os.geteuid() or st.st_mode & 0o5077:
            raise Refused(replaced % (walked, "now owned by uid %d, mode %s" % (st.st_uid, mode_text(st.st_mode))))
        os.fchmod(fd, mode)
        _sync_folder(here.fd)
        return _Step(fd, os.fstat(fd), walked)


def _sync_folder(fd):
    """fsync of a folder reached by an O_PATH descriptor, which fsync
    itself does not take."""
    opened = os.open(".", _READ_FOLDER, dir_fd=fd)
    try:
        os.fsync(opened)
    finally:
        os.close(opened)


def open_root_folder(path, make=False):
    """A descriptor, open for reading, of the folder at PATH that holds
    root's files, and whether it was made. Where it is missing, the way to
    it is judged as if it were to be made, and with MAKE the missing
    folders are made (mode 0755, the last one 0700); without, the answer
    is (None, False). Refused (Refused) where a step is unsafe, where the
    folder reached is not root's alone, or where a folder made was
    swapped; nothing is made before the whole way is judged."""
    for _ in range(3):
        walk = _Walk(path)
        try:
            here, todo = walk.to()
            made = bool(todo)
            if todo:
                if ".." in todo:
                    raise OSError(errno.ENOENT, os.strerror(errno.ENOENT), path)
                walk.judge_made(here, todo[0])
                if not make:
                    return None, False
                for i, name in enumerate(todo):
                    here = walk.make(here, name, 0o700 if i == len(todo) - 1 else 0o755)
            fd = os.open(".", _READ_FOLDER, dir_fd=here.fd)
            try:
                owned_safely(os.fstat(fd), path, "the directory")
            except BaseException:
                os.close(fd)
                raise
            return fd, made
        except _Raced:
            continue
        finally:
            walk.close()
    raise Refused("%s: made by another process each time it was about to be made: refused" % path)


def read_bounded(path, limit):
    """The bytes of the regular file at PATH, reached as lumeo-deploy
    reaches its monitor file; None where it, or a folder on the way, is
    missing (read_file tells what else it refuses)."""
    found = read_file(path, limit)
    return None if found is None else found.data


class FileRead(object):
    """A file as read_file found it: its bytes, what fstat said of it and
    its access ACL (the xattr's bytes, None where it has none)."""

    def __init__(self, data, st, acl):
        self.data = data
        self.st = st
        self.acl = acl


ACL_XATTR = "system.posix_acl_access"


def _acl_of(fd):
    try:
        return os.getxattr(fd, ACL_XATTR)
    except OSError as e:
        if e.errno in (errno.ENODATA, errno.ENOTSUP, errno.EOPNOTSUPP):
            return None
        raise


def _folder_reached(walk, path):
    """The folder of PATH reached by WALK, and refused where others may
    rename what stands in it; None where it, or a folder on the way, is
    missing or no folder."""
    try:
        here, todo = walk.to()
    except _NotFolder:
        return None
    if todo:
        return None
    # Refused even where the file is missing: whoever may remove it
    # decides as much as whoever may write it.
    why = _others_may_rename(here.walked, here.st)
    if why:
        raise Refused(why)
    return here


def read_file(path, limit):
    """The regular file at PATH, reached as lumeo-deploy reaches its monitor
    file and its settings files (a FileRead); None where it, or a folder on
    the way, is missing. Refused (Refused) where a step is unsafe, where
    others may rename what stands in its folder, where it is anything but a
    regular file (never waited on or followed), where others may write it,
    where another account put it in a folder others may write, or where it
    holds more than LIMIT bytes (by its size, without reading; and no more
    than LIMIT + 1 bytes are read, should it grow meanwhile)."""
    directory, name = os.path.split(path)
    walk = _Walk(directory or ".")
    try:
        here = _folder_reached(walk, path)
        if here is None:
            return None
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC,
                         dir_fd=here.fd)
        except OSError as e:
            if e.errno == errno.ENOENT:
                return None
            if e.errno == errno.ELOOP:
                raise Refused("%s: not a regular file (a symbolic link)" % path)
            raise
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise Refused("%s: not a regular file (%s)" % (path, file_kind(st.st_mode)))
            why = _planted_entry(here.walked, here.st, path, st)
            if why:
                raise Refused(why)
            if st.st_mode & stat.S_IWOTH:
                raise Refused("%s: writable by other users (mode %s)" % (path, mode_text(st.st_mode)))
            too_large = "%s: larger than %d bytes" % (path, limit)
            if st.st_size > limit:
                raise Refused(too_large)
            data = read_up_to(fd, limit + 1)
            if len(data) > limit:
                raise Refused(too_large)
            return FileRead(data, st, _acl_of(fd))
        finally:
            os.close(fd)
    finally:
        walk.close()


def _in_folder_of(path):
    """A descriptor, open for reading, of the folder of PATH reached by the
    rules, and the file's name in it; (None, name) where the folder is
    missing."""
    directory, name = os.path.split(path)
    walk = _Walk(directory or ".")
    try:
        here = _folder_reached(walk, path)
        if here is None:
            return None, name
        return os.open(".", _READ_FOLDER, dir_fd=here.fd), name
    finally:
        walk.close()


def replace_file(path, data, st, acl):
    """Puts DATA at PATH as lumeo-deploy writes a settings file: the folder
    reached by the rules, a complete temporary file made in it without
    following a link, given the owner, group and mode of ST (an os.stat
    result, or anything with st_uid, st_gid and st_mode) and the access
    ACL ACL (None for none), synced, renamed over PATH, and the folder
    synced. A link or file another account put at PATH is replaced, never
    followed."""
    dir_fd, name = _in_folder_of(path)
    if dir_fd is None:
        # Nothing is put back into a folder that is gone.
        raise Refused("%s: its folder is missing or no folder" % path)
    try:
        tmp = ".%s.%d.lumeo-deploy-revert.tmp" % (name, os.getpid())
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                     dir_fd=dir_fd)
        try:
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                # The owner first: chown clears the set-ID bits a mode sets.
                os.fchown(fd, st.st_uid, st.st_gid)
                os.fchmod(fd, stat.S_IMODE(st.st_mode))
                if acl is not None:
                    os.setxattr(fd, ACL_XATTR, acl)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        except BaseException:
            discard(tmp, dir_fd)
            raise
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def remove_file(path):
    """Removes what stands at PATH (a file, or a link, never followed), its
    folder reached by the rules and synced; True where there was one."""
    dir_fd, name = _in_folder_of(path)
    if dir_fd is None:
        return False
    try:
        try:
            os.unlink(name, dir_fd=dir_fd)
        except OSError as e:
            if e.errno == errno.ENOENT:
                return False
            raise
        os.fsync(dir_fd)
        return True
    finally:
        os.close(dir_fd)
