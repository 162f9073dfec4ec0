# -*- coding: utf-8 -*-
# The rollout's record, kept on the controller: the resume list and the run
# report, written before each batch runs, when a host of it fails and
# after it, the list removed after a complete rollout; the line of
# progress after each batch and the summary at the end; and the stop after
# a batch in which a host was lost (Ansible does not count unreachable
# hosts for max_fail_percentage). Done by an action plugin, in the worker
# Ansible starts for the task anyway, rather than by tasks and a module run
# on the controller per batch.
#
# The list names every host of the play not yet confirmed done: the hosts
# of later batches, those of the running batch, and those that failed or
# whose run was cut off. Written before the batch starts, it stays true
# whatever stops the rollout: a lost connection, Ctrl-C, a kill -9 of
# ansible-playbook, a power cut of the controller. It names this run's
# hosts only: an earlier list is replaced whole, so that a host it named
# that this run does not cover (removed from the inventory, limited out)
# never lingers there, and the advice printed and the file always name the
# same hosts. The report says the same of every host, with its status,
# and is replaced the same way; the hosts it does not give as done are the
# list's.
#
# What each host came to is read here, once a host, from the result the
# role's task registered (lumeo_deploy_host): templates in the play would
# read every host's variables several times over for every such task.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase

from ansible_collections.lumeo.deploy.plugins.module_utils import rollout_report as record

# The name the role's task registers its result under (tasks/converge.yml).
RESULT = "lumeo_deploy_host"


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("resume_file", "report_file", "batches", "package", "stage", "check_reached"))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        stage = to_text(args.get("stage") or "end")
        if stage not in ("start", "end"):
            raise AnsibleActionFail("stage must be start or end, not %s" % stage)
        check_reached = boolean(args.get("check_reached", False), strict=False)
        path = os.path.expanduser(to_text(args.get("resume_file") or "")) or default_resume_file(task_vars)
        report_path = os.path.expanduser(to_text(args.get("report_file") or "")) or report_beside(path)
        play_hosts = [to_text(h) for h in task_vars.get("ansible_play_hosts_all") or []]
        in_play = set(to_text(h) for h in task_vars.get("ansible_play_hosts") or [])
        hostvars = task_vars.get("hostvars") or {}
        results = dict((h, host_result(hostvars, h)) for h in play_hosts)
        state = rollout_state(play_hosts, in_play, results)
        batches = args.get("batches")
        if batches is not None and not isinstance(batches, list):
            batches = [batches]

        clock = record.now()
        report = record.assemble(
            record.load(report_path), record.controller_run(), clock, play_hosts, batches,
            [to_text(h) for h in task_vars.get("ansible_play_batch") or []],
            "end" if check_reached else stage, results, record.HOST_TIMES, self._task.check_mode,
            to_text(args.get("package") or ""), path, report_path)
        left = report["left"]
        advice = ("when in doubt, run the whole playbook again: hosts already done change nothing. Or resume "
                  "with --limit @%s, which names every host not confirmed done: %s." % (path, ", ".join(left)))

        # The list and the report are the controller's record of the
        # rollout, no change to any host: the task never reports one, so
        # that a rollout with nothing to do shows none.
        number = max([b["number"] for b in report["batches"] if b["state"] != "not started"] or [1])
        result.update(resume_file=path, report_file=report_path, changed=False, advice=advice, left=left,
                      package_copied=state["package_copied"], stage=stage, batch=number,
                      batch_count=len(report["batches"]), run_state=report["run"]["state"],
                      counts=report["counts"])
        # A check run changes nothing anywhere, these files included.
        if not self._task.check_mode:
            try:
                record.write_atomic(report_path, record.dumps(report), ".report.")
                if left:
                    record.write_atomic(path, to_bytes("".join(h + "\n" for h in left)), ".resume.")
                else:
                    record.remove(path)
            except record.RecordError as e:
                raise AnsibleActionFail(to_text(e))
        if stage == "end" or check_reached:
            forks = task_vars.get("ansible_forks") or 1
            result["progress"] = record.progress_line(report, number, forks)
            ends = report["run"]["state"] in ("complete", "stopped") or number == len(report["batches"])
            result["summary"] = record.summary_lines(report) if ends else []
            tail = (" The rollout stops after this batch: " if len(report["batches"]) > 1 else ": ") + advice
            result["stops"] = dict((h["name"], "%s %s.%s" % (h["name"], h["message"], tail))
                                   for h in report["hosts"] if h["name"] in in_play
                                   and results.get(h["name"]) and results[h["name"]].get("failed")
                                   and not results[h["name"]].get("unreachable"))
        lost = state["lost"]
        if lost:
            result["lost_msg"] = (
                "%s: state unknown, %s could not be reached or %s run was cut off: it converges "
                "when run again. The rollout stops after this batch: %s") % (
                ", ".join(lost), "it" if len(lost) == 1 else "they",
                "its" if len(lost) == 1 else "their", advice)
            if check_reached:
                result["failed"] = True
                result["msg"] = result["lost_msg"]
        return result


def default_resume_file(task_vars):
    """Beside the inventory, named after it, so that each inventory (a
    staging one, a production one) keeps a list of its own: the first
    inventory source that is a file or a folder, inventory.yml giving
    inventory.resume and a folder production/ production.resume beside
    it (not in it, where Ansible would read it as inventory). Without
    one (hosts named on the command line), site.resume next to the
    playbook, or in the directory ansible-playbook runs in for a
    playbook of an installed collection."""
    for source in task_vars.get("ansible_inventory_sources") or []:
        source = to_text(source)
        if "," in source:
            continue
        if os.path.isfile(source):
            stem = os.path.splitext(os.path.basename(source))[0]
            return os.path.join(os.path.dirname(os.path.abspath(source)), stem + ".resume")
        if os.path.isdir(source):
            return os.path.abspath(source).rstrip("/") + ".resume"
    playbook_dir = to_text(task_vars.get("playbook_dir") or os.getcwd())
    if "/ansible_collections/" in playbook_dir:
        playbook_dir = os.getcwd()
    return os.path.join(playbook_dir, "site.resume")


def report_beside(resume_file):
    """The report beside the resume list: x.resume gives x.report.json."""
    base = resume_file[:-len(".resume")] if resume_file.endswith(".resume") else resume_file
    return base + ".report.json"


def host_result(hostvars, host):
    """The role task's result on HOST, None where it has none (yet)."""
    try:
        value = hostvars[host].get(RESULT)
    except (KeyError, AttributeError):
        return None
    return value if isinstance(value, dict) else None


def rollout_state(play_hosts, in_play, results):
    """From each host's result: the hosts lost (out of the play with no
    failure of their own: cut off or unreachable), and whether a host was
    sent the package because it lacked it. In the rolling play a host that
    failed is rescued and stays in the play until "Stop the rollout" ends
    it; a host that failed is never lost."""
    failed = set(h for h, r in results.items()
                 if r is not None and r.get("failed") and not r.get("unreachable"))
    return dict(
        lost=[h for h in play_hosts if h not in in_play and h not in failed],
        package_copied=any(bool(r.get("package_copied")) for r in results.values() if r is not None))
