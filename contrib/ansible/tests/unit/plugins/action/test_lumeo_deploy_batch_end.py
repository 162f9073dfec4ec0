# -*- coding: utf-8 -*-
# The resume list as the playbooks keep it: what it names, worked out from
# the results the role's task registered; what a check run does to it; and
# the stop for a host whose state is unknown.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import sys

import jsonschema
import pytest

from conftest import COLLECTION, load

# The plugins import the report's code by its full name: the copy loaded
# here, the one the tests change the clock and the run of.
record = load("module_utils", "rollout_report")
sys.modules["ansible_collections.lumeo.deploy.plugins.module_utils.rollout_report"] = record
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


class HostVars(dict):
    """hostvars as a task sees it, counting each host's reads: every one
    costs the controller a merge of that host's variables."""
    def __init__(self, results):
        super(HostVars, self).__init__()
        self.reads = {}
        for host, res in results.items():
            self[host] = {} if res is None else {"lumeo_deploy_host": res}

    def __getitem__(self, host):
        self.reads[host] = self.reads.get(host, 0) + 1
        return super(HostVars, self).__getitem__(host)


OK = {"changed": True}
FAILED = {"failed": True, "msg": "lumeo-deploy start: ..."}
CUT = {"failed": True, "module_stderr": "", "rc": -9, "msg": "MODULE FAILURE"}
UNREACHABLE = {"unreachable": True, "msg": "Data could not be sent"}
COPIED = {"changed": True, "package_copied": True}


with open(os.path.join(COLLECTION, "docs", "report.schema.json")) as f:
    SCHEMA = json.load(f)


def run(resume, results, in_play=None, check=False, check_reached=False, batch=None, forks=None, **args):
    hosts = list(results)
    hostvars = HostVars(results)
    task_vars = dict(ansible_play_hosts_all=hosts,
                     ansible_play_hosts=hosts if in_play is None else in_play, hostvars=hostvars)
    if batch is not None:
        task_vars["ansible_play_batch"] = batch
    if forks is not None:
        task_vars["ansible_forks"] = forks
    args.update(resume_file=resume, check_reached=check_reached)
    plugin = action.ActionModule(Task(args, check), Connection(), None, None, None, None)
    res = plugin.run(task_vars=task_vars)
    assert all(n == 1 for n in hostvars.reads.values()), hostvars.reads
    # Every report written is one the shipped schema describes.
    if os.path.exists(res["report_file"]):
        jsonschema.validate(report_of(res), SCHEMA)
    return res


def report_of(res):
    with open(res["report_file"]) as f:
        return json.load(f)


@pytest.fixture
def resume(tmp_path):
    return str(tmp_path / "site.resume")


def lines(path):
    with open(path) as f:
        return f.read().splitlines()


@pytest.mark.parametrize("before, results, after", [
    # Before the first batch: every host of the play.
    (None, {"r1": None, "r2": None, "r3": None}, ["r1", "r2", "r3"]),
    # A batch done: its hosts go.
    (["r1", "r2", "r3"], {"r1": OK, "r2": OK, "r3": None}, ["r3"]),
    # Failed, cut off or unreachable: state not confirmed, on the list.
    (None, {"r1": OK, "r2": FAILED, "r3": CUT, "r4": UNREACHABLE, "r5": None}, ["r2", "r3", "r4", "r5"]),
    # An earlier list is replaced whole: a host gone from the inventory
    # since (r9) is not carried over, nor are those a run limited to r3
    # leaves out; with r3 done nothing is left.
    (["r1", "r2", "r3", "r9"], {"r1": OK, "r2": OK, "r3": None}, ["r3"]),
    (["stale-host-from-last-week"], {"r1": OK, "r2": OK}, None),
    (["r2", "r3", "r4"], {"r3": None}, ["r3"]),
    (["r2", "r3", "r4"], {"r3": OK}, None),
    # The last batch of a complete rollout: no list left.
    (["r3"], {"r1": OK, "r2": OK, "r3": OK}, None),
    # Every part left out by the tags: the task was skipped, nothing to do.
    (None, {"r1": {"skipped": True, "changed": False}}, None),
])
def test_the_list_names_every_host_not_confirmed_done(resume, before, results, after):
    if before is not None:
        with open(resume, "w") as f:
            f.write("".join(h + "\n" for h in before))
    res = run(resume, results)
    assert not res.get("failed") and res["changed"] is False
    # The file, the list returned and the advice printed name the same hosts.
    assert res["left"] == (after or [])
    assert res["advice"].endswith("not confirmed done: %s." % ", ".join(after or []))
    if after is None:
        assert not os.path.exists(resume)
    else:
        assert lines(resume) == after
    # Replaced by a rename: no temporary file left beside it (the report
    # is written beside it the same way).
    assert [n for n in os.listdir(os.path.dirname(resume)) if n not in ("site.resume", "site.report.json")] == []


@pytest.mark.parametrize("results", [{"r1": OK, "r2": OK}, {"r1": OK, "r2": None}])
def test_a_check_run_neither_writes_nor_removes_the_list(resume, results):
    with open(resume, "w") as f:
        f.write("r1\nr2\n")
    before = os.stat(resume)
    res = run(resume, results, check=True)
    assert lines(resume) == ["r1", "r2"] and os.stat(resume).st_mtime_ns == before.st_mtime_ns
    assert res["left"] == [h for h, r in results.items() if r is None]


@pytest.mark.parametrize("results, in_play, lost", [
    # The rolling play: r3's connection went, r2 failed (rescued, so still
    # in the play until the stop), r4's batch has not run.
    ({"r1": OK, "r2": FAILED, "r3": UNREACHABLE, "r4": None}, ["r1", "r2", "r4"], ["r3"]),
    # A run cut off with no result at all.
    ({"r1": OK, "r2": None}, ["r1"], ["r2"]),
    # The all-at-once play: a host that failed drops out with its failure,
    # and is no loss to stop for.
    ({"r1": OK, "r2": FAILED}, ["r1"], []),
])
def test_a_host_lost_stops_the_rollout_with_its_state_unknown(resume, results, in_play, lost):
    res = run(resume, results, in_play=in_play, check_reached=True)
    left = [h for h, r in results.items() if r is not OK]
    advice = ("when in doubt, run the whole playbook again: hosts already done change nothing. Or resume "
              "with --limit @%s, which names every host not confirmed done: %s." % (resume, ", ".join(left)))
    assert res["advice"] == advice and lines(resume) == left
    if lost:
        assert res["failed"] is True
        assert res["msg"] == ("%s: state unknown, it could not be reached or its run was cut off: it converges "
                              "when run again. The rollout stops after this batch: %s" % (lost[0], advice))
    else:
        assert not res.get("failed")
    # Only the batch's end judges: the list before a batch never fails.
    assert not run(resume, results, in_play=in_play).get("failed")


@pytest.mark.parametrize("results, copied", [
    ({"r1": None, "r2": None}, False),
    ({"r1": OK, "r2": None}, False),
    ({"r1": COPIED, "r2": None}, True),
    ({"r1": dict(FAILED, package_copied=True), "r2": None}, True),
])
def test_a_host_that_lacked_the_package_is_told_to_the_next_batch(resume, results, copied):
    assert run(resume, results)["package_copied"] is copied
