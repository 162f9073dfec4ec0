#!/usr/bin/python
# -*- coding: utf-8 -*-
# Everything the role does on one host, in one module run: reads the host's
# state, installs the package, runs lumeo-deploy init and start and checks
# that the started services stay up.
#
# One run per host instead of one per step is what keeps the role cheap:
# over SSH, every module run costs the host a Python start and the
# controller a worker, a connection round and a result, several times what
# the work itself costs. The action plugin of the same name takes the
# task's options, works out the package's checksum on the controller and
# runs this module. The package's bytes travel in the run's own arguments
# (_package_data), and only where the host lacks them: a module run not
# given them answers so (needs_package), and the plugin runs it again with
# them; in a rolling rollout, once an earlier host needed them, the next
# hosts get them with their first run. Either way the module keeps a
# verified copy of its own before anything reads it.
#
# The options whose names begin with an underscore are the action plugin's
# to set: it refuses them in a task.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: lumeo_deploy_host
short_description: Install, initialise and start lumeo-deploy on one host
version_added: "1.0.0"
author: Lumeo platform operations (@lumeo-platform)
description:
  - Reads the host's state (the installed package, the settings files and
    the units), installs the lumeo-deploy package, runs C(lumeo-deploy init)
    where the host has not been initialised yet, and starts the services
    with C(lumeo-deploy start), checking every reply and, a few seconds
    later, that every unit it started is still active.
  - Done by an action plugin of the same name and this module. On the
    controller, the action plugin reads I(package) once, works out its
    SHA-256, and sends its bytes to the host only where the host keeps no
    copy with that checksum (it answers so, and the module runs a second
    time with them) or where I(send_package) says it most likely lacks
    them.
  - The role C(lumeo.deploy.lumeo_deploy) runs it as its one task, from its
    variables (C(lumeo_deploy_package) for I(package), and so on); it runs
    as a task of its own as well, in a play that becomes root.
  - The package is installed only from a copy that no account but root can
    change, kept in I(package_dir), which must belong to root and be
    writable by no other account or group, and checked by its SHA-256
    through the descriptor it is installed from. C(dpkg) reads that
    descriptor, but every message, C(dpkg)'s own included, names the kept
    copy by its path in I(package_dir).
  - I(package_dir) and I(state_dir) are reached as lumeo-deploy reaches its
    own folders, one component at a time from C(/), without a step another
    account could redirect; a missing one is made only where that holds
    (see I(package_dir)).
  - The monitor file, which decides whether a stopped pelm needs a start,
    is read as the tool reads it; one the tool would refuse (a FIFO, a
    link, more than 64 KiB) is not read, and the tool's start runs.
  - Before C(lumeo-deploy init) runs, a record that an init is under way is
    written durably in I(state_dir); it is removed once init has succeeded.
    A host that has the record is initialised again on the next run. A host
    with some settings files and not others, and no record, is refused.
  - The run's tags choose the parts done, C(--tags) or C(--skip-tags)
    naming C(lumeo_deploy_install), C(lumeo_deploy_init) or
    C(lumeo_deploy_start) (C(lumeo_deploy) names all three); the role's
    task is tagged C(always), so that Ansible runs it whatever the tags.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
options:
  package:
    description:
      - The Debian package. A path on the controller (a relative one is
        looked for as M(ansible.builtin.copy) looks for I(src), in the
        role's or the playbook's C(files/) folder), read only where it is a
        regular file; or an http(s) URL that the host fetches into
        I(package_dir) itself, then with I(package_sha256).
      - Its file name must match C(lumeo-deploy_*.deb); the copy kept on
        the host has that name.
      - Empty, nothing is installed.
    type: str
    default: ""
  package_sha256:
    description:
      - The package's SHA-256, as M(ansible.builtin.get_url) takes its
        I(checksum), C(sha256:<64 hexadecimal digits>), or the 64 digits
        alone. Another algorithm (C(sha1:...), C(md5:...)) is refused.
      - Required where I(package) is a URL, and what the host fetched is
        checked against it before use. For a path on the controller it
        may be left empty; given, the file is checked against it there.
    type: str
    default: ""
  send_package:
    description:
      - Send the package's bytes with the first module run, where the host
        most likely lacks them (in a rolling rollout, once a host of an
        earlier batch did). A host that keeps the package leaves them
        unused. False, they go with a second run, only to a host that asks
        for them. A check run never sends them.
    type: bool
    default: false
  package_dir:
    description:
      - Where the package is kept on the host. Made with mode 0700 where
        missing (the folders above it with 0755, all root's). An existing
        directory must be owned by root and writable by no other account
        and no group but root's; it is refused otherwise. Only the role's
        own C(lumeo-deploy_*.deb) copies, and copies interrupted earlier
        (C(.lumeo-deploy.*.tmp)), are touched.
      - Every folder on the way is judged as lumeo-deploy judges its own.
        From what root owns the way may go anywhere, from what an account
        owns only to what the same account owns (so a link another account
        owns is refused, and so is a folder to be made in an account's
        folder, such as the connecting account's home); a folder others may
        write is refused unless it has the sticky bit, and in a sticky one
        what comes next must be root's or the folder owner's. A refused way
        fails the host naming the folder, before anything is made.
    type: path
    default: /var/cache/lumeo-deploy
  state_dir:
    description:
      - Where the record of an init under way is kept (and what the last
        installation and start found, so that a run with nothing to change
        reads less), a directory made with mode 0700 where missing, with
        the same rules as I(package_dir) for it and the folders on the way.
    type: path
    default: /var/lib/lumeo-deploy-role
  lock_timeout:
    description:
      - Seconds to wait for dpkg's lock when another package manager holds
        it, as the apt module's option of the same name.
    type: int
    default: 60
  binary:
    description:
      - The installed tool.
    type: path
    default: /usr/sbin/lumeo-deploy
  root:
    description:
      - The install root the tool was built for.
    type: path
    default: /opt/morrowdale
  corda_ident:
    description:
      - The corda identifier typed at init's prompt, one word, quoted
        (YAML reads C(0042) unquoted as the number 34, which is refused).
        Required only when init runs; never shown in any output.
    type: str
  umask:
    description:
      - Octal umask for init and start, which create the settings files,
        quoted (YAML reads C(0027) unquoted as the number 23, which is
        refused).
    type: str
    default: "0027"
  reinit:
    description:
      - Run init even though the settings files exist (new token seeds).
    type: bool
    default: false
  restart_after_init:
    description:
      - After init has run, restart the services that were running before
        it, so that they read the new token seeds.
    type: bool
    default: false
  start:
    description:
      - Start the services.
    type: bool
    default: true
  start_services:
    description:
      - Services to start one by one, in this order. Empty, all of them in
        the tool's own order.
    type: list
    elements: str
    default: []
  start_timeout:
    description:
      - Seconds each run of C(lumeo-deploy start) may take; a run still
        going then is stopped (TERM, then KILL five seconds later) and the
        host fails.
    type: int
    default: 120
  health_delay:
    description:
      - Seconds after the start at which every unit it started must still
        be active.
    type: int
    default: 3
  initialised_services:
    description:
      - The services whose settings file (C(ROOT/SERVICE/cfg/settings.yaml))
        init always writes. The default is the tool's; change it only for a
        build of the tool that differs.
    type: list
    elements: str
    default: [corda, velkin, vistal, stower]
  units:
    description:
      - The units start controls, in the order of its all-services mode.
        The default is the tool's.
    type: list
    elements: str
    default: [corda, velkin, vistal, pelm]
  all_units:
    description:
      - Every service's unit. The default is the tool's.
    type: list
    elements: str
    default: [corda, velkin, vistal, pelm, stower]
  pelm_off_reply:
    description:
      - The tool's reply to a start of pelm when its monitor file switches
        it off. The default is the tool's.
    type: str
    default: "pelm已设置为不启动,跳过"
attributes:
  action:
    support: full
  async:
    support: none
  bypass_host_loop:
    support: none
  check_mode:
    support: full
    details: Reads everything the real run reads, refuses what it would
      refuse, and says what it would do; nothing on the host changes.
  diff_mode:
    support: partial
    details:
      - The installed package's version before and the one after, where
        the package is installed. In check mode, on a host that keeps no
        copy of it, the version after is the one read on the controller,
        and the package's file name where it cannot be read there (a
        package given by its URL, or one whose control archive is
        compressed with zstd).
      - The settings files init would write, each present or missing
        before and "written by init" after; not their text, which init
        makes on the host with new token seeds and passwords.
      - Nothing for the start; the message says which services it started.
  platform:
    platforms: debian
    support: full
    details: Debian hosts under systemd, as root (C(become)).
notes:
  - Runs as root (C(become)).
seealso:
  - module: ansible.builtin.apt
  - module: ansible.builtin.get_url
"""

EXAMPLES = r"""
# The role runs this as its one task; as a task of its own, in a play that
# becomes root, the package taken from the playbook's files/ folder:
- name: Install, initialise and start lumeo-deploy
  lumeo.deploy.lumeo_deploy_host:
    package: lumeo-deploy_21.20261215T101500+g0054217_amd64.deb
    corda_ident: "{{ lumeo_deploy_corda_ident }}"

- name: Install a package the hosts fetch themselves, checked by its SHA-256
  lumeo.deploy.lumeo_deploy_host:
    package: https://packages.example.net/lumeo-deploy_21.20261215T101500+g0054217_amd64.deb
    package_sha256: sha256:9f2c0e3d6b1a4f5e8c7d0b2a1e4f6c8d0a2b4c6e8f0a1b3c5d7e9f1a3b5c7d9e
    corda_ident: "{{ lumeo_deploy_corda_ident }}"

- name: Start two services one by one, on a host set up already
  lumeo.deploy.lumeo_deploy_host:
    start_services: [corda, pelm]

- name: Re-initialise, restarting the services that were running
  lumeo.deploy.lumeo_deploy_host:
    reinit: true
    restart_after_init: true
    corda_ident: "{{ lumeo_deploy_corda_ident }}"
"""

RETURN = r"""
msg:
  description: What changed (or, in check mode, would), then what did not.
  returned: always
  type: str
  sample: installed lumeo-deploy_1.4.0-1_amd64.deb (1.4.0-1); started all services
done:
  description: What changed, in order.
  returned: always
  type: list
  elements: str
notes:
  description: What did not change but is worth a word.
  returned: always
  type: list
  elements: str
steps:
  description: What each part did (C(install), C(init), C(start)), a word
    for each part run; parts not run are left out.
  returned: always
  type: dict
  sample: {"install": "installed", "init": "not needed", "start": "started"}
version_before:
  description: The installed version of lumeo-deploy before the run, empty when none was.
  returned: always
  type: str
  sample: 1.3.2-1
version_after:
  description: The installed version after the run (in check mode, the one that would be).
  returned: always
  type: str
  sample: 1.4.0-1
installed:
  description: The same as I(version_after).
  returned: always
  type: str
package_copied:
  description: The host kept a copy of the package from the bytes the
    controller sent; in a rolling rollout, what sets I(send_package) for
    the next batch.
  returned: when true
  type: bool
init:
  description: Whether init ran.
  returned: when init ran
  type: bool
started:
  description: The units started by this run.
  returned: when the start ran
  type: list
  elements: str
"""

import base64
import binascii
import errno
import fcntl
import hashlib
import json
import os
import re
import stat
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six.moves.urllib.parse import urlsplit

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import (
        Refused, open_root_folder, owned_safely, read_bounded)
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same file, under a
    # name of its own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_safe_folder import (
        Refused, open_root_folder, owned_safely, read_bounded)

PACKAGE_NAME = re.compile(r"^lumeo-deploy_[^/]*\.deb$")
# A copy being written; one that outlived its run was interrupted.
TEMP_PREFIX = ".lumeo-deploy."
TEMP_SUFFIX = ".tmp"
DPKG_ADMIN = "/var/lib/dpkg"
INIT_RECORD = "init-under-way"
# The monitor file's checksum when the last start found pelm switched off.
PELM_OFF_RECORD = "pelm-off"
# The package last installed: its SHA-256, version and installed files.
INSTALLED_RECORD = "installed"
STEPS = ("install", "init", "start")
# As much of the monitor file as the tool reads: a larger one it refuses.
MONITOR_MAX_BYTES = 64 * 1024


class Failure(Exception):
    """Ends the run with the host failed and this message."""


def sha256_fd(fd):
    digest = hashlib.sha256()
    os.lseek(fd, 0, os.SEEK_SET)
    while True:
        block = os.read(fd, 1 << 20)
        if not block:
            return digest.hexdigest()
        digest.update(block)


def fd_path(fd):
    """A path to the open file itself, for the commands that read it:
    whatever happens to its name, they read what was checked."""
    return "/proc/%d/fd/%d" % (os.getpid(), fd)


def decode_package(data):
    try:
        return base64.b64decode(data, validate=True)
    except (binascii.Error, ValueError) as e:
        raise Failure("_package_data is not the package in base64: %s" % e)


def command_error(what, rc, out, err):
    text = (err.strip() or out.strip() or "no message")
    return "%s failed (exit status %d): %s" % (what, rc, text)


class Host:
    def __init__(self, module):
        self.module = module
        self.p = module.params
        self.check = module.check_mode
        self.done = []  # what changed, in order, for the message
        self.notes = []  # what did not change but is worth a word
        self.steps = {}
        self.changed = False
        self.installed = None  # the installed version, None when none is
        self.version_before = None
        self.facts = {}
        self.units = {}
        self.diff_before = []
        self.diff_after = []
        self.package_fd = None
        # The kept copy's path, which messages show where dpkg was given
        # the descriptor's /proc path.
        self.package_path = None

    # --- running programs ---------------------------------------------

    def run(self, argv, data=None, umask=None, what=None, env=None):
        environ = {"LANG": "C", "LC_ALL": "C"}
        environ.update(env or {})
        rc, out, err = self.module.run_command(
            argv, data=data, binary_data=data is None, umask=umask, environ_update=environ)
        if what is not None and rc != 0:
            raise Failure(self.command_error(what, rc, out, err))
        return rc, out, err

    def command_error(self, what, rc, out, err):
        return command_error(what, rc, self.named(out), self.named(err))

    def named(self, text):
        """TEXT with the package's descriptor path, which dpkg and dpkg-deb
        were given and print, replaced by the kept copy's path: the name
        the operator knows it by."""
        if self.package_fd is None:
            return text
        return re.sub(re.escape(fd_path(self.package_fd)) + r"(?![0-9])",
                      lambda _: self.package_path, text)

    def umask(self):
        return int(self.p["umask"], 8)

    # --- the host's state ---------------------------------------------

    def read_state(self):
        rc, out, _ = self.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", "lumeo-deploy"])
        status, _, version = out.partition("\t") if rc == 0 else ("", "", "")
        self.installed = version if status == "install ok installed" else None
        self.version_before = self.installed

    def read_units(self):
        """Each unit's active state and, for pelm where it is not active,
        its unit file state: the only one the run decides anything by.
        list-units answers from what the service manager holds already,
        where "systemctl show" makes it put together every property of
        every unit, at about five times the cost to the manager; a unit
        file state costs about as much as that whole show, and only
        pelm's is wanted."""
        names = [u + ".service" for u in self.p["all_units"]]
        _, out, _ = self.run(["systemctl", "list-units", "--all", "--full", "--plain", "--no-legend",
                              "--no-pager", "--type=service", "--"] + names, what="systemctl list-units")
        # A unit the manager has not loaded is not listed: it is inactive,
        # as "systemctl show" would have said.
        active = dict((u, "inactive") for u in self.p["all_units"])
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[0].endswith(".service") and fields[0][:-len(".service")] in active:
                active[fields[0][:-len(".service")]] = fields[2]
        self.units = dict((u, (state, "")) for u, state in active.items())
        if "pelm" in self.units and active["pelm"] != "active":
            self.units["pelm"] = (active["pelm"], self.unit_file_state("pelm"))

    def unit_file_state(self, unit):
        """enabled, disabled, masked and the like; empty where the unit has
        no file."""
        rc, out, err = self.run(["systemctl", "is-enabled", "--", unit + ".service"])
        if out.strip():
            return out.strip().splitlines()[0]
        if "No such file or directory" in err or "not found" in err:
            return ""
        raise Failure(self.command_error("systemctl is-enabled %s.service" % unit, rc, out, err))

    def active(self, unit):
        return self.units.get(unit, ("", ""))[0] == "active"

    # --- install --------------------------------------------------------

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
        self.change("would install %s%s" % (name, " (%s)" % version if version else ""))
        self.steps["install"] = "would install"
        self.diff_package(name, version or None)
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
                os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            except BaseException:
                try:
                    os.unlink(tmp, dir_fd=dir_fd)
                except OSError:
                    pass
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
        version = self.package_version(name)
        if self.installed is not None:
            rc, _, _ = self.run(["dpkg", "--compare-versions", self.installed, "gt", version])
            if rc == 0:
                raise Failure("lumeo-deploy %s is installed, newer than %s (%s): not downgraded"
                              % (self.installed, name, version))
            if self.installed == version and self.same_files():
                self.steps.setdefault("install", "installed already")
                if not self.check:
                    self.write_record(INSTALLED_RECORD, self.installed_record(want))
                return
        # The same version rebuilt (new passwords, same commit) has other
        # files: dpkg installs it again, where apt would see its version
        # installed and do nothing.
        self.diff_package(name, version)
        if self.check:
            self.change("would install %s (%s)" % (name, version))
            self.steps["install"] = "would install"
            self.installed = version
            return
        self.dpkg(["dpkg", "--force-confold", "-i", fd_path(self.package_fd)], "dpkg -i %s" % name)
        self.change("installed %s (%s)" % (name, version))
        self.steps["install"] = "installed"
        self.installed = version
        self.write_record(INSTALLED_RECORD, self.installed_record(want))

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
            waited = False
            while True:
                try:
                    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except (IOError, OSError) as e:
                    if e.errno not in (errno.EACCES, errno.EAGAIN):
                        raise
                if time.time() >= deadline:
                    raise Failure("%s: dpkg's lock %s was held by another process for %d seconds "
                                  "(lumeo_deploy_lock_timeout); is apt running?" % (what, lock, self.p["lock_timeout"]))
                waited = True
                time.sleep(1)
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

    # --- init -------------------------------------------------------------

    def settings_files(self):
        return [os.path.join(self.p["root"], s, "cfg", "settings.yaml") for s in self.p["initialised_services"]]

    def init(self):
        files = self.settings_files()
        missing = [f for f in files if not os.path.isfile(f)]
        under_way = self.read_record(INIT_RECORD) is not None
        if under_way:
            why = "an earlier init did not finish"
        elif self.p["reinit"]:
            why = "re-initialisation requested"
        elif len(missing) == len(files):
            why = "missing " + ", ".join(missing)
        elif missing:
            # Some files and not others, with no init under way: a file
            # deleted since, perhaps by its service's own account. That is
            # no reason to make every service's token seeds anew.
            raise Failure("settings files missing: %s, while the others exist and no init is under way: "
                          "not re-initialised on that account: run with lumeo_deploy_reinit=true to "
                          "rewrite all five" % ", ".join(missing))
        else:
            self.notes.append("init not needed")
            self.steps["init"] = "not needed"
            return
        self.check_ident()
        restart = [u for u in self.p["units"] if self.active(u)] if self.p["restart_after_init"] else []
        self.diff_before.extend("%s: %s" % (f, "missing" if f in missing else "present") for f in files)
        self.diff_after.extend("%s: written by init" % f for f in files)
        if self.check:
            self.change("would run lumeo-deploy init: %s%s" % (
                why, ("; then restart " + (", ".join(restart) or "nothing, none running"))
                if self.p["restart_after_init"] else ""))
            self.steps["init"] = "would run"
            return
        # The record that an init is under way, on disk before init starts:
        # a host cut off in the middle of init is initialised again.
        if not under_way:
            self.write_record(INIT_RECORD, b"lumeo-deploy init started\n")
        # Standard input answers both prompts: the confirmation, then the
        # identifier. Its output is never shown: only its error lines.
        rc, out, err = self.run([self.p["binary"], "init"], data="Y\n" + self.p["corda_ident"], umask=self.umask())
        if rc != 0:
            lines = [line for line in err.splitlines() if line.startswith("lumeo-deploy: error: ")]
            lines = lines or [line for line in err.splitlines() if line.strip()] or ["no error line"]
            raise Failure("lumeo-deploy init failed (exit status %d): %s; it runs again on the next run"
                          % (rc, " ".join(lines)))
        self.remove_record(INIT_RECORD)
        self.change("ran lumeo-deploy init (%s)" % why)
        self.steps["init"] = "ran"
        self.facts["init"] = True
        # Running services keep the token seeds they read at start-up; a
        # restart makes them read the new ones. try-restart leaves alone a
        # unit that stopped meanwhile.
        if restart:
            self.run(["systemctl", "try-restart", "--"] + [u + ".service" for u in restart],
                     what="systemctl try-restart")
            self.change("restarted " + ", ".join(restart))

    def check_ident(self):
        ident = self.p["corda_ident"]
        if ident is None or not re.match(r"^\S+$", ident):
            raise Failure("lumeo_deploy_corda_ident must be set for %s (one word, no blanks)"
                          % (self.p["_host"] or "this host"))

    def judge_state_dir(self):
        """The way to state_dir, judged before anything changes: a host
        whose records could not be kept fails before it installs or starts
        anything, in check mode too."""
        dir_fd, _ = open_root_folder(self.p["state_dir"])
        if dir_fd is not None:
            os.close(dir_fd)

    def read_record(self, name):
        """The content of record NAME in state_dir, None where there is
        none. The directory is checked first: a record another account
        could have put there would be a licence to re-initialise."""
        dir_fd, _ = open_root_folder(self.p["state_dir"])
        if dir_fd is None:
            return None
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd)
        except OSError as e:
            if e.errno == errno.ENOENT:
                return None
            raise
        finally:
            os.close(dir_fd)
        try:
            return os.read(fd, 4096)
        finally:
            os.close(fd)

    def write_record(self, name, data):
        """Record NAME in state_dir, on disk (file and directory synced)
        before this returns."""
        dir_fd, _ = open_root_folder(self.p["state_dir"], make=True)
        try:
            tmp = "%s.%d.tmp" % (name, os.getpid())
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600, dir_fd=dir_fd)
            try:
                os.write(fd, data)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)

    def remove_record(self, name):
        dir_fd, _ = open_root_folder(self.p["state_dir"])
        if dir_fd is None:
            return
        try:
            try:
                os.unlink(name, dir_fd=dir_fd)
            except OSError as e:
                if e.errno != errno.ENOENT:
                    raise
                return
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)

    # --- start ------------------------------------------------------------

    def pelm_disabled(self):
        return not self.active("pelm") and self.units.get("pelm", ("", ""))[1] == "disabled"

    def monitor_digest(self):
        """The monitor file's SHA-256 ("absent" where there is none, which
        the tool takes as pelm switched off): what switches pelm on and
        off. None where the tool would refuse the file or it cannot be read
        (a FIFO, a link, more than 64 KiB, a folder on the way others could
        redirect): that never matches a record, so the tool's start runs
        and decides."""
        path = os.path.join(self.p["root"], "vistal", "cfg", "monitor.yaml")
        try:
            data = read_bounded(path, MONITOR_MAX_BYTES)
        except (Refused, IOError, OSError):
            return None
        return b"absent" if data is None else hashlib.sha256(data).hexdigest().encode()

    def pelm_off(self):
        """pelm stopped and disabled, as the tool left it after a start that
        found it switched off, with the monitor file unchanged since."""
        if not self.pelm_disabled():
            return False
        digest = self.monitor_digest()
        return digest is not None and self.read_record(PELM_OFF_RECORD) == digest

    def start(self):
        services = self.p["start_services"]
        wanted = services or self.p["units"]
        to_start = [u for u in wanted if not self.active(u)]
        # With every unit asked for active, the tool's start would start
        # nothing; it is not run, as its enable of pelm costs the host a
        # reload of the whole service manager. pelm switched off counts as
        # running, unless pelm alone is asked for.
        needed = [u for u in to_start if not (u == "pelm" and self.pelm_off() and len(wanted) > 1)]
        if self.check:
            message = "would run lumeo-deploy start %s; not active now: %s" % (
                ", ".join(services) if services else "for all services", ", ".join(to_start) or "none")
            if needed:
                self.change(message)
                self.steps["start"] = "would start"
            else:
                self.notes.append("every service asked for is active" + ("" if not to_start else ", pelm switched off"))
                self.steps["start"] = "nothing to start"
            return
        if not needed:
            self.notes.append("every service asked for is active" + ("" if not to_start else ", pelm switched off"))
            self.steps["start"] = "nothing to start"
            return
        for service in services or [""]:
            before = dict(self.units)
            reply = self.run_start(service)
            self.read_units()
            label = service or "all services"
            if reply["code"] != 200:
                raise Failure("%s: %s" % (start_command(service), reply["mesg"]))
            if reply["mesg"] == self.p["pelm_off_reply"]:
                if self.units != before:
                    self.change("pelm: " + reply["mesg"])
                else:
                    self.notes.append("pelm: " + reply["mesg"])
            elif self.units != before:
                self.change("started " + label)
        started = [u for u in to_start if self.active(u)]
        # The health check: a unit that starts and fails a moment later has
        # already been reported started.
        time.sleep(self.p["health_delay"])
        self.read_units()
        down = ["%s: %s" % (u, self.units.get(u, ("unknown", ""))[0])
                for u in to_start
                if not self.active(u) and not (u == "pelm" and self.units.get(u, ("", ""))[1] != "enabled")]
        if down:
            raise Failure("not active %d seconds after lumeo-deploy start: %s"
                          % (self.p["health_delay"], ", ".join(down)))
        # What lets the next run leave pelm alone while it stays switched off.
        if "pelm" in wanted:
            digest = self.monitor_digest() if self.pelm_disabled() else None
            if digest is not None:
                self.write_record(PELM_OFF_RECORD, digest)
            elif self.read_record(PELM_OFF_RECORD) is not None:
                self.remove_record(PELM_OFF_RECORD)
        self.steps["start"] = "started"
        self.facts["started"] = started

    def run_start(self, service):
        """One run of the tool's start, under timeout(1): it runs the tool
        in a process group of its own and sends the group TERM at the limit,
        then KILL five seconds later."""
        limit = self.p["start_timeout"]
        argv = ["timeout", "--kill-after=5", str(limit), self.p["binary"], "start"] + ([service] if service else [])
        began = time.time()
        rc, out, err = self.run(argv, umask=self.umask())
        if rc == 124 or (rc == 137 and time.time() - began >= limit):
            raise Failure("%s: no reply within %d seconds, stopped" % (start_command(service), limit))
        if rc != 0:
            raise Failure(self.command_error(start_command(service), rc, "", err))
        text = out.strip()
        if not text:
            return {"code": 200, "mesg": "OK"}
        try:
            reply = json.loads(text)
            return {"code": int(reply["code"]), "mesg": str(reply["mesg"])}
        except (ValueError, KeyError, TypeError):
            raise Failure("%s: not a reply: %s" % (start_command(service), text[:200]))

    def change(self, what):
        self.changed = True
        self.done.append(what)

    def result(self):
        res = dict(changed=self.changed, done=self.done, notes=self.notes, steps=self.steps,
                   version_before=self.version_before or "", version_after=self.installed or "",
                   installed=self.installed or "", **self.facts)
        if self.module._diff and (self.diff_before or self.diff_after):
            res["diff"] = dict(before_header="%s before" % (self.p["_host"] or "host"),
                               after_header="%s after" % (self.p["_host"] or "host"),
                               before="".join(line + "\n" for line in self.diff_before),
                               after="".join(line + "\n" for line in self.diff_after))
        return res


def start_command(service):
    """How a run of start is named in messages: "lumeo-deploy start", with
    the service where one is given."""
    return "lumeo-deploy start" + (" " + service if service else "")


def converge(module):
    """Does the parts asked for; returns the result for exit_json, or raises
    Failure with the partial result in its second argument."""
    host = Host(module)
    steps = (module.params["_steps"] or ",".join(STEPS)).split(",")
    try:
        try:
            host.read_state()
            host.judge_state_dir()
            if "install" in steps:
                host.install()
                if host.facts.get("needs_package"):
                    res = host.result()
                    res["msg"] = "the host needs the package"
                    return res
            if "init" in steps or "start" in steps:
                host.read_units()
            if "init" in steps:
                host.init()
            if "start" in steps and module.params["start"]:
                host.start()
        finally:
            if host.package_fd is not None:
                os.close(host.package_fd)
    except (IOError, OSError) as e:
        raise Failure("%s%s" % (e.strerror or e, " (%s)" % e.filename if getattr(e, "filename", None) else ""),
                      host.result())
    except (Failure, Refused) as failure:
        raise Failure(str(failure), host.result())
    res = host.result()
    res["msg"] = "; ".join((host.done or ["nothing changed"]) + host.notes)
    return res


ARGUMENT_SPEC = dict(
    package=dict(type="str", default=""),
    package_sha256=dict(type="str", default=""),
    # The action plugin's alone: taken, and left unused.
    send_package=dict(type="bool", default=False),
    package_dir=dict(type="path", default="/var/cache/lumeo-deploy"),
    state_dir=dict(type="path", default="/var/lib/lumeo-deploy-role"),
    lock_timeout=dict(type="int", default=60),
    binary=dict(type="path", default="/usr/sbin/lumeo-deploy"),
    root=dict(type="path", default="/opt/morrowdale"),
    corda_ident=dict(type="str", no_log=True),
    umask=dict(type="str", default="0027"),
    reinit=dict(type="bool", default=False),
    restart_after_init=dict(type="bool", default=False),
    start=dict(type="bool", default=True),
    start_services=dict(type="list", elements="str", default=[]),
    start_timeout=dict(type="int", default=120),
    health_delay=dict(type="int", default=3),
    initialised_services=dict(type="list", elements="str", default=["corda", "velkin", "vistal", "stower"]),
    units=dict(type="list", elements="str", default=["corda", "velkin", "vistal", "pelm"]),
    all_units=dict(type="list", elements="str", default=["corda", "velkin", "vistal", "pelm", "stower"]),
    pelm_off_reply=dict(type="str", default="pelm已设置为不启动,跳过"),
    # Set by the action plugin, which refuses them in a task: the parts the
    # run's tags select, the host's inventory name for messages, and the
    # package's bytes and version as the controller read them.
    # Plain text with no default, as validate-modules takes an option it
    # does not find documented; the parts are comma-separated, and unset,
    # every part is done.
    _steps=dict(type="str"),
    _host=dict(type="str"),
    _package_data=dict(type="str", no_log=True),
    _package_version=dict(type="str"),
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    try:
        res = converge(module)
    except Failure as failure:
        partial = failure.args[1] if len(failure.args) > 1 else {}
        module.fail_json(msg=str(failure.args[0]), **partial)
    module.exit_json(**res)


if __name__ == "__main__":
    main()
