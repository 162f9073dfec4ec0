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


# --- the run report ------------------------------------------------------

UNCHANGED = {"changed": False, "version_before": "21.1", "version_after": "21.1", "done": []}
UPGRADED = {"changed": True, "version_before": "20.9", "version_after": "21.1",
            "steps": {"install": "installed", "start": "started"},
            "done": ["installed lumeo-deploy_21.1_amd64.deb (21.1)", "started all services"]}
NO_PYTHON = {"failed": True, "module_stderr": "/bin/sh: 1: /usr/bin/python9: not found\n", "rc": 127,
             "msg": "The module failed to execute correctly"}
ADVICE = ("when in doubt, run the whole playbook again: hosts already done change nothing. Or resume "
          "with --limit @%s, which names every host not confirmed done: %s.")
UNDER_WAY = "state unknown, its batch was under way when this was written: it converges when run again"


class Clock:
    def __init__(self, t):
        self.t = t

    def __call__(self):
        return self.t


@pytest.fixture
def clock(monkeypatch):
    """The controller's clock and this run's identity, as the tests set
    them; no host timed unless a test times it."""
    c = Clock(1797500000.0)
    monkeypatch.setattr(record, "now", c)
    monkeypatch.setattr(record, "controller_run", lambda pid=None: ("4242-100", 1797499990.0))
    monkeypatch.setattr(record, "HOST_TIMES", {})
    return c


def statuses(report):
    return dict((h["name"], h["status"]) for h in report["hosts"])


@pytest.mark.parametrize("results, batches, batch, stage, expected, messages", [
    # Done, in a single batch: changed and unchanged.
    ({"r1": UPGRADED, "r2": UNCHANGED}, None, ["r1", "r2"], "end",
     {"r1": "changed", "r2": "unchanged"}, {}),
    # A failing canary: the hosts of later batches are not started.
    ({"r1": FAILED, "r2": None, "r3": None}, [1, "100%"], ["r1"], "end",
     {"r1": "failed", "r2": "not started", "r3": "not started"},
     {"r1": 'failed at "Install, initialise and start lumeo-deploy": lumeo-deploy start: ..'}),
    # Cut off, unreachable, no result at all: unknown; a module that could
    # not start did nothing, and failed.
    ({"r1": OK, "r2": CUT, "r3": UNREACHABLE, "r4": None, "r5": NO_PYTHON}, None, ["r1"], "end",
     {"r1": "changed", "r2": "unknown", "r3": "unknown", "r4": "unknown", "r5": "failed"},
     {"r2": 'state unknown, its run of "Install, initialise and start lumeo-deploy" was cut off '
            '(MODULE FAILURE, exit status -9): it converges when run again',
      "r3": "state unknown, it could not be reached (Data could not be sent): it converges when run again",
      "r4": "state unknown, its run ended without a result (its connection lost or the controller "
            "stopped): it converges when run again",
      "r5": 'could not start the module of "Install, initialise and start lumeo-deploy" (/bin/sh: 1: '
            '/usr/bin/python9: not found, exit status 127): nothing was done there; fix its Python or '
            'ansible_python_interpreter first, as it fails the same way until then'}),
    # Before the second batch: the first done, the second under way (a
    # result left from an earlier play does not count), the last not
    # started.
    ({"r1": OK, "r2": OK, "r3": None, "r4": None}, [1, 2, "100%"], ["r2", "r3"], "start",
     {"r1": "changed", "r2": "unknown", "r3": "unknown", "r4": "not started"}, {"r2": UNDER_WAY, "r3": UNDER_WAY}),
    # No part of the role selected: the task was skipped, nothing to do.
    ({"r1": {"skipped": True, "changed": False}}, None, ["r1"], "end", {"r1": "unchanged"},
     {"r1": "skipped: no part of the role selected"}),
])
def test_the_report_gives_every_host_one_status(resume, clock, results, batches, batch, stage, expected, messages):
    res = run(resume, results, batch=batch, batches=batches, stage=stage)
    report = report_of(res)
    assert statuses(report) == expected
    assert dict((h["name"], h["message"]) for h in report["hosts"] if h["message"]) == messages
    # Exactly the hosts not confirmed done are on the resume list.
    left = [h for h in results if expected[h] not in ("changed", "unchanged")]
    assert report["left"] == left == res["left"]
    assert (lines(resume) if left else None) == (left or None)
    assert report["counts"] == dict((s, list(expected.values()).count(s)) for s in record.STATUSES)


def test_a_hosts_entry_carries_its_versions_what_was_done_and_its_time(resume, clock):
    record.HOST_TIMES["r1"] = (1797499991.0, 1797499998.25)
    report = report_of(run(resume, {"r1": UPGRADED, "r2": FAILED}, batch=["r1", "r2"],
                           package="/srv/files/lumeo-deploy_21.1_amd64.deb"))
    assert report["hosts"][0] == dict(
        name="r1", status="changed", batch=1, message=None, version_before="20.9", version_after="21.1",
        done=["installed lumeo-deploy_21.1_amd64.deb (21.1)", "started all services"],
        started="2026-12-17T09:33:11Z", ended="2026-12-17T09:33:18Z", seconds=7.2)
    assert report["hosts"][1]["seconds"] is None
    assert report["package"] == {"path": "/srv/files/lumeo-deploy_21.1_amd64.deb", "version": "21.1"}
    assert report["run"] == dict(id="4242-100", started="2026-12-17T09:33:10Z", ended="2026-12-17T09:33:20Z",
                                 updated="2026-12-17T09:33:20Z", state="stopped", interrupted_by=None,
                                 check_mode=False)


def test_one_run_carries_its_batches_on_and_replaces_an_earlier_runs_report(resume, clock, monkeypatch):
    hosts = dict(("r%d" % i, None) for i in range(1, 5))
    report_file = resume[:-len(".resume")] + ".report.json"
    with open(report_file, "w") as f:
        f.write('{"schema_version": 1, "run": {"id": "77-5", "started": "2020-01-01T00:00:00Z"}, '
                '"hosts": [{"name": "r9", "status": "failed"}]}')
    run(resume, hosts, batch=["r1"], batches=[1, "100%"], stage="start")
    clock.t += 30
    run(resume, dict(hosts, r1=OK), batch=["r1"], batches=[1, "100%"])
    clock.t += 2
    report = report_of(run(resume, dict(hosts, r1=OK), batch=["r2", "r3", "r4"], batches=[1, "100%"],
                           stage="start"))
    assert [h["name"] for h in report["hosts"]] == ["r1", "r2", "r3", "r4"]
    assert report["run"]["started"] == "2026-12-17T09:33:10Z" and report["run"]["state"] == "running"
    assert report["batches"] == [
        dict(number=1, hosts=["r1"], state="ran", started="2026-12-17T09:33:20Z", ended="2026-12-17T09:33:50Z"),
        dict(number=2, hosts=["r2", "r3", "r4"], state="running", started="2026-12-17T09:33:52Z", ended=None)]
    # Another run (ansible-playbook started again) begins a report of its own.
    monkeypatch.setattr(record, "controller_run", lambda pid=None: ("4243-900", None))
    report = report_of(run(resume, {"r3": None}, batch=["r3"], stage="start"))
    assert report["run"]["id"] == "4243-900" and report["run"]["started"] == "2026-12-17T09:33:52Z"
    assert statuses(report) == {"r3": "unknown"} and report["batches"][0]["started"] == "2026-12-17T09:33:52Z"


def test_a_check_run_writes_no_report_and_says_what_would_change(resume, clock):
    res = run(resume, {"r1": UPGRADED, "r2": UNCHANGED}, check=True, batch=["r1", "r2"])
    assert not os.path.exists(res["report_file"]) and not os.path.exists(resume)
    assert res["progress"] == ("check run, nothing changed: batch 1 of 1: 2 hosts, 2 done (1 would change), "
                               "0 failed; 2 of 2 done; rollout complete")
    assert res["summary"] == ["check run (nothing changed): 2 hosts: 1 would change, 1 unchanged",
                              "report and resume list left as they were (check mode)"]
    report = record.assemble(None, ("1-1", None), 0.0, ["r1", "r2"], None, ["r1", "r2"], "end",
                             {"r1": UPGRADED, "r2": UNCHANGED}, {}, True, "", resume, resume + ".json")
    jsonschema.validate(report, SCHEMA)
    assert report["run"]["check_mode"] is True and statuses(report) == {"r1": "changed", "r2": "unchanged"}


@pytest.mark.parametrize("count, serial, sizes", [
    (8, [1, "25%", "100%"], [1, 2, 5]),
    (40, [1, "25%", "100%"], [1, 10, 29]),
    (2, [1, "25%", "100%"], [1, 1]),
    (7, ["2"], [2, 2, 2, 1]),
    (5, None, [5]),
    (5, [0], [5]),
    (0, [1, "100%"], []),
])
def test_the_batches_are_planned_as_ansible_makes_them(count, serial, sizes):
    hosts = ["h%d" % i for i in range(count)]
    batches = record.plan_batches(hosts, serial)
    assert [len(b) for b in batches] == sizes and sum(batches, []) == hosts


@pytest.mark.parametrize("seconds, text", [(0.4, "0 s"), (59.6, "1 min"), (70, "1 min 10 s"), (3725, "1 h 2 min")])
def test_durations_read_at_a_glance(seconds, text):
    assert record.duration(seconds) == text


def test_progress_after_each_batch_with_the_time_left_then_the_summary(resume, clock):
    # Seven hosts, two at a time: 1, 2 and 4 hosts are 1, 1 and 2 rounds.
    hosts = ["r%d" % i for i in range(1, 8)]
    results = dict((h, None) for h in hosts)
    kw = dict(batches=[1, 2, "100%"], forks=2)
    run(resume, results, batch=["r1"], stage="start", **kw)
    clock.t += 30
    results["r1"] = OK
    res = run(resume, results, batch=["r1"], **kw)
    assert res["progress"] == "batch 1 of 3: 1 host, 1 done (1 changed), 0 failed; 1 of 7 done; about 1 min 30 s left"
    assert res["summary"] == [] and res["stops"] == {}
    run(resume, results, batch=["r2", "r3"], stage="start", **kw)
    clock.t += 50
    results.update(r2=UNCHANGED, r3=OK)
    record.HOST_TIMES.update(r2=(clock.t - 50, clock.t - 20), r3=(clock.t - 50, clock.t - 1))
    res = run(resume, results, batch=["r2", "r3"], **kw)
    assert res["progress"] == "batch 2 of 3: 2 hosts, 2 done (1 changed), 0 failed; 3 of 7 done; about 1 min 20 s left"
    run(resume, results, batch=["r4", "r5", "r6", "r7"], stage="start", **kw)
    clock.t += 61
    results.update(r4=OK, r5=OK, r6=FAILED, r7=UNREACHABLE)
    record.HOST_TIMES.update(r4=(clock.t - 61, clock.t - 3), r5=(clock.t - 61, clock.t - 40))
    res = run(resume, results, batch=["r4", "r5", "r6"], in_play=hosts[:-1], **kw)
    assert res["progress"] == ("batch 3 of 3: 4 hosts, 2 done (2 changed), 1 failed, 1 unknown; 5 of 7 done; "
                               "the rollout stops here")
    assert res["summary"] == [
        "rollout stopped: 7 hosts: 4 changed, 1 unchanged, 1 failed, 1 unknown",
        "slowest: r4 58 s, r3 49 s, r2 30 s",
        "report: %s" % res["report_file"],
        "resume list: %s (2 hosts: r6, r7)" % resume]
    assert res["stops"] == {"r6": 'r6 failed at "Install, initialise and start lumeo-deploy": lumeo-deploy '
                                  "start: ... The rollout stops after this batch: " + ADVICE % (resume, "r6, r7")}
    assert res["lost_msg"].startswith("r7: state unknown, it could not be reached or its run was cut off")
    assert report_of(res)["left"] == lines(resume) == ["r6", "r7"]


def test_a_complete_rollout_says_where_the_report_is_and_that_no_list_is_left(resume, clock):
    res = run(resume, {"r1": OK, "r2": UNCHANGED}, batch=["r1", "r2"])
    assert res["progress"] == "batch 1 of 1: 2 hosts, 2 done (1 changed), 0 failed; 2 of 2 done; rollout complete"
    assert res["summary"] == ["rollout complete: 2 hosts: 1 changed, 1 unchanged",
                              "report: %s" % res["report_file"],
                              "resume list: none, every host done (%s removed)" % resume]
    # All at once (one batch) a failure does not speak of later batches.
    res = run(resume, {"r1": OK, "r2": FAILED}, batch=["r1", "r2"])
    assert res["stops"]["r2"].endswith('lumeo-deploy start: ...: ' + ADVICE % (resume, "r2"))
    assert report_of(res)["run"]["state"] == "stopped"


@pytest.mark.parametrize("sources, playbook_dir, expected", [
    (["{tmp}/inventories/production.yml"], "{tmp}/play", "{tmp}/inventories/production.resume"),
    (["{tmp}/inventories/staging"], "{tmp}/play", "{tmp}/inventories/staging.resume"),
    (["fleet-a,fleet-b,"], "{tmp}/play", "{tmp}/play/site.resume"),
    ([], "{tmp}/ansible_collections/lumeo/deploy/playbooks", "{cwd}/site.resume"),
])
def test_the_list_lives_beside_the_inventory(tmp_path, sources, playbook_dir, expected):
    (tmp_path / "inventories" / "staging").mkdir(parents=True)
    (tmp_path / "inventories" / "production.yml").write_text("lumeo: {}\n")
    fill = dict(tmp=str(tmp_path), cwd=os.getcwd())
    task_vars = dict(ansible_inventory_sources=[s.format(**fill) for s in sources],
                     playbook_dir=playbook_dir.format(**fill))
    path = action.default_resume_file(task_vars)
    assert path == expected.format(**fill)
    assert action.report_beside(path) == path[:-len(".resume")] + ".report.json"
