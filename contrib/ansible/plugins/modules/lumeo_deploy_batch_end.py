#!/usr/bin/python
# -*- coding: utf-8 -*-
# The module side of the action plugin of the same name, which does all of
# the work on the controller; this file documents the action for Ansible's
# tools and refuses to run on a host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: lumeo_deploy_batch_end
short_description: Keep the resume list of a rolling rollout and stop it after a batch with an unreachable host
version_added: "1.0.0"
author: Lumeo platform operations (@lumeo-platform)
description:
  - Runs on the controller (C(run_once)), before each batch of the rolling
    play, when a host of it fails, and after it.
  - Replaces I(resume_file) atomically (file and directory synced) with
    the hosts in I(left), one a line, and those of the list it replaces
    that are not in I(play_hosts) (a run limited to some hosts leaves the
    others on it); removes it when no host is left. Written before a batch
    starts, it names every host not yet confirmed done whatever stops the
    rollout.
  - Fails, with I(advice), when a host of the batch could not be reached
    (I(unreachable)); Ansible does not count such hosts for
    C(max_fail_percentage), so this failure is what stops the rollout.
  - Never writes or removes I(resume_file) in check mode.
options:
  left:
    description:
      - The hosts not yet confirmed done.
    type: list
    elements: str
    default: []
  unreachable:
    description:
      - The hosts of this batch whose run was cut off or never started.
    type: list
    elements: str
    default: []
  play_hosts:
    description:
      - Every host of this run's play; hosts of the list it replaces that
        are not among them stay on it.
    type: list
    elements: str
    default: []
  resume_file:
    description:
      - The resume list, for C(--limit @FILE).
    type: path
    required: true
  advice:
    description:
      - What the failure message says to do next.
    type: str
    default: ""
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
- name: Check that every host of the batch was reached
  lumeo_deploy_batch_end:
    left: "{{ lumeo_deploy_left }}"
    unreachable: "{{ lumeo_deploy_unreachable }}"
    play_hosts: "{{ ansible_play_hosts_all }}"
    resume_file: "{{ playbook_dir }}/site.resume"
    advice: Run the whole playbook again, or resume with --limit @site.resume.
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
  description: The hosts the resume list names (empty when it was removed; in check mode, the ones it would name).
  returned: always
  type: list
  elements: str
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    module = AnsibleModule(argument_spec=dict(
        left=dict(type="list", elements="str", default=[]),
        unreachable=dict(type="list", elements="str", default=[]),
        play_hosts=dict(type="list", elements="str", default=[]),
        resume_file=dict(type="path", required=True),
        advice=dict(type="str", default=""),
    ), supports_check_mode=True)
    module.fail_json(msg="lumeo_deploy_batch_end runs on the controller, as an action plugin")


if __name__ == "__main__":
    main()
