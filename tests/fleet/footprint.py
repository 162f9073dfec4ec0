#!/usr/bin/env python3
"""What a rollout leaves on the controller besides CPU, for tests/fleet/scale.

    footprint.py watch CGROUP OUT [FILE...]

Samples, five times a second until TERM, every process of the cgroup
CGROUP (its cgroup.procs: ansible-playbook, its forked workers, their ssh
commands and connection masters) and keeps the peaks: the processes' PSS
summed (shared pages, such as those a forked worker shares with the main
process, counted once, in parts), their RSS summed (shared pages counted
in every process), the PSS of Ansible's Python processes and of ssh's,
each at its own peak, and the most processes at once; and the largest
size each FILE reached (the resume list exists only while a rollout is
under way). On TERM, writes one line to OUT:

    PSS_KIB RSS_KIB PYTHON_PSS_KIB SSH_PSS_KIB PROCESSES SAMPLES FILE_BYTES...

with -1 for a FILE never seen. A process gone between the listing and
its reading is left out of that sample.

    footprint.py report REPORT NAMES-FILE

Reads a run report (the playbook's, docs/report.schema.json) and prints
one line, "BYTES HOSTS UNCHANGED STATE RESUME_BYTES", where RESUME_BYTES is
the size of the resume list that would name every host of the report (one
name a line, as the playbook writes it): what a rollout stopped at its
canary leaves. Then, one a line, "not unchanged: NAME STATUS" for every
host of NAMES-FILE (one name a line) the report does not give as
unchanged.
"""
import json
import os
import signal
import sys
import time


def kib(path, fields):
    """The fields' values in kB from a /proc file of "Name: N kB" lines."""
    found = {}
    with open(path) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in fields:
                found[name] = int(rest.split()[0])
    return found


def sample(cgroup):
    """(pss, rss, python pss, ssh pss, processes) of the cgroup now."""
    with open(os.path.join(cgroup, "cgroup.procs")) as f:
        pids = f.read().split()
    pss = rss = py = ssh = procs = 0
    for pid in pids:
        try:
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            got = kib("/proc/%s/smaps_rollup" % pid, ("Pss", "Rss"))
        except (IOError, OSError):
            continue
        if "Pss" not in got:  # a zombie, or a kernel thread
            continue
        procs += 1
        pss += got["Pss"]
        rss += got.get("Rss", 0)
        if comm == "ssh":
            ssh += got["Pss"]
        elif comm != "sh":
            py += got["Pss"]
    return pss, rss, py, ssh, procs


def watch(cgroup, out, files):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    peaks = [0, 0, 0, 0, 0]
    sizes = [-1] * len(files)
    samples = 0
    while True:
        now = sample(cgroup)
        samples += 1
        peaks = [max(p, n) for p, n in zip(peaks, now)]
        for i, path in enumerate(files):
            try:
                sizes[i] = max(sizes[i], os.stat(path).st_size)
            except OSError:
                pass
        if stop:
            break
        time.sleep(0.2)
    with open(out, "w") as f:
        f.write(" ".join(str(v) for v in peaks + [samples] + sizes) + "\n")


def report(path, names_file):
    with open(path, "rb") as f:
        data = f.read()
    rep = json.loads(data.decode("utf-8"))
    hosts = rep.get("hosts") or []
    status = dict((h["name"], h["status"]) for h in hosts)
    unchanged = sum(1 for h in hosts if h["status"] == "unchanged")
    resume = sum(len((h["name"] + "\n").encode("utf-8")) for h in hosts)
    print("%d %d %d %s %d" % (len(data), len(hosts), unchanged, rep["run"]["state"], resume))
    with open(names_file) as f:
        for name in f.read().split():
            if status.get(name) != "unchanged":
                print("not unchanged: %s %s" % (name, status.get(name, "absent")))


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "watch":
        watch(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
