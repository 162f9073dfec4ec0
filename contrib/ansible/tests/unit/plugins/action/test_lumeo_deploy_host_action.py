# -*- coding: utf-8 -*-
# The controller's side of lumeo_deploy_host: which parts --tags and
# --skip-tags select, and the role's argument spec as the task reads it.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re

import pytest

from conftest import COLLECTION, load

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.parsing.dataloader import DataLoader

action = load("action", "lumeo_deploy_host")


@pytest.mark.parametrize("run, skip, expected", [
    (None, None, ["install", "init", "start"]),
    (["all"], [], ["install", "init", "start"]),
    (["all"], ["lumeo_deploy_start"], ["install", "init"]),
    (["all"], ["lumeo_deploy_install", "lumeo_deploy_init"], ["start"]),
    (["lumeo_deploy_init"], [], ["init"]),
    (["lumeo_deploy_init", "lumeo_deploy_start"], [], ["init", "start"]),
    (["lumeo_deploy"], ["lumeo_deploy_init"], ["install", "start"]),
    (["tagged"], [], ["install", "init", "start"]),
    # Tags of other tasks of a larger play: nothing of this one.
    (["nginx"], [], []),
    (["all"], ["lumeo_deploy"], []),
    (["all"], ["always"], []),
])
def test_tags_select_exactly_the_parts_they_name(run, skip, expected):
    assert action.parts(run, skip) == expected


def role_spec():
    plugin = action.ActionModule.__new__(action.ActionModule)
    plugin._loader = DataLoader()
    return plugin._spec_options(os.path.join(COLLECTION, "roles", "lumeo_deploy"))


@pytest.mark.parametrize("provided, error", [
    ({"lumeo_deploy_start_services": ["Velkin"]}, "lumeo_deploy_start_services"),
    ({"lumeo_deploy_reinit": "maybe"}, "lumeo_deploy_reinit"),
    ({"lumeo_deploy_lock_timeout": "soon"}, "lumeo_deploy_lock_timeout"),
    ({"lumeo_deploy_start_services": ["corda", "pelm"], "lumeo_deploy_reinit": "yes"}, None),
])
def test_the_role_spec_is_what_the_variables_are_checked_against(provided, error):
    messages = ArgumentSpecValidator(role_spec()).validate(provided).error_messages
    if error:
        assert any(error in m for m in messages), messages
    else:
        assert messages == []


def test_every_variable_the_task_passes_is_in_the_spec():
    with open(os.path.join(COLLECTION, "roles", "lumeo_deploy", "tasks", "converge.yml")) as f:
        text = f.read()
    spec = role_spec()
    used = set(re.findall(r"\{\{ (lumeo_deploy_\w+)", text))
    internal = {"lumeo_deploy_initialised_services", "lumeo_deploy_units", "lumeo_deploy_all_units",
                "lumeo_deploy_pelm_off_reply"}
    assert used - internal - set(spec) == set()
