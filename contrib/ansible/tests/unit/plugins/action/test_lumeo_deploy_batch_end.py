# -*- coding: utf-8 -*-
# The resume list as the rolling play keeps it: what it names, what a check
# run does to it, and the stop for a host whose state is unknown.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

import pytest

from conftest import load

action = load("action", "lumeo_deploy_batch_end")


class Task:
    def __init__(self, args, check=False):
        self.args = args
        self.check_mode = check
        self.async_val = 0
        self.diff = False
        self.action = "lumeo_deploy_batch_end"


class Connection:
    """The controller's connection, never used: the plugin touches no host."""
    class _shell:
        tmpdir = None


def run(args, check=False):
    plugin = action.ActionModule(Task(args, check), Connection(), None, None, None, None)
    return plugin.run(task_vars={})


@pytest.fixture
def resume(tmp_path):
    return str(tmp_path / "site.resume")


def lines(path):
    with open(path) as f:
        return f.read().splitlines()


@pytest.mark.parametrize("before, left, play_hosts, after", [
    # Before the first batch: every host of the play.
    (None, ["r1", "r2", "r3"], ["r1", "r2", "r3"], ["r1", "r2", "r3"]),
    # A batch done: its hosts go, a stale list is replaced whole.
    (["r1", "r2", "r3"], ["r3"], ["r1", "r2", "r3"], ["r3"]),
    # A run limited to r3: the hosts the old list named outside it stay.
    (["r2", "r3", "r4"], ["r3"], ["r3"], ["r2", "r4", "r3"]),
    # The last batch of a complete rollout: no list left.
    (["r3"], [], ["r1", "r2", "r3"], None),
    (None, [], ["r1"], None),
])
def test_the_list_names_every_host_not_confirmed_done(resume, before, left, play_hosts, after):
    if before is not None:
        with open(resume, "w") as f:
            f.write("".join(h + "\n" for h in before))
    res = run(dict(left=left, play_hosts=play_hosts, resume_file=resume))
    assert not res.get("failed") and res["changed"] is False
    if after is None:
        assert not os.path.exists(resume)
    else:
        assert lines(resume) == after
    # Replaced by a rename: no temporary file left beside it.
    assert [n for n in os.listdir(os.path.dirname(resume)) if n != "site.resume"] == []


@pytest.mark.parametrize("left", [[], ["r2"]])
def test_a_check_run_neither_writes_nor_removes_the_list(resume, left):
    with open(resume, "w") as f:
        f.write("r1\nr2\n")
    before = os.stat(resume)
    res = run(dict(left=left, play_hosts=["r1", "r2"], resume_file=resume), check=True)
    assert lines(resume) == ["r1", "r2"] and os.stat(resume).st_mtime_ns == before.st_mtime_ns
    assert res["left"] == left


def test_a_host_lost_in_the_batch_stops_the_rollout_with_its_state_unknown(resume):
    res = run(dict(left=["r3", "r4"], unreachable=["r3"], play_hosts=["r1", "r2", "r3", "r4"],
                   resume_file=resume, advice="resume with --limit @" + resume))
    assert res["failed"] is True
    assert res["msg"] == ("r3: state unknown, it could not be reached or its run was cut off: it converges "
                          "when run again. The rollout stops after this batch: resume with --limit @" + resume)
    assert lines(resume) == ["r3", "r4"]
