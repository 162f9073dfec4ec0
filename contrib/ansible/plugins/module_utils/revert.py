# -*- coding: utf-8 -*-
# Putting a host back as it was, for lumeo_deploy_host: before the run's
# first change (dpkg, or init), what the host runs is kept (the installed
# build's copy, the five settings files with their owner, group, mode and
# ACL, each unit's active and boot state); when the services fail after
# that change, all of it is put back and checked again.
#
# What is kept is root's alone: a record and the copies of the settings
# files (which hold the platform's passwords) in state_dir, mode 0600 and
# synced before the change begins. The record says where the host stands:
# "changing" while the run's change is unconfirmed, "reverting" once the
# putting back has begun. A run cut off anywhere leaves it, and the next
# run goes on from it: a revert under way is finished first; a change left
# unconfirmed keeps the state before it as the one to go back to. A run
# whose services are confirmed up removes record and copies.
#
# Not put back: what the services themselves wrote, or changed on their
# start (their data, a migration); the package's copy of the earlier build
# stays in package_dir, for the next revert.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import hashlib
import json
import os
import stat

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.boot import BOOT_RECORD, NOT_ENABLED
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure, error_text, fd_path, show_blocks
    from ansible_collections.lumeo.deploy.plugins.module_utils.package import (
        EARLIER_PACKAGE, TEMP_PREFIX, TEMP_SUFFIX, installed_copy, sha256_fd)
    from ansible_collections.lumeo.deploy.plugins.module_utils.records import (
        INSTALLED_RECORD, PELM_OFF_RECORD)
    from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import (
        Refused, discard, open_root_folder, owned_safely, read_file, remove_file, replace_file)
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_boot import BOOT_RECORD, NOT_ENABLED
    from ansible.module_utils.lumeo_deploy_commands import Failure, error_text, fd_path, show_blocks
    from ansible.module_utils.lumeo_deploy_package import (
        EARLIER_PACKAGE, TEMP_PREFIX, TEMP_SUFFIX, installed_copy, sha256_fd)
    from ansible.module_utils.lumeo_deploy_records import INSTALLED_RECORD, PELM_OFF_RECORD
    from ansible.module_utils.lumeo_deploy_safe_folder import (
        Refused, discard, open_root_folder, owned_safely, read_file, remove_file, replace_file)

REVERT_RECORD = "revert"
# The copy of SERVICE's settings file is the record "revert-SERVICE.yaml".
COPY_RECORD = "revert-%s.yaml"
# Far more than any settings file the tool writes; a larger one is not a
# settings file, and is not copied.
SETTINGS_MAX_BYTES = 1 << 20
RECORD_MAX_BYTES = 1 << 20
UNIT_PROPERTIES = "Id,LoadState,ActiveState"
# The states from which a unit is running, or about to.
UP_STATES = ("active", "activating", "reloading")


class Snapshot(object):
    """What the host ran before the change: the record's content."""

    def __init__(self, data):
        self.data = data

    @property
    def version(self):
        return self.data["version"]

    @property
    def phase(self):
        return self.data.get("phase", "changing")

    def to_bytes(self):
        return (json.dumps(self.data, sort_keys=True) + "\n").encode()


def unit_states(text, units, file_states):
    """UNIT -> [ActiveState, unit file state] from one "systemctl show" of
    UNITS and FILE_STATES (Boot.unit_file_states); a unit the manager
    cannot find is inactive, with no file."""
    found = {}
    for props in show_blocks(text):
        unit = props.get("Id", "")
        if unit.endswith(".service"):
            found[unit[:-len(".service")]] = props
    states = {}
    for u in units:
        props = found.get(u, {})
        if props.get("LoadState") == "not-found":
            states[u] = ["inactive", ""]
        else:
            states[u] = [props.get("ActiveState", "inactive"), file_states.get(u) or ""]
    return states


def unit_changes(before, now, order):
    """What puts the units back as BEFORE from NOW (both UNIT ->
    [ActiveState, UnitFileState]): the units to enable, to disable, to
    stop and to restart, each in ORDER. Every unit that ran before is restarted, on the
    build and the settings put back; one stopped before stays stopped. Only
    enabled and not enabled are told apart: a static or masked unit is
    not the run's to change."""
    enable, disable, stop, restart = [], [], [], []
    for u in [u for u in order if u in before]:
        was_active, was_file = before[u]
        is_active, is_file = now.get(u, ["inactive", ""])
        if was_file == "enabled" and is_file in NOT_ENABLED:
            enable.append(u)
        elif was_file in NOT_ENABLED and is_file == "enabled":
            disable.append(u)
        if was_active == "active":
            restart.append(u)
        elif is_active in UP_STATES:
            stop.append(u)
    return enable, disable, stop, restart


def listed(units):
    return ", ".join(units) or "none"


class Revert:
    """The part of the module's Host that keeps what the host ran before
    the run's change and puts it back. Expects Commands, Records, Package,
    Settings, Boot and Health beside it, and self.p, self.check, self.installed,
    self.version_before, self.notes, self.diff_before, self.diff_after and
    self.change(what)."""

    snapshot = None
    # Why no revert is possible, where none is (a first installation).
    no_revert = None

    def settings_paths(self):
        return [(s, self.settings_file(s)) for s in self.p["all_units"]]

    def read_unit_states(self):
        units = self.p["all_units"]
        argv = ["systemctl", "show", "--property=" + UNIT_PROPERTIES, "--"] + [u + ".service" for u in units]
        _, out, _ = self.run(argv, what="systemctl show")
        return unit_states(out, units, self.unit_file_states(units))

    # --- at the start of the run ---------------------------------------

    def load_snapshot(self):
        data = self.read_record(REVERT_RECORD, RECORD_MAX_BYTES)
        if data is None:
            return None
        try:
            return Snapshot(json.loads(data.decode("utf-8")))
        except (ValueError, UnicodeDecodeError):
            raise Failure("the record %s of what to put back is not readable: remove it by hand, "
                          "with the copies revert-*.yaml beside it, once the host is as it should be"
                          % os.path.join(self.p["state_dir"], REVERT_RECORD))

    def resume_revert(self):
        """Goes on from what an earlier run left: a revert under way is
        finished before anything else; an unconfirmed change keeps the
        state before it as this run's to go back to."""
        snapshot = self.load_snapshot()
        if snapshot is None:
            return
        if not self.p["revert"]:
            if self.check:
                self.change("would drop what an earlier run kept to put back (revert=false)")
                return
            self.drop_snapshot()
            self.change("dropped what an earlier run kept to put back (revert=false)")
            return
        if snapshot.phase != "reverting":
            self.snapshot = snapshot
            return
        if self.check:
            self.change("would finish the revert to %s cut off in an earlier run" % snapshot.version)
            return
        self.snapshot = snapshot
        self.put_back(snapshot.data.get("why", ""))
        self.change("finished the revert to %s cut off in an earlier run" % snapshot.version)
        # What the rest of the run starts from: the host as put back.
        self.read_installed()

    # --- before the change ---------------------------------------------

    def keep_for_revert(self):
        """Called before each change a revert would undo (dpkg, init):
        the first time, keeps what the host runs now."""
        if self.snapshot is not None or self.no_revert is not None or not self.p["revert"]:
            return
        # The build installed now, before the change: after a revert this
        # run finished, no longer the one it found.
        if self.installed is None:
            self.no_revert = "nothing earlier to go back to (lumeo-deploy was not installed before this run)"
            return
        package = self.keep_earlier_build()
        files = []
        for service, path in self.settings_paths():
            try:
                found = read_file(path, SETTINGS_MAX_BYTES)
            except (Refused, IOError, OSError) as e:
                raise Failure("cannot keep %s to put back should the services fail: %s: refused before "
                              "the package is installed or init runs" % (path, e))
            files.append((service, path, found))
        units = self.read_unit_states()
        data = dict(phase="changing", version=self.installed, package=package, units=units, files=[],
                    installed_files=self.installed_files_digest())
        for service, path, found in files:
            entry = dict(path=path, service=service)
            if found is not None:
                entry.update(uid=found.st.st_uid, gid=found.st.st_gid, mode=stat.S_IMODE(found.st.st_mode),
                             sha256=hashlib.sha256(found.data).hexdigest(),
                             acl=None if found.acl is None else base64.b64encode(found.acl).decode())
            data["files"].append(entry)
        snapshot = Snapshot(data)
        summary = "lumeo-deploy %s%s, %d settings files, units active: %s, enabled at boot: %s" % (
            self.installed, "" if package else " (no copy of its package kept)",
            len([f for f in files if f[2] is not None]),
            listed([u for u in units if units[u][0] == "active"]),
            listed([u for u in units if units[u][1] == "enabled"]))
        if self.check:
            self.notes.append("would keep, to put back should the services fail: " + summary)
            self.diff_after.append("kept to put back: " + summary)
            self.snapshot = snapshot
            return
        # The copies first, the record last: a record names only copies
        # that are whole on disk.
        for service, path, found in files:
            if found is not None:
                self.write_record(COPY_RECORD % service, found.data)
        self.write_record(REVERT_RECORD, snapshot.to_bytes())
        self.snapshot = snapshot

    def keep_earlier_build(self):
        """A second name (EARLIER_PACKAGE) in package_dir for the copy of
        the installed build, which the install replaces or removes; what
        the record says of it, None where no copy of it is kept."""
        dir_fd, _ = open_root_folder(self.p["package_dir"])
        if dir_fd is None:
            return None
        try:
            found = installed_copy(self, dir_fd)
            if found is None:
                return None
            name, sha = found
            if name != EARLIER_PACKAGE and not self.check:
                # Named as the copies being written are: one a kill left
                # behind is removed by the next run that installs.
                tmp = "%searlier.%d%s" % (TEMP_PREFIX, os.getpid(), TEMP_SUFFIX)
                discard(tmp, dir_fd)
                os.link(name, tmp, src_dir_fd=dir_fd, dst_dir_fd=dir_fd, follow_symlinks=False)
                os.rename(tmp, EARLIER_PACKAGE, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
                os.fsync(dir_fd)
            return dict(file=EARLIER_PACKAGE, sha256=sha, version=self.installed)
        finally:
            os.close(dir_fd)

    # --- after the run --------------------------------------------------

    def drop_snapshot(self):
        """The record and the copies removed: the record first, so that a
        cut here leaves no record naming a copy that is gone (a copy left
        behind is written over by the next run that keeps one, or removed
        by remove.yml)."""
        self.remove_record(REVERT_RECORD)
        for service, _ in self.settings_paths():
            self.remove_record(COPY_RECORD % service)
        self.snapshot = None

    def confirmed(self, started):
        """The run ended with the services up (STARTED: the start ran and
        found or made them so): nothing to go back to. A run that left out
        the start keeps what it kept, for the run that starts them."""
        if self.snapshot is not None and started and not self.check:
            self.drop_snapshot()

    def services_failed(self, why):
        """The message the host fails with once the services failed after
        the run began: put back where something was kept, or why not."""
        if self.check:
            return why
        if self.snapshot is None:
            if self.no_revert is not None:
                self.facts["revert"] = "nothing earlier"
                return "%s; not reverted: %s" % (why, self.no_revert)
            if not self.p["revert"] and self.changed_host():
                self.facts["revert"] = "off"
                return "%s; not reverted (lumeo_deploy_revert=false): left as it failed" % why
            return why
        version = self.snapshot.version
        self.put_back(why)
        return "reverted to %s: %s" % (version, why)

    def changed_host(self):
        return any(self.steps.get(s) in ("installed", "ran") for s in ("install", "init"))

    # --- putting back ---------------------------------------------------

    def put_back(self, why):
        """Puts the host back as the snapshot says, then watches the units
        that ran before. Raises Failure naming what failed and the state
        the host is left in."""
        snapshot = self.snapshot
        snapshot.data["phase"] = "reverting"
        snapshot.data["why"] = why
        self.write_record(REVERT_RECORD, snapshot.to_bytes())
        files_put_back = False
        step = "the package"
        try:
            self.reinstall_earlier(snapshot)
            step = "the settings files"
            self.put_back_files(snapshot)
            files_put_back = True
            # What the run recorded of the build and the units is no
            # longer true.
            for name in (INSTALLED_RECORD, BOOT_RECORD, PELM_OFF_RECORD):
                self.remove_record(name)
            step = "the units"
            restart = self.put_back_units(snapshot)
        except (Failure, Refused, IOError, OSError) as e:
            self.facts["revert"] = "failed"
            raise Failure("revert failed: %s: %s, state now: %s; the next run tries again; it was "
                          "reverting because: %s" % (step, error_text(e), self.state_now(files_put_back),
                                                     why))
        try:
            self.watch_units(restart, "the revert's systemctl restart")
        except Failure as e:
            # Everything was put back: another revert would do the same.
            self.drop_snapshot()
            self.facts["revert"] = "failed"
            raise Failure("revert failed: %s, state now: %s; it was reverting because: %s"
                          % (e, self.state_now(True), why))
        self.drop_snapshot()
        self.installed = snapshot.version
        self.facts["revert"] = "reverted"

    def reinstall_earlier(self, snapshot):
        """The earlier build installed again from its copy, checked by its
        SHA-256 through the descriptor dpkg reads, where the host runs
        another build now."""
        self.read_installed()
        if self.installed == snapshot.version and self.installed_files_digest() == snapshot.data["installed_files"]:
            return
        package = snapshot.data.get("package")
        if not package:
            raise Failure("no copy of lumeo-deploy %s was kept in %s" % (snapshot.version, self.p["package_dir"]))
        dir_fd, _ = open_root_folder(self.p["package_dir"])
        if dir_fd is None:
            raise Failure("%s is gone, and the copy of lumeo-deploy %s with it"
                          % (self.p["package_dir"], snapshot.version))
        path = os.path.join(self.p["package_dir"], package["file"])
        try:
            fd = os.open(package["file"], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
        finally:
            os.close(dir_fd)
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise Failure("%s is not a regular file" % path)
            owned_safely(st, path, "the kept package")
            got = sha256_fd(fd)
            if got != package["sha256"]:
                raise Failure("%s has SHA-256 %s, not %s as kept" % (path, got, package["sha256"]))
            self.package_fd, self.package_path = fd, path
            self.dpkg(["dpkg", "--force-confold", "-i", fd_path(fd)], "dpkg -i %s" % path)
        finally:
            self.package_fd = None
            os.close(fd)
        self.read_installed()
        self.change("reinstalled lumeo-deploy %s" % snapshot.version)

    def put_back_files(self, snapshot):
        """Every settings file as it was, byte for byte, with its owner,
        group, mode and ACL; one that was missing removed."""
        put = []
        for entry in snapshot.data["files"]:
            path = entry["path"]
            if "sha256" not in entry:
                if remove_file(path):
                    put.append(path)
                continue
            data = self.read_record(COPY_RECORD % entry["service"], SETTINGS_MAX_BYTES + 1)
            if data is None or hashlib.sha256(data).hexdigest() != entry["sha256"]:
                raise Failure("the copy of %s kept in %s is missing or not the file kept"
                              % (path, self.p["state_dir"]))
            try:
                current = read_file(path, SETTINGS_MAX_BYTES)
            except Refused:
                # What stands there now (a link, a FIFO) is replaced, never
                # followed; the folder's way is judged again by the write.
                current = None
            acl = None if entry.get("acl") is None else base64.b64decode(entry["acl"])
            if current is not None and current.data == data and current.acl == acl and (
                    current.st.st_uid, current.st.st_gid, stat.S_IMODE(current.st.st_mode)) == (
                    entry["uid"], entry["gid"], entry["mode"]):
                continue
            replace_file(path, data, _Owner(entry), acl)
            put.append(path)
        if put:
            self.change("put back " + ", ".join(put))

    def put_back_units(self, snapshot):
        """The units enabled, disabled, stopped and restarted as they were
        before; returns those restarted, to watch."""
        before = dict((u, list(s)) for u, s in snapshot.data["units"].items())
        enable, disable, stop, restart = unit_changes(before, self.read_unit_states(), self.p["all_units"])
        for verb, flags, units, done in (("enable", ["--no-reload"], enable, "enabled %s again"),
                                         ("disable", ["--no-reload"], disable, "disabled %s again"),
                                         ("stop", [], stop, "stopped %s again"),
                                         ("restart", [], restart, "restarted %s")):
            if units:
                self.run(["systemctl", verb] + flags + ["--"] + [u + ".service" for u in units],
                         what="systemctl " + verb)
                self.change(done % ", ".join(units))
        return restart

    def state_now(self, files_put_back):
        """The host as a failed revert leaves it, in a few words."""
        try:
            self.read_installed()
            units = self.read_unit_states()
        except (Failure, IOError, OSError) as e:
            return "not readable (%s)" % error_text(e)
        return "lumeo-deploy %s installed, settings files %s, active: %s, not active: %s" % (
            self.installed or "not", "put back" if files_put_back else "as the run left them",
            listed([u for u in units if units[u][0] == "active"]),
            listed(["%s (%s)" % (u, units[u][0]) for u in units if units[u][0] != "active"]))


class _Owner(object):
    """Owner, group and mode as a snapshot keeps them, as os.stat gives them."""

    def __init__(self, entry):
        self.st_uid = entry["uid"]
        self.st_gid = entry["gid"]
        self.st_mode = entry["mode"]
