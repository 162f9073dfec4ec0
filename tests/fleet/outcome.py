#!/usr/bin/env python3
"""Flattens the JSON that ansible-playbook's json callback prints into lines
a shell script can grep: per play (a play run in batches is one play per
batch) the hosts it ran on, then one line per task result (loop items each
their own), each followed by the diff it reports (with --diff), then the
recap.

    batch<TAB>PLAY<TAB>HOST HOST...
    result<TAB>HOST<TAB>STATUS<TAB>TASK<TAB>ITEM<TAB>MESSAGE
    diff<TAB>HOST<TAB>TASK<TAB>ITEM<TAB>N<TAB>PART<TAB>TEXT
    recap<TAB>HOST<TAB>ok=N changed=N failures=N unreachable=N skipped=N

STATUS is failed, unreachable, skipped, changed or ok. Tabs and line feeds
inside a field become spaces, except in a diff's TEXT: that is the text the
result holds, written as a JSON string, which keeps every character on one
line. A result reports one diff or a list of them (N counts from 0), each
with those of its parts before_header, before, after_header, after and
prepared it has, in that order.

Usage: outcome.py RUN.json
"""
import json
import sys


def clean(text):
    return " ".join(str(text).split("\n")).replace("\t", " ")


def status(result):
    if result.get("unreachable"):
        return "unreachable"
    if result.get("failed"):
        return "failed"
    if result.get("skipped"):
        return "skipped"
    if result.get("changed"):
        return "changed"
    return "ok"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        run = json.load(f)
    for play in run.get("plays", []):
        hosts = sorted({h for task in play.get("tasks", []) for h in task.get("hosts", {})})
        print("\t".join(["batch", clean(play["play"]["name"]), " ".join(hosts)]))
        for task in play.get("tasks", []):
            name = task["task"]["name"]
            for host, result in task.get("hosts", {}).items():
                items = result.get("results") if isinstance(result.get("results"), list) else None
                if not items:
                    items = [result]
                for r in items:
                    if not isinstance(r, dict):
                        continue
                    label = r.get("_ansible_item_label", "")
                    print("\t".join(["result", host, status(r), clean(name), clean(label),
                                     clean(r.get("msg", ""))]))
                    diffs = r.get("diff") or []
                    for n, diff in enumerate(diffs if isinstance(diffs, list) else [diffs]):
                        for part in ("before_header", "before", "after_header", "after", "prepared"):
                            if isinstance(diff, dict) and part in diff:
                                print("\t".join(["diff", host, clean(name), clean(label), str(n), part,
                                                 json.dumps(diff[part])]))
    for host, s in sorted(run.get("stats", {}).items()):
        counts = " ".join("%s=%s" % (k, s.get(k, 0))
                          for k in ("ok", "changed", "failures", "unreachable", "skipped"))
        print("\t".join(["recap", host, counts]))


main()
