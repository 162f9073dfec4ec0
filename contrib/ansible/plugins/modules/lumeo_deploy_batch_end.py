#!/usr/bin/python
# -*- coding: utf-8 -*-
# The module side of the action plugin of the same name, which does all of
# the work on the controller; this file documents the action for Ansible's
# tools and refuses to run on a host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: lumeo_deploy_batch_end
short_description: Keep the resume list of a rollout and stop it after a batch with a host lost
version_added: "1.0.0"
author: Lumeo platform operations (@lumeo-platform)
description:
  - Runs on the controller (C(run_once)), before each batch of the rolling
    play, when a host of it fails, and after it.
  - Reads what each host of the play came to from the result the role's
    task registered on it (C(lumeo_deploy_host)), once a host. A host is
    confirmed done when that task ended on it without failing and without
    losing it; every other host is left (later batches, the running batch,
    hosts that failed, hosts whose run was cut off).
  - Replaces I(resume_file) atomically (file and directory synced) with
    the hosts left, one a line; removes it when no host is left. Written
    before a batch starts, it names every host of the run not yet
    confirmed done whatever stops the rollout. It names this run's hosts
    only, the same as the advice printed; hosts an earlier list named that
    this run does not cover (no longer in the inventory, or left out by
    C(--limit)) are not carried over.
  - With I(check_reached), fails when a host dropped out of the play
    without a failure of its own (it could not be reached or its run was
    cut off). Ansible does not count such hosts for
    C(max_fail_percentage), so this failure is what stops the rollout.
  - Never writes or removes I(resume_file) in check mode.
options:
  resume_file:
    description:
      - The resume list, for C(--limit @FILE).
    type: path
    required: true
  check_reached:
    description:
      - Fail when a host of the play was lost, naming it.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: The resume list is neither written nor removed.
  diff_mode:
    support: none
    description: Shows no difference.
  platform:
    platforms: all
    support: full
    description: Runs on the controller only.
notes:
  - Done by an action plugin; the module itself only refuses to run on a host.
"""

EXAMPLES = r"""
- name: Write the resume list
  lumeo_deploy_batch_end:
    resume_file: "{{ playbook_dir }}/site.resume"
  register: lumeo_deploy_batch
  run_once: true

- name: Check that every host of the batch was reached
  lumeo_deploy_batch_end:
    resume_file: "{{ playbook_dir }}/site.resume"
    check_reached: true
  run_once: true
"""

RETURN = r"""
msg:
  description: Why the rollout stops, when it does.
  returned: failed
  type: str
  sample: "fleet-r3: state unknown, it could not be reached or its run was cut off: it converges when run again. ..."
resume_file:
  description: The resume list's path.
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
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(
        resume_file=dict(type="path", required=True),
        check_reached=dict(type="bool", default=False),
    ), supports_check_mode=True)
    module.fail_json(msg="lumeo_deploy_batch_end runs on the controller, as an action plugin")


if __name__ == "__main__":
    main()
