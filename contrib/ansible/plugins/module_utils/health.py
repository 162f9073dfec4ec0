# -*- coding: utf-8 -*-
# The health check of lumeo_deploy_host: after the run started or restarted
# units, each must stay up for a window (health_delay) within a deadline
# (health_deadline), or the host fails before the rollout reaches the next
# batch.
#
# One look at a unit is easily fooled: under Restart=always a unit that
# crashes every few seconds is "active" or "activating" at most moments,
# and one that dies after the look passes. So the units are read again and
# again, all in one "systemctl show" a reading, and a unit counts as up
# only while it is active and running with the same main process, the same
# invocation and no automatic restart since the first reading; a unit still
# activating has its window begin again once it runs.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import time

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure, ServicesFailed, show_blocks
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_commands import Failure, ServicesFailed, show_blocks

PROPERTIES = ("Id", "ActiveState", "SubState", "NRestarts", "InvocationID", "ExecMainPID")
# Seconds between readings. A restart between two readings shows all the
# same, by the restart count and the invocation, so a reading a second is
# enough; each costs the service manager and the host a few hundredths of
# a CPU-second, which a first rollout of every host pays.
INTERVAL = 1.0
# What of a failed unit's journal the message shows: its last lines, each
# cut, so that one unit's long traceback does not drown the others.
JOURNAL_LINES = 5
JOURNAL_LINE_CHARS = 160
# States a unit does not come back from without a new start.
DOWN_STATES = ("inactive", "failed", "deactivating")

# The clock and the sleep, for the tests to replace.
clock = time.monotonic
sleep = time.sleep


def parse_show(text, units):
    """UNIT -> {property: value} from the output of one "systemctl show"
    of several units (blocks parted by an empty line, each with its Id). A
    unit missing from it is read as the manager reports one it has not
    loaded: inactive."""
    found = {}
    for props in show_blocks(text):
        unit = props.get("Id", "")
        if unit.endswith(".service"):
            found[unit[:-len(".service")]] = props
    return dict((u, found.get(u, {"ActiveState": "inactive", "SubState": "dead"})) for u in units)


def count(value):
    try:
        return int(value)
    except (TypeError, ValueError):
        return 0


class Watched:
    """What the watch knows of one unit."""

    def __init__(self, props):
        self.first = props
        self.last = props
        self.since = None  # when its present run of being up began
        self.pid = None
        self.why = None  # why it failed, once it has


def judge(unit, props, now, window):
    """Updates UNIT (a Watched) with a reading taken at NOW; True once it
    has been up for WINDOW seconds."""
    unit.last = props
    state, sub = props.get("ActiveState", ""), props.get("SubState", "")
    restarts = count(props.get("NRestarts")) - count(unit.first.get("NRestarts"))
    invocation, first_invocation = props.get("InvocationID", ""), unit.first.get("InvocationID", "")
    if restarts > 0:
        unit.why = "restarted by systemd"
    elif invocation and first_invocation and invocation != first_invocation:
        unit.why = "started again"
    elif state in DOWN_STATES:
        unit.why = "stopped"
    elif state == "active" and sub == "running":
        pid = props.get("ExecMainPID", "")
        if unit.since is not None and pid != unit.pid:
            unit.why = "a new main process (PID %s, then %s)" % (unit.pid, pid)
            return False
        if unit.since is None:
            unit.since, unit.pid = now, pid
        return now - unit.since >= window
    else:
        # Still activating (or reloading): its window begins again.
        unit.since = None
    return False


class Health:
    """The part of the module's Host that watches the units it started.
    Expects Commands beside it, self.p and self.touched (the units started
    or restarted, in order, and what touched them)."""

    def check_health_limits(self):
        """A deadline shorter than the window would fail every host that
        starts anything: refused before anything is done."""
        if self.p["health_deadline"] < self.p["health_delay"]:
            raise Failure("lumeo_deploy_health_deadline (%d seconds) is shorter than lumeo_deploy_health_delay "
                          "(%d seconds): no unit could pass the health check"
                          % (self.p["health_deadline"], self.p["health_delay"]))

    def read_health(self, units):
        _, out, _ = self.run(["systemctl", "show", "--property=" + ",".join(PROPERTIES), "--"]
                             + [u + ".service" for u in units], what="systemctl show")
        return parse_show(out, units)

    def watch_health(self):
        """Watches the units this run touched until each has stayed up for
        health_delay seconds; fails the host naming each one that did not,
        at once where one fails, at health_deadline where one never
        settles. A run that touched none reads nothing."""
        self.watch_units([u for u in self.touched if u], " and ".join(self.touched_by))

    def watch_units(self, units, by):
        """Watches UNITS, started or restarted by BY (for the message);
        raises ServicesFailed naming each one that did not stay up."""
        if not units:
            return
        window, deadline = self.p["health_delay"], self.p["health_deadline"]
        began = clock()
        watched = {}
        pending = list(units)
        while True:
            now = clock()
            readings = self.read_health(pending)
            for u in list(pending):
                if u not in watched:
                    watched[u] = Watched(readings[u])
                if judge(watched[u], readings[u], now, window):
                    pending.remove(u)
            failed = [u for u in pending if watched[u].why]
            if failed or not pending:
                break
            if now - began >= deadline:
                for u in pending:
                    watched[u].why = "not up for %d seconds in a row within %d seconds" % (window, deadline)
                failed = pending
                break
            sleep(INTERVAL)
        if failed:
            raise ServicesFailed("not up for %d seconds after %s: %s" % (
                window, by, "; ".join(self.unit_report(u, watched[u]) for u in failed)))

    def unit_report(self, unit, seen):
        props = seen.last
        restarts = count(props.get("NRestarts"))
        return "%s: %s, %s/%s, %d restart%s; journal: %s" % (
            unit, seen.why, props.get("ActiveState", "?"), props.get("SubState", "?"),
            restarts, "" if restarts == 1 else "s", self.journal_tail(unit))

    def journal_tail(self, unit):
        """The unit's last journal lines, the service's own output, each
        cut to a length a message can carry."""
        rc, out, _ = self.run(["journalctl", "-u", unit + ".service", "-n", str(JOURNAL_LINES),
                               "--no-pager", "-o", "cat"])
        if rc != 0:
            return "not readable (journalctl exit status %d)" % rc
        lines = [line if len(line) <= JOURNAL_LINE_CHARS else line[:JOURNAL_LINE_CHARS - 3] + "..."
                 for line in out.splitlines() if line.strip()]
        return " | ".join(lines) if lines else "empty"
