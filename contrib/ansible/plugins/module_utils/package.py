# -*- coding: utf-8 -*-
# The package part of lumeo_deploy_host: the copy of the package kept on
# the host (made only from bytes checked against their SHA-256, in a folder
# root alone may change), fetched from a URL or taken from the controller's
# bytes, and installed with dpkg through the descriptor that was checked.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import binascii
import errno
import fcntl
import hashlib
import os
import re
import stat
import time

from ansible.module_utils.six.moves.urllib.parse import urlsplit

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure, fd_path
    from ansible_collections.lumeo.deploy.plugins.module_utils.records import INSTALLED_RECORD, lock_within
    from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import discard, open_root_folder, owned_safely
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_commands import Failure, fd_path
    from ansible.module_utils.lumeo_deploy_records import INSTALLED_RECORD, lock_within
    from ansible.module_utils.lumeo_deploy_safe_folder import discard, open_root_folder, owned_safely

PACKAGE_NAME = re.compile(r"^lumeo-deploy_[^/]*\.deb$")
# The copy of the build installed before the last installation, kept to go
# back to (revert.py): a name the role's own copies never have.
EARLIER_PACKAGE = "lumeo-deploy-earlier.deb"
# A copy being written; one that outlived its run was interrupted.
TEMP_PREFIX = ".lumeo-deploy."
TEMP_SUFFIX = ".tmp"
DPKG_ADMIN = "/var/lib/dpkg"


def sha256_fd(fd):
    digest = hashlib.sha256()
    os.lseek(fd, 0, os.SEEK_SET)
    while True:
        block = os.read(fd, 1 << 20)
        if not block:
            return digest.hexdigest()
        digest.update(block)


def decode_package(data):
    try:
        return base64.b64decode(data, validate=True)
    except (binascii.Error, ValueError) as e:
        raise Failure("_package_data is not the package in base64: %s" % e)


def installed_copy(host, dir_fd):
    """The copy, among those kept in DIR_FD, of the build HOST has
    installed: (its name, its SHA-256), None where none is. The record of
    the last installation names it by its SHA-256 while it holds; without
    it, a copy of the installed version with the installed files is."""
    want_sha = None
    record = host.read_record(INSTALLED_RECORD)
    if record is not None:
        fields = record.decode("utf-8", "replace").split()
        if len(fields) == 3 and fields[1] == host.installed and fields[2] == host.installed_files_digest():
            want_sha = fields[0]
    sums = None if want_sha else host.installed_md5sums()
    for name in [EARLIER_PACKAGE] + sorted(Package.kept_packages(dir_fd)):
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.ELOOP):
                continue
            raise
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                continue
            owned_safely(st, name, "the kept package")
            sha = sha256_fd(fd)
            if want_sha is not None:
                if sha == want_sha:
                    return name, sha
                continue
            if sums is None:
                continue
            path = fd_path(fd)
            rc, version, _ = host.run(["dpkg-deb", "-f", path, "Version"])
            if rc != 0 or version.strip() != host.installed:
                continue
            rc, package_sums, _ = host.run(["dpkg-deb", "-I", path, "md5sums"])
            if rc == 0 and package_sums.encode("utf-8", "surrogateescape") == sums:
                return name, sha
        finally:
            os.close(fd)
    return None


class Package:
    """The part of the module's Host that installs the package.
    Expects Commands and Records beside it, and self.check, self.installed,
    self.version_before, self.steps, self.facts, self.notes, self.diff_before,
    self.diff_after and self.change(what)."""

    def read_state(self):
        self.read_installed()
        self.version_before = self.installed

    def read_installed(self):
        rc, out, _ = self.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", "lumeo-deploy"])
        status, _, version = out.partition("\t") if rc == 0 else ("", "", "")
        self.installed = version if status == "install ok installed" else None

    def install(self):
        package, want = self.p["package"], self.p["package_sha256"].lower()
        url = package if "://" in package else ""
        name = os.path.basename(urlsplit(url).path if url else package)
        if not name:
            self.steps["install"] = "no package given"
            return
        if not PACKAGE_NAME.match(name):
            raise Failure("the package's file name %s is not lumeo-deploy_*.deb" % name)
        if not re.match(r"^[0-9a-f]{64}$", want):
            raise Failure("the SHA-256 of %s is missing or not 64 hexadecimal digits%s" % (
                name, " (lumeo_deploy_package_sha256, needed for a package given by its URL)" if url else ""))
        directory = self.p["package_dir"]
        data = self.p["_package_data"]
        # Made only with bytes to keep in it; where it is missing, the way
        # to it is judged all the same, so that a host that would refuse it
        # does so before the controller sends the package, and in check
        # mode.
        dir_fd, made = open_root_folder(directory, make=bool(url or data) and not self.check)
        if dir_fd is None:
            if self.check:
                self.would_get(name, directory, want)
            else:
                self.facts["needs_package"] = True
            return
        try:
            if made:
                self.change("made %s" % directory)
            self.remove_interrupted(dir_fd, directory)
            kept = self.kept_packages(dir_fd)
            fd = self.open_kept(dir_fd, directory, name, want) if name in kept else None
            if fd is None:
                if self.check:
                    self.would_get(name, directory, want)
                    return
                if name in kept:
                    # The copy about to be replaced may be the installed
                    # build's: kept under its other name first.
                    self.keep_for_revert()
                if url:
                    fd = self.keep(dir_fd, directory, name, want, self.fetch(url), url)
                elif data:
                    fd = self.keep(dir_fd, directory, name, want, [decode_package(data)],
                                   "the controller's copy")
                    self.facts["package_copied"] = True
                else:
                    self.facts["needs_package"] = True
                    return
                kept[name] = True
            self.package_fd = fd
            self.package_path = os.path.join(directory, name)
            self.install_deb(name)
            for other in sorted(kept):
                if other != name:
                    if self.check:
                        self.change("would remove %s" % os.path.join(directory, other))
                        continue
                    os.unlink(other, dir_fd=dir_fd)
                    self.change("removed %s" % os.path.join(directory, other))
            if not self.check and self.changed:
                os.fsync(dir_fd)
        finally:
            os.close(dir_fd)

    def would_get(self, name, directory, want):
        """What check mode says where the host keeps no copy of the package:
        the real run copies it, and installs it unless the installed build
        is that very package (its copy alone was lost)."""
        if self.installed is not None and self.read_record(INSTALLED_RECORD) == self.installed_record(want):
            self.change("would copy %s" % os.path.join(directory, name))
            self.steps["install"] = "would copy"
            return
        version = self.p["_package_version"]
        downgrade = bool(version) and self.refuse_downgrade(name, version)
        self.change("would install %s%s%s" % (name, " (%s)" % version if version else "",
                                              ", a downgrade from %s" % self.installed if downgrade else ""))
        self.steps["install"] = "would install"
        self.diff_package(name, version or None)
        self.keep_for_revert()
        if version:
            self.installed = version

    def remove_interrupted(self, dir_fd, directory):
        """A copy that a kill or a power cut interrupted: it may carry the
        platform's passwords, and nothing else will ever remove it."""
        for n in sorted(os.listdir(dir_fd)):
            if n.startswith(TEMP_PREFIX) and n.endswith(TEMP_SUFFIX):
                if self.check:
                    self.change("would remove the interrupted copy %s" % os.path.join(directory, n))
                    continue
                os.unlink(n, dir_fd=dir_fd)
                self.change("removed the interrupted copy %s" % os.path.join(directory, n))

    @staticmethod
    def kept_packages(dir_fd):
        kept = {}
        for n in os.listdir(dir_fd):
            if PACKAGE_NAME.match(n) and stat.S_ISREG(os.stat(n, dir_fd=dir_fd, follow_symlinks=False).st_mode):
                kept[n] = True
        return kept

    def open_kept(self, dir_fd, directory, name, want):
        """The kept copy, opened and checked through its descriptor; None
        when it is not the package asked for."""
        path = os.path.join(directory, name)
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd)
        try:
            owned_safely(os.fstat(fd), path, "the kept package")
            if sha256_fd(fd) == want:
                return fd
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
        return None

    def keep(self, dir_fd, directory, name, want, blocks, origin):
        """Writes BLOCKS into a new file only root can reach, checks the
        SHA-256 of exactly what was written, and renames it into place. The
        open descriptor is returned: dpkg reads that file, whatever the
        directory holds by then."""
        digest = hashlib.sha256()
        tmp = "%s%s.%d%s" % (TEMP_PREFIX, name, os.getpid(), TEMP_SUFFIX)
        fd = os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600, dir_fd=dir_fd)
        try:
            try:
                os.fchmod(fd, 0o600)
                for block in blocks:
                    digest.update(block)
                    view = memoryview(block)
                    while view:
                        view = view[os.write(fd, view):]
                os.fsync(fd)
                got = digest.hexdigest()
                if got != want:
                    raise Failure("%s from %s has SHA-256 %s, not %s: not installed" % (name, origin, got, want))
                # A downgrade not allowed is refused before the copy takes
                # the place of the kept one: the host stays as it was.
                self.package_fd, self.package_path = fd, os.path.join(directory, name)
                try:
                    self.kept_version = self.package_version(name)
                    self.refuse_downgrade(name, self.kept_version)
                finally:
                    self.package_fd = None
                os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            except BaseException:
                discard(tmp, dir_fd)
                raise
            os.fsync(dir_fd)
        except OSError as e:
            os.close(fd)
            raise Failure("cannot keep %s in %s: %s" % (name, directory, e.strerror or e))
        except BaseException:
            os.close(fd)
            raise
        self.change("copied %s" % os.path.join(directory, name))
        return fd

    def fetch(self, url):
        """The package's bytes from URL, block by block. The standard
        library's client, which checks the server's certificate: Ansible's
        own would put much of its module_utils into every run of this
        module, downloads or not."""
        from ansible.module_utils.six.moves.urllib.request import urlopen
        if urlsplit(url).scheme not in ("http", "https"):
            raise Failure("cannot fetch %s: only http and https URLs are supported" % url)
        try:
            response = urlopen(url, timeout=60)
        except (OSError, ValueError) as e:
            raise Failure("cannot fetch %s: %s" % (url, e))

        def blocks():
            try:
                with response:
                    for block in iter(lambda: response.read(1 << 20), b""):
                        yield block
            except (OSError, ValueError) as e:
                raise Failure("cannot fetch %s: %s" % (url, e))
        return blocks()

    def package_version(self, name):
        path = fd_path(self.package_fd)
        _, out, _ = self.run(["dpkg-deb", "-f", path, "Version"], what="dpkg-deb -f %s" % name)
        return out.strip()

    def installed_record(self, want):
        """What the record of the last installation says of this package
        and the installed build: the same package (by its SHA-256), its
        version installed, and dpkg's checksums of the installed files
        unchanged since. Read without running dpkg-deb twice, which costs a
        run with nothing to change more than the rest of its reading."""
        return ("%s %s %s\n" % (want, self.installed, self.installed_files_digest())).encode()

    @staticmethod
    def installed_md5sums():
        """dpkg's checksums of the installed build's files; None when it
        keeps none."""
        try:
            with open(os.path.join(DPKG_ADMIN, "info", "lumeo-deploy.md5sums"), "rb") as f:
                return f.read()
        except (IOError, OSError):
            return None

    def installed_files_digest(self):
        sums = self.installed_md5sums()
        return "none" if sums is None else hashlib.sha256(sums).hexdigest()

    def install_deb(self, name):
        want = self.p["package_sha256"].lower()
        if self.installed is not None and self.read_record(INSTALLED_RECORD) == self.installed_record(want):
            self.steps.setdefault("install", "installed already")
            return
        version = self.kept_version or self.package_version(name)
        downgrade = self.refuse_downgrade(name, version)
        if self.installed is not None:
            if self.installed == version and self.same_files():
                self.steps.setdefault("install", "installed already")
                if not self.check:
                    self.write_record(INSTALLED_RECORD, self.installed_record(want))
                return
        # The same version rebuilt (new passwords, same commit) has other
        # files: dpkg installs it again, where apt would see its version
        # installed and do nothing.
        self.diff_package(name, version)
        what = "%s (%s)%s" % (name, version, ", a downgrade from %s" % self.installed if downgrade else "")
        self.keep_for_revert()
        if self.check:
            self.change("would install " + what)
            self.steps["install"] = "would install"
            self.installed = version
            return
        # dpkg -i installs an older version as it installs a newer one.
        self.dpkg(["dpkg", "--force-confold", "-i", fd_path(self.package_fd)], "dpkg -i %s" % name)
        self.change("installed " + what)
        self.steps["install"] = "installed"
        self.installed = version
        self.write_record(INSTALLED_RECORD, self.installed_record(want))

    def refuse_downgrade(self, name, version):
        """True where VERSION is older than the installed one and
        allow_downgrade lets it be installed; a Failure where it does
        not."""
        if self.installed is None:
            return False
        rc, _, _ = self.run(["dpkg", "--compare-versions", self.installed, "gt", version])
        if rc != 0:
            return False
        if not self.p["allow_downgrade"]:
            raise Failure("lumeo-deploy %s is installed, newer than %s (%s): not downgraded, nothing changed "
                          "(lumeo_deploy_allow_downgrade=true installs it)" % (self.installed, name, version))
        return True

    def diff_package(self, name, version=None):
        self.diff_before.append("package: %s" % (self.installed or "not installed"))
        self.diff_after.append("package: %s" % (version or name))

    def same_files(self):
        """The package's files are those of the installed build: dpkg keeps
        their checksums, and the package carries them."""
        rc, sums, _ = self.run(["dpkg-deb", "-I", fd_path(self.package_fd), "md5sums"])
        installed = self.installed_md5sums()
        return rc == 0 and installed is not None and installed == sums.encode("utf-8", "surrogateescape")

    def dpkg(self, argv, what):
        """Runs dpkg holding its front-end lock, as apt does, waiting up to
        lock_timeout seconds for another package manager to let it go."""
        deadline = time.time() + self.p["lock_timeout"]
        lock = os.path.join(DPKG_ADMIN, "lock-frontend")
        fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o640)
        try:
            waited = lock_within(fd, fcntl.lockf, self.p["lock_timeout"], 1)
            if waited is None:
                raise Failure("%s: dpkg's lock %s was held by another process for %d seconds "
                              "(lumeo_deploy_lock_timeout); is apt running?" % (what, lock, self.p["lock_timeout"]))
            if waited:
                self.notes.append("waited for dpkg's lock")
            while True:
                rc, out, err = self.run(argv, env={"DPKG_FRONTEND_LOCKED": "1"})
                # A program that takes the database lock alone (not the
                # front-end's) makes dpkg give up at once: tried again.
                if rc != 0 and "locked by another process" in err and time.time() < deadline:
                    time.sleep(1)
                    continue
                if rc != 0:
                    raise Failure(self.command_error(what, rc, out, err))
                return
        finally:
            os.close(fd)
