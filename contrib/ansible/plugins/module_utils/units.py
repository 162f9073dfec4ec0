# -*- coding: utf-8 -*-
# The units part of lumeo_deploy_host: their states, read as cheaply as the
# service manager answers them, pelm switched off by the monitor file, and
# lumeo-deploy start, run only where some unit asked for is not active.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import json
import os
import time

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure, ServicesFailed
    from ansible_collections.lumeo.deploy.plugins.module_utils.records import PELM_OFF_RECORD
    from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import Refused, read_bounded
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_commands import Failure, ServicesFailed
    from ansible.module_utils.lumeo_deploy_records import PELM_OFF_RECORD
    from ansible.module_utils.lumeo_deploy_safe_folder import Refused, read_bounded

# As much of the monitor file as the tool reads: a larger one it refuses.
MONITOR_MAX_BYTES = 64 * 1024


def start_command(service):
    """How a run of start is named in messages: "lumeo-deploy start", with
    the service where one is given."""
    return "lumeo-deploy start" + (" " + service if service else "")


class Units:
    """The part of the module's Host that reads the units and starts the
    services. Expects Commands and Records beside it, and self.check,
    self.units, self.steps, self.facts, self.notes and self.change(what)."""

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

    def start_units(self):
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
                raise ServicesFailed("%s: %s" % (start_command(service), reply["mesg"]))
            if reply["mesg"] == self.p["pelm_off_reply"]:
                if self.units != before:
                    self.change("pelm: " + reply["mesg"])
                else:
                    self.notes.append("pelm: " + reply["mesg"])
            elif self.units != before:
                self.change("started " + label)
        started = [u for u in to_start if self.active(u)]
        # Every unit the start was for is watched (health.py), but pelm
        # where the monitor file switched it off: it is not to run.
        self.touched.extend(u for u in to_start if u not in self.touched and not (
            u == "pelm" and not self.active(u) and self.units.get(u, ("", ""))[1] != "enabled"))
        self.touched_by.append("lumeo-deploy start")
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
