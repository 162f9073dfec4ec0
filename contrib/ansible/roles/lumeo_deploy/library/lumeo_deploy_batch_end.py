#!/usr/bin/python3
# -*- coding: utf-8 -*-
"""The module side of action_plugins/lumeo_deploy_batch_end.py, which does
all of the work on the controller; this file names the action for Ansible's
tools and refuses to run on a host."""

from __future__ import annotations

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: lumeo_deploy_batch_end
short_description: End a batch of the rolling rollout (controller only)
description:
  - Writes the hosts left to I(resume_file) and fails when a host of the
    batch could not be reached; removes I(resume_file) when no host is left.
"""


def main():
    module = AnsibleModule(argument_spec=dict(
        left=dict(type="list", elements="str", default=[]),
        unreachable=dict(type="list", elements="str", default=[]),
        resume_file=dict(type="path", required=True),
        advice=dict(type="str", default=""),
    ))
    module.fail_json(msg="lumeo_deploy_batch_end runs on the controller, as an action plugin")


if __name__ == "__main__":
    main()
