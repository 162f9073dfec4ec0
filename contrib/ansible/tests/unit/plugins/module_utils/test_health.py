# -*- coding: utf-8 -*-
# The health check on scripted readings and a fake clock: a unit passes
# only after staying up, with the same process and no restart, for the
# whole window; what fails is named with its state, restart count and
# journal.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils import health
from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Commands, Failure
from ansible_collections.lumeo.deploy.plugins.module_utils.health import Health, parse_show

UP = ("active", "running", 0, "i1", 41)


class Watcher(Commands, Health):
    """Health on a service manager that answers READINGS, one a "systemctl
    show", the last repeated."""

    def __init__(self, readings, touched=("corda", "velkin"), delay=3, deadline=30, journal=None):
        self.p = dict(health_delay=delay, health_deadline=deadline)
        self.package_fd = None
        self.touched = list(touched)
        self.touched_by = ["lumeo-deploy start"]
        self.shows = []
        self.journals = []
        watcher = self

        class Module:
            @staticmethod
            def run_command(argv, **kwargs):
                if argv[0] == "journalctl":
                    watcher.journals.append(argv)
                    return (journal or {}).get(argv[2], (0, "", ""))
                assert argv[:3] == ["systemctl", "show",
                                    "--property=Id,ActiveState,SubState,NRestarts,InvocationID,ExecMainPID"]
                names = argv[argv.index("--") + 1:]
                watcher.shows.append((health.clock(), names))
                reading = readings[min(len(watcher.shows), len(readings)) - 1]
                return 0, "\n".join(
                    "Id=%s\nActiveState=%s\nSubState=%s\nNRestarts=%d\nInvocationID=%s\nExecMainPID=%d\n"
                    % ((n,) + reading.get(n[:-len(".service")], UP)) for n in names), ""
        self.module = Module


@pytest.fixture(autouse=True)
def fake_clock(monkeypatch):
    now = [100.0]
    monkeypatch.setattr(health, "clock", lambda: now[0])

    def sleep(seconds):
        now[0] += seconds
    monkeypatch.setattr(health, "sleep", sleep)
    return now


def watch(watcher):
    try:
        watcher.watch_health()
    except Failure as failure:
        return str(failure)
    return None


def test_units_that_stay_up_for_the_window_pass_after_it_and_no_longer():
    watcher = Watcher([{}])
    assert watch(watcher) is None
    # Read every second from the first reading until three seconds of
    # being up: four readings of both units, one call each.
    assert [t for t, _ in watcher.shows] == [100.0 + i for i in range(4)]
    assert all(names == ["corda.service", "velkin.service"] for _, names in watcher.shows)


def test_a_unit_still_activating_has_its_window_begin_again_and_only_it_is_read_on():
    activating = ("activating", "start", 0, "i1", 0)
    watcher = Watcher([{"velkin": activating}] * 2 + [{}])
    assert watch(watcher) is None
    # corda is done after 3 s; velkin, running from the third reading
    # (2 s), after 5 s.
    assert watcher.shows[-1] == (105.0, ["velkin.service"])
    assert watcher.shows[3][1] == ["corda.service", "velkin.service"]
    assert watcher.shows[4][1] == ["velkin.service"]


@pytest.mark.parametrize("later, why", [
    # Restarted by systemd under Restart=always, seen up again by the next
    # reading: only its restart count tells.
    (("active", "running", 1, "i2", 77), "restarted by systemd"),
    (("activating", "auto-restart", 1, "i1", 0), "restarted by systemd"),
    (("active", "running", 0, "i2", 77), "started again"),
    (("active", "running", 0, "i1", 77), "a new main process (PID 41, then 77)"),
    (("failed", "failed", 0, "i1", 0), "stopped"),
    (("inactive", "dead", 0, "i1", 0), "stopped"),
])
def test_a_unit_that_goes_down_or_restarts_within_the_window_fails_at_once(later, why):
    journal = {"velkin.service": (0, "velkin: listening\n\nvelkin: " + "x" * 200 + "\n", "")}
    watcher = Watcher([{}, {}, {"velkin": later}], journal=journal)
    failure = watch(watcher)
    assert failure == ("not up for 3 seconds after lumeo-deploy start: velkin: %s, %s/%s, %d restart%s; "
                       "journal: velkin: listening | velkin: %s..." % (why, later[0], later[1], later[2],
                                                                       "" if later[2] == 1 else "s", "x" * 149))
    assert len(watcher.shows) == 3
    assert watcher.journals == [["journalctl", "-u", "velkin.service", "-n", "5", "--no-pager", "-o", "cat"]]


def test_a_unit_in_a_restart_loop_fails_though_every_reading_finds_it_active():
    # Restarted between every two readings, never seen down.
    watcher = Watcher([{"corda": ("active", "running", n, "i%d" % n, 40 + n)} for n in range(5)])
    assert watch(watcher) == ("not up for 3 seconds after lumeo-deploy start: corda: restarted by systemd, "
                              "active/running, 1 restart; journal: empty")


def test_units_that_never_settle_fail_at_the_deadline_each_named():
    activating = ("activating", "start", 0, "i1", 0)
    watcher = Watcher([{"corda": activating, "velkin": activating}], deadline=10,
                      journal={"velkin.service": (1, "", "No journal files were found.\n")})
    failure = watch(watcher)
    assert failure == (
        "not up for 3 seconds after lumeo-deploy start: "
        "corda: not up for 3 seconds in a row within 10 seconds, activating/start, 0 restarts; journal: empty; "
        "velkin: not up for 3 seconds in a row within 10 seconds, activating/start, 0 restarts; "
        "journal: not readable (journalctl exit status 1)")
    assert watcher.shows[-1][0] == 110.0


def test_no_window_passes_a_unit_at_its_first_reading_up():
    watcher = Watcher([{}], delay=0, deadline=0)
    assert watch(watcher) is None and len(watcher.shows) == 1


def test_a_run_that_touched_nothing_reads_nothing_and_waits_not():
    watcher = Watcher([{}], touched=())
    assert watch(watcher) is None and watcher.shows == []


def test_what_touched_the_units_is_named():
    watcher = Watcher([{"corda": ("failed", "failed", 0, "i1", 0)}], touched=["corda"])
    watcher.touched_by = ["systemctl try-restart", "lumeo-deploy start"]
    assert watch(watcher).startswith(
        "not up for 3 seconds after systemctl try-restart and lumeo-deploy start: corda: stopped, failed/failed")


def test_a_deadline_shorter_than_the_window_is_refused():
    with pytest.raises(Failure) as failed:
        Watcher([{}], delay=40, deadline=30).check_health_limits()
    assert str(failed.value) == ("lumeo_deploy_health_deadline (30 seconds) is shorter than lumeo_deploy_health_delay "
                                 "(40 seconds): no unit could pass the health check")


def test_a_unit_the_manager_left_out_is_read_as_inactive():
    assert parse_show("Id=corda.service\nActiveState=active\nSubState=running\n", ["corda", "pelm"]) == {
        "corda": {"Id": "corda.service", "ActiveState": "active", "SubState": "running"},
        "pelm": {"ActiveState": "inactive", "SubState": "dead"}}
