# -*- coding: utf-8 -*-
# Services enabled at boot, for lumeo_deploy_host: the units the role starts
# (but pelm, which the tool itself enables or disables as the monitor file
# says) are enabled, so that a host that reboots comes back running.
#
# A unit file state costs the service manager as much as reading every
# unit's active state twice over, so a run with nothing to change does not
# ask for it: once every unit is found enabled, a record says so, with a
# fingerprint of the folders enabling and disabling change (systemctl
# enable, disable and mask add or remove links there, which changes their
# modification times). While the fingerprint holds, the record vouches for
# the units; a unit disabled by hand since changes it, and the states are
# read again.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import os
import stat

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_commands import Failure

BOOT_RECORD = "enabled-at-boot"
# Where systemctl enable and disable put and take away their links: the
# folders themselves (an alias, a mask) and their .wants, .requires and
# .upholds folders.
ENABLEMENT_DIRS = ("/etc/systemd/system", "/run/systemd/system")
LINK_FOLDERS = (".wants", ".requires", ".upholds")
# The unit file states that do not start a unit at boot, but that an
# enable does change.
NOT_ENABLED = ("disabled", "enabled-runtime")


def enablement_fingerprint(dirs=None):
    """A digest of the modification times of the folders that enabling or
    disabling a unit changes."""
    seen = []
    for top in dirs or ENABLEMENT_DIRS:
        try:
            st = os.stat(top)
            names = sorted(os.listdir(top))
        except OSError:
            seen.append("%s -" % top)
            continue
        seen.append("%s %d %d" % (top, st.st_ino, st.st_mtime_ns))
        for name in names:
            if name.endswith(LINK_FOLDERS):
                try:
                    sub = os.lstat(os.path.join(top, name))
                except OSError:
                    continue
                if stat.S_ISDIR(sub.st_mode):
                    seen.append("%s/%s %d %d" % (top, name, sub.st_ino, sub.st_mtime_ns))
    return hashlib.sha256("\n".join(seen).encode()).hexdigest()


class Boot:
    """The part of the module's Host that enables units at boot. Expects
    Commands and Records beside it, and self.p, self.check, self.diff_before,
    self.diff_after and self.change(what)."""

    def boot_units(self):
        """The units to enable: those started, but pelm."""
        if not self.p["enable_at_boot"]:
            return []
        return [u for u in (self.p["start_services"] or self.p["units"]) if u != "pelm"]

    def boot_record(self, units):
        return ("%s\n%s\n" % (" ".join(units), enablement_fingerprint())).encode()

    def unit_file_states(self, units):
        """UNIT -> its unit file state (enabled, disabled, static, masked,
        ...), None for a unit with no file, read from the disk with one
        "systemctl list-unit-files" of them all. Not "systemctl show": the
        manager keeps a loaded unit's state as it was at its last reload,
        and the enables here skip the reload, so for a running unit it
        would answer "disabled" after the enable. Not "systemctl
        is-enabled" either, which prints a line only for the units it
        finds, so that its answer for several cannot be told apart."""
        names = [u + ".service" for u in units]
        argv = ["systemctl", "list-unit-files", "--no-legend", "--no-pager", "--full", "--"] + names
        rc, out, err = self.run(argv)
        states = dict((u, None) for u in units)
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 2 and fields[0].endswith(".service") and fields[0][:-len(".service")] in states:
                states[fields[0][:-len(".service")]] = fields[1]
        # It exits 1 where it finds none of them: no error of its own.
        if rc not in (0, 1) or (rc == 1 and err.strip()):
            raise Failure(self.command_error("systemctl list-unit-files %s" % " ".join(names), rc, out, err))
        return states

    def units_to_enable(self):
        """The boot units not enabled yet; None, with nothing read, where
        the record vouches for all of them. A unit with no file fails a
        real run, which has started it; a check run, whose start is only a
        would-be one, passes it over, as the real start would fail on it
        first."""
        units = self.boot_units()
        if not units or self.read_record(BOOT_RECORD) == self.boot_record(units):
            return None
        states = self.unit_file_states(units)
        missing = [u for u in units if states[u] is None]
        if missing and not self.check:
            raise Failure("cannot enable at boot %s: no such unit" % ", ".join(u + ".service" for u in missing))
        return [u for u in units if u not in missing and states[u] in NOT_ENABLED]

    def enable_at_boot(self, units):
        """Enables UNITS (units_to_enable's answer) in one systemctl call,
        then records that every boot unit is enabled. Without a reload of
        the service manager (--no-reload): the links are what the next
        boot reads, and the states are read from the disk
        (unit_file_states); a reload costs a container's manager, with its
        generators, about 0.3 CPU-seconds, as much as the rest of a host's
        first rollout put together."""
        if units is None:
            return
        if units:
            self.diff_before.extend("%s.service: not enabled at boot" % u for u in units)
            self.diff_after.extend("%s.service: enabled at boot" % u for u in units)
            if self.check:
                self.change("would enable " + ", ".join(units))
                return
            self.run(["systemctl", "enable", "--no-reload", "--"] + [u + ".service" for u in units],
                     what="systemctl enable")
            self.change("enabled " + ", ".join(units))
        if not self.check:
            self.write_record(BOOT_RECORD, self.boot_record(self.boot_units()))
