# -*- coding: utf-8 -*-
# The rollout's record on the controller: the run report (one JSON file per
# run, docs/report.schema.json), the resume list beside it, and the lines
# an operator reads while the rollout goes on. Shared by the batch-end
# action plugin, which works the record out from what each host's task
# registered, and the rollout callback, which times each host's run and
# says what an interrupted rollout leaves.
#
# Controller code only: it is never sent to a host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import datetime
import json
import os
import tempfile
import time

SCHEMA_VERSION = 1

# Every status a host can have in the report, in the order counts and
# summaries list them. "reverted" is kept for a later change that puts
# hosts back; nothing reports it yet.
STATUSES = ("changed", "unchanged", "failed", "unknown", "not started", "reverted")
DONE = ("changed", "unchanged")

# The role's one task (roles/lumeo_deploy/tasks/converge.yml), which every
# failure of the rolling play comes from.
ROLE_TASK = "Install, initialise and start lumeo-deploy"

CONVERGES = "it converges when run again"

# When each host's run of the role's task started and ended (epoch
# seconds), kept by the rollout callback in ansible-playbook's main
# process. Ansible forks each task's worker from that process (always with
# fork), so the batch-end task, queued once every result of the batch is
# in, finds this batch's times here. Empty without the callback: the
# report then has no time per host.
HOST_TIMES = {}


class RecordError(Exception):
    """A file of the record could not be written or removed."""


def iso(epoch):
    if epoch is None:
        return None
    return datetime.datetime.fromtimestamp(epoch, tz=datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def from_iso(text):
    if not text:
        return None
    try:
        moment = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ")
    except (TypeError, ValueError):
        return None
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


def controller_run(pid=None):
    """(identity, start) of the ansible-playbook run PID (by default this
    process's parent: a task's worker is the run's main process's child).
    The identity is the PID with its start in clock ticks since boot, so a
    later run that gets the same PID is another run; the start is in epoch
    seconds. Without /proc, the PID alone and no start."""
    pid = os.getppid() if pid is None else pid
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
        # The command's name may hold spaces and parentheses: the fields
        # after it are counted from its last ")". starttime is field 22.
        ticks = int(stat[stat.rindex(")") + 2:].split()[19])
        with open("/proc/stat") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
        return "%d-%d" % (pid, ticks), boot + ticks / float(os.sysconf("SC_CLK_TCK"))
    except (IOError, OSError, ValueError, IndexError, StopIteration):
        return str(pid), None


def pct_to_int(value, count):
    """A serial entry as Ansible reads it: a percentage of COUNT hosts (at
    least one), or a number."""
    if isinstance(value, str) and value.strip().endswith("%"):
        return int(int(value.strip()[:-1]) / 100.0 * count) or 1
    return int(value)


def plan_batches(hosts, serial):
    """The batches Ansible makes of HOSTS (in play order) from SERIAL, a
    serial list: the last entry repeats until every host has one; an entry
    of 0 or less takes every host left."""
    serial = list(serial or []) or [0]
    left = list(hosts)
    batches = []
    entry = 0
    while left:
        size = pct_to_int(serial[entry], len(hosts))
        if size <= 0:
            batches.append(left)
            break
        batches.append(left[:size])
        left = left[size:]
        entry = min(entry + 1, len(serial) - 1)
    return batches


def _strip_end(text, chars):
    text = str(text or "")
    while text and text[-1] in chars:
        text = text[:-1]
    return text


def _truncate(text, length=200):
    """As Jinja's truncate filter: whole words, "..." after a cut."""
    if len(text) <= length + 5:
        return text
    return text[:length - 3].rsplit(" ", 1)[0] + "..."


def host_outcome(result):
    """(status, why) of a host from its task's registered RESULT (a dict),
    why being what an operator reads after the host's name: None for a
    host done."""
    if result.get("unreachable"):
        return "unknown", "state unknown, it could not be reached (%s): %s" % (
            _strip_end(result.get("msg"), ".: \n"), CONVERGES)
    if result.get("failed"):
        if "module_stderr" in result:
            rc = result.get("rc")
            if rc in (126, 127):
                # The shell could not run the module's interpreter: the
                # module never started, so nothing was done.
                last = (str(result.get("module_stderr") or "").strip().split("\n") or [""])[-1]
                return "failed", ('could not start the module of "%s" (%s, exit status %s): nothing was '
                                  "done there; fix its Python or ansible_python_interpreter first, as it "
                                  "fails the same way until then" % (ROLE_TASK, _truncate(last), rc))
            return "unknown", 'state unknown, its run of "%s" was cut off (%s, exit status %s): %s' % (
                ROLE_TASK, _strip_end(result.get("msg"), ".:"), "none" if rc is None else rc, CONVERGES)
        msg = str(result.get("msg") or "")
        return "failed", 'failed at "%s": %s' % (ROLE_TASK, msg[:-1] if msg.endswith(".") else msg)
    if result.get("changed"):
        return "changed", None
    return "unchanged", None


def host_entry(name, batch, batch_state, result, times):
    """The report's entry for host NAME of batch BATCH (its number) from
    its registered RESULT (None when it has none). BATCH_STATE: "not
    started", "running" (under way as this is written) or "ran". TIMES:
    (start, end) of its run, or None."""
    entry = dict(name=name, status="not started", batch=batch, message=None, version_before=None,
                 version_after=None, done=[], started=None, ended=None, seconds=None)
    if batch_state == "not started":
        return entry
    if batch_state == "running":
        entry.update(status="unknown", message="state unknown, its batch was under way when this was "
                                               "written: %s" % CONVERGES)
        return entry
    if result is None:
        entry.update(status="unknown", message="state unknown, its run ended without a result (its "
                                               "connection lost or the controller stopped): %s" % CONVERGES)
        return entry
    status, why = host_outcome(result)
    entry.update(status=status, message=why,
                 version_before=result.get("version_before") or None,
                 version_after=result.get("version_after") or None,
                 done=[str(d) for d in result.get("done") or []])
    if result.get("skipped"):
        entry["message"] = "skipped: no part of the role selected"
    if times:
        start, end = times
        entry.update(started=iso(start), ended=iso(end), seconds=round(end - start, 1))
    return entry


def assemble(previous, run, clock, play_hosts, serial, batch_hosts, stage, results, times, check_mode,
             package, resume_file, report_file):
    """The report at CLOCK (epoch seconds) of the run RUN, (identity,
    start or None), over PLAY_HOSTS in play order, in the batches SERIAL
    makes of them; BATCH_HOSTS: hosts of the batch being run (any of
    them); STAGE: "start" (before the batch's hosts are touched) or "end";
    RESULTS: each host's registered result or None; TIMES: each host's
    (start, end). PREVIOUS, the report found at REPORT_FILE, is carried on
    (its run's start and its batches' times) only when it is this run's;
    an earlier run's is replaced whole."""
    if not (previous and isinstance(previous.get("run"), dict) and previous["run"].get("id") == run[0]):
        previous = None
    planned = plan_batches(play_hosts, serial)
    current = next((i for i, b in enumerate(planned) if set(b) & set(batch_hosts)), None)
    if current is None:
        ran = [i for i, b in enumerate(planned) if any(results.get(h) is not None for h in b)]
        current = ran[-1] if ran else 0
    earlier = dict((b.get("number"), b) for b in (previous or {}).get("batches") or []
                   if isinstance(b, dict))
    batches = []
    for i, hosts in enumerate(planned):
        state = "ran" if i < current or (i == current and stage == "end") else (
            "running" if i == current else "not started")
        before = earlier.get(i + 1) if earlier.get(i + 1, {}).get("hosts") == hosts else {}
        started = before.get("started") or (iso(clock) if i == current else None)
        ended = iso(clock) if i == current and stage == "end" else before.get("ended")
        if state == "not started":
            started = ended = None
        batches.append(dict(number=i + 1, hosts=hosts, state=state, started=started, ended=ended))
    of = dict((h, (i + 1, batches[i]["state"])) for i, b in enumerate(planned) for h in b)
    hosts = [host_entry(h, of[h][0], of[h][1], results.get(h), times.get(h)) for h in play_hosts]
    left = [h["name"] for h in hosts if h["status"] not in DONE]
    statuses = set(h["status"] for h in hosts)
    if stage == "start":
        state = "running"
    elif statuses & set(("failed", "unknown")):
        state = "stopped"
    elif not left:
        state = "complete"
    else:
        state = "running"
    started = (previous or {}).get("run", {}).get("started") or iso(run[1] if run[1] is not None else clock)
    versions = sorted(set(r.get("version_after") for r in results.values()
                          if r and not r.get("failed") and not r.get("unreachable")
                          and "install" in (r.get("steps") or {}) and r.get("version_after")))
    return dict(
        schema_version=SCHEMA_VERSION,
        run=dict(id=run[0], started=started, ended=iso(clock) if state in ("complete", "stopped") else None,
                 updated=iso(clock), state=state, interrupted_by=None, check_mode=bool(check_mode)),
        package=dict(path=package or None, version=versions[0] if len(versions) == 1 else None),
        resume_file=resume_file,
        report_file=report_file,
        batches=batches,
        counts=count(hosts),
        hosts=hosts,
        left=left)


def interrupted(report, signal_name, clock):
    """REPORT as a rollout stopped by SIGNAL_NAME at CLOCK leaves it: the
    hosts as the last write found them (a batch under way is unknown)."""
    report = dict(report)
    report["run"] = dict(report["run"], state="interrupted", interrupted_by=signal_name,
                         ended=iso(clock), updated=iso(clock))
    return report


def duration(seconds):
    """Seconds as an operator reads them: "45 s", "1 min 10 s", "2 h 5 min"."""
    seconds = int(round(seconds))
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 3600:
        return "%d min %d s" % (seconds // 60, seconds % 60) if seconds % 60 else "%d min" % (seconds // 60)
    return "%d h %d min" % (seconds // 3600, seconds % 3600 // 60)


def time_left(batches, forks):
    """Seconds the batches not run yet should take, from those that ran:
    a batch takes one round per FORKS hosts, and a round as long as the
    rounds so far took on average. None before any batch has ended."""
    def rounds(batch):
        return -(-len(batch["hosts"]) // max(int(forks or 1), 1))
    ran = [b for b in batches if b["state"] == "ran" and b["started"] and b["ended"]]
    if not ran:
        return None
    spent = sum(from_iso(b["ended"]) - from_iso(b["started"]) for b in ran)
    per_round = spent / float(sum(rounds(b) for b in ran))
    return per_round * sum(rounds(b) for b in batches if b["state"] == "not started")


def count(hosts):
    counts = dict((s, 0) for s in STATUSES)
    for h in hosts:
        counts[h["status"]] += 1
    return counts


def progress_line(report, number, forks):
    """One line for the end of batch NUMBER."""
    batch = report["batches"][number - 1]
    mine = [h for h in report["hosts"] if h["name"] in batch["hosts"]]
    c = count(mine)
    total = count(report["hosts"])
    line = "batch %d of %d: %d host%s, %d done (%d changed), %d failed" % (
        number, len(report["batches"]), len(mine), "" if len(mine) == 1 else "s",
        c["changed"] + c["unchanged"], c["changed"], c["failed"])
    if c["unknown"]:
        line += ", %d unknown" % c["unknown"]
    line += "; %d of %d done" % (total["changed"] + total["unchanged"], len(report["hosts"]))
    state = report["run"]["state"]
    if state == "stopped":
        line += "; the rollout stops here"
    elif state == "complete":
        line += "; rollout complete"
    else:
        left = time_left(report["batches"], forks)
        if left is not None:
            line += "; about %s left" % duration(left)
    if report["run"]["check_mode"]:
        line = "check run, nothing changed: " + line.replace(" changed)", " would change)")
    return line


def summary_lines(report, slowest=3):
    """The rollout's end in a few lines: counts by status, the slowest
    hosts, and where the report and the resume list are."""
    run = report["run"]
    c = count(report["hosts"])
    head = {"complete": "rollout complete", "stopped": "rollout stopped",
            "interrupted": "rollout interrupted"}.get(run["state"], "rollout " + run["state"])
    if run["check_mode"]:
        head = "check run (nothing changed)"
    counts = ", ".join("%d %s" % (c[s], s if not (run["check_mode"] and s == "changed") else "would change")
                       for s in STATUSES if c[s])
    lines = ["%s: %d host%s: %s" % (head, len(report["hosts"]), "" if len(report["hosts"]) == 1 else "s",
                                    counts or "none")]
    timed = sorted((h for h in report["hosts"] if h["seconds"] is not None),
                   key=lambda h: (-h["seconds"], h["name"]))
    if timed:
        lines.append("slowest: " + ", ".join("%s %s" % (h["name"], duration(h["seconds"]))
                                             for h in timed[:slowest]))
    if run["check_mode"]:
        lines.append("report and resume list left as they were (check mode)")
        return lines
    lines.append("report: %s" % report["report_file"])
    left = report["left"]
    if left:
        lines.append("resume list: %s (%d host%s: %s)" % (
            report["resume_file"], len(left), "" if len(left) == 1 else "s", ", ".join(left)))
    else:
        lines.append("resume list: none, every host done (%s removed)" % report["resume_file"])
    return lines


def load(path):
    """The report at PATH, None where there is none or it does not parse."""
    try:
        with open(path, "rb") as f:
            report = json.loads(f.read().decode("utf-8"))
    except (IOError, OSError, ValueError):
        return None
    return report if isinstance(report, dict) else None


def dumps(report):
    return (json.dumps(report, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def fsync_dir(path):
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_atomic(path, data, prefix):
    """Replaces PATH with DATA (bytes) by renaming a complete, synced file
    into place, then syncs the folder: a reader, or whatever is left after
    a kill or a power cut, sees the old file or the new one, whole. False
    when PATH held DATA already."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except (IOError, OSError):
        pass
    try:
        fd, tmp = tempfile.mkstemp(prefix=prefix, dir=os.path.dirname(os.path.abspath(path)))
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                os.fchmod(f.fileno(), 0o644)
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
        fsync_dir(path)
    except (IOError, OSError) as e:
        raise RecordError("cannot write %s: %s" % (path, e.strerror))
    return True


def remove(path):
    try:
        os.unlink(path)
    except (IOError, OSError) as e:
        if not os.path.lexists(path):
            return False
        raise RecordError("cannot remove %s: %s" % (path, e.strerror))
    fsync_dir(path)
    return True


def now():
    return time.time()
