#!/usr/bin/python
# -*- coding: utf-8 -*-
# The module side of the action plugin of the same name, which does all of
# the work on the controller; this file documents the action for Ansible's
# tools and refuses to run on a host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: lumeo_deploy_batch_end
short_description: Keep the resume list and the run report of a rollout, and say how it goes
version_added: "1.0.0"
author: Lumeo platform operations (@lumeo-platform)
description:
  - Runs on the controller (C(run_once)), before each batch of the rolling
    play (I(stage=start)), when a host of it fails and after it
    (I(stage=end)).
  - Reads what each host of the play came to from the result the role's
    task registered on it (C(lumeo_deploy_host)), once a host. A host is
    confirmed done when that task ended on it without failing and without
    losing it; every other host is left (later batches, the running batch,
    hosts that failed, hosts whose run was cut off).
  - Replaces I(resume_file) atomically (a synced file renamed over it, the
    folder synced) with the hosts left, one a line; removes it when no host
    is left. Written before a batch starts, it names every host of the run
    not yet confirmed done whatever stops the rollout. It names this run's
    hosts only, the same as the advice printed; hosts an earlier list named
    that this run does not cover (no longer in the inventory, or left out
    by C(--limit)) are not carried over.
  - Replaces I(report_file) the same way with the run report, which
    C(docs/report.schema.json) in the collection describes. It holds the
    run's start and end, the package and its version, the batches as Ansible makes them from
    I(batches), and every host of the play with one status (C(changed),
    C(unchanged), C(failed), C(unknown), C(not started)), its versions
    before and after, what was done and its time. Before a batch its hosts
    are C(unknown), so that the report stays true whatever stops the
    rollout. One run's writes carry its start and its batches' times on;
    a report of an earlier run is replaced whole. The hosts it does not
    give as done are those of I(resume_file).
  - After a batch, returns a line of progress with an estimate of the time
    left, and at the end of the rollout a summary, for a C(debug) task to
    show.
  - With I(check_reached), fails when a host dropped out of the play
    without a failure of its own (it could not be reached or its run was
    cut off). Ansible does not count such hosts for
    C(max_fail_percentage); the playbooks fail with I(lost_msg) instead,
    after showing the progress.
  - Never writes or removes I(resume_file) or I(report_file) in check mode.
options:
  resume_file:
    description:
      - The resume list, for C(--limit @FILE).
      - By default beside the inventory and named after it (C(inventory.yml)
        gives C(inventory.resume), an inventory folder C(production/) gives
        C(production.resume) beside it); without an inventory file or
        folder, C(site.resume) next to the playbook, or in the directory
        C(ansible-playbook) runs in for an installed collection's playbook.
    type: path
  report_file:
    description:
      - The run report. By default beside I(resume_file), C(x.resume) giving
        C(x.report.json).
    type: path
  batches:
    description:
      - The play's C(serial), for the report to plan the batches as Ansible
        does. Left out, the play is one batch.
    type: list
    elements: raw
  package:
    description:
      - The package rolled out (C(lumeo_deploy_package)), for the report.
    type: str
    default: ""
  stage:
    description:
      - C(start) before the batch's hosts are touched (they are then
        C(unknown) in the report), C(end) once the role's task has ended on
        every host of the batch.
    type: str
    choices: [start, end]
    default: end
  check_reached:
    description:
      - Fail when a host of the play was lost, naming it. Implies I(stage=end).
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: Neither the resume list nor the report is written or removed; the progress and summary say what would change.
  diff_mode:
    support: none
    description: Shows no difference.
  platform:
    platforms: all
    support: full
    description: Runs on the controller only.
notes:
  - Done by an action plugin; the module itself only refuses to run on a host.
  - The time per host and the slowest hosts come from the C(lumeo.deploy.rollout)
    callback; without it they are left out.
"""

EXAMPLES = r"""
- name: Write the resume list
  lumeo.deploy.lumeo_deploy_batch_end:
    batches: "{{ lumeo_deploy_batches }}"
    package: "{{ lumeo_deploy_package }}"
    stage: start
  register: lumeo_deploy_batch
  run_once: true

- name: Write the resume list and the report of the batch
  lumeo.deploy.lumeo_deploy_batch_end:
    batches: "{{ lumeo_deploy_batches }}"
    package: "{{ lumeo_deploy_package }}"
  register: lumeo_deploy_rollout
  run_once: true

- name: Show the rollout's progress
  ansible.builtin.debug:
    msg: "{{ lumeo_deploy_rollout.progress }}"
  run_once: true
"""

RETURN = r"""
msg:
  description: Why the rollout stops, when it does (with I(check_reached)).
  returned: failed
  type: str
  sample: "fleet-r3: state unknown, it could not be reached or its run was cut off: it converges when run again. ..."
resume_file:
  description: The resume list's path.
  returned: always
  type: str
report_file:
  description: The run report's path.
  returned: always
  type: str
left:
  description: The hosts the resume list names (empty when it was removed; in check mode, the hosts of this play it would name).
  returned: always
  type: list
  elements: str
advice:
  description: What to do after a stop, naming the resume list and the hosts of this play on it.
  returned: always
  type: str
  sample: "when in doubt, run the whole playbook again: hosts already done change nothing. Or resume with --limit @/srv/site.resume, which names every host not confirmed done: fleet-r3, fleet-r4."
package_copied:
  description: A host of the play was sent the package because it lacked it; the role sends the next hosts the package with their first run.
  returned: always
  type: bool
stage:
  description: I(stage) as given.
  returned: always
  type: str
batch:
  description: The number of the batch under way (I(stage=start)) or just run.
  returned: always
  type: int
batch_count:
  description: How many batches the play has.
  returned: always
  type: int
run_state:
  description: The report's run state, C(running), C(complete) or C(stopped).
  returned: always
  type: str
counts:
  description: How many hosts of the play have each status.
  returned: always
  type: dict
  sample: {"changed": 3, "unchanged": 5, "failed": 0, "unknown": 0, "not started": 32, "reverted": 0}
progress:
  description: One line on the batch just run and the rollout so far.
  returned: when I(stage=end)
  type: str
  sample: "batch 2 of 3: 10 hosts, 10 done (3 changed), 0 failed; 11 of 40 done; about 1 min 10 s left"
summary:
  description: The rollout's end in a few lines (counts by status, the slowest hosts, where the report and the resume list are); empty before the end.
  returned: when I(stage=end)
  type: list
  elements: str
stops:
  description: For each host of the play whose role task failed, the message it stops the rollout with.
  returned: when I(stage=end)
  type: dict
lost_msg:
  description: Why the rollout stops for the hosts lost, when any was.
  returned: when a host was lost
  type: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(
        resume_file=dict(type="path"),
        report_file=dict(type="path"),
        batches=dict(type="list", elements="raw"),
        package=dict(type="str", default=""),
        stage=dict(type="str", choices=["start", "end"], default="end"),
        check_reached=dict(type="bool", default=False),
    ), supports_check_mode=True)
    module.fail_json(msg="lumeo_deploy_batch_end runs on the controller, as an action plugin")


if __name__ == "__main__":
    main()
