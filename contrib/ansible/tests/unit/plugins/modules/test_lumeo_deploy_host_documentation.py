# -*- coding: utf-8 -*-
# lumeo_deploy_host as its documentation says it is called: the options it
# documents are those a task may give, and every task of its EXAMPLES runs
# as written, through the action plugin and the module, on a fake host.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

import pytest
import yaml

from conftest import COLLECTION, action_plugin, host_module, load, module_runs, package_bytes, sha256

from ansible.template import Templar
from ansible.parsing.dataloader import DataLoader

action = load("action", "lumeo_deploy_host")

DOCUMENTED = yaml.safe_load(host_module.DOCUMENTATION)["options"]
EXAMPLES = yaml.safe_load(host_module.EXAMPLES)
FQCN = "lumeo.deploy.lumeo_deploy_host"
ALL_SETTINGS = ["corda", "velkin", "vistal", "stower"]


def test_the_options_documented_are_those_a_task_may_give():
    public = set(n for n in host_module.ARGUMENT_SPEC if not n.startswith("_"))
    assert set(DOCUMENTED) == set(action.ActionModule._VALID_ARGS) == public


def test_the_tools_own_lists_are_the_roles():
    """The role restates what the program defines (vars/main.yml, held to
    the program by tests/ansible/check_role_lists.cmake); the module's
    defaults, for a task outside the role, are the same."""
    with open(os.path.join(COLLECTION, "roles", "lumeo_deploy", "vars", "main.yml"), encoding="utf-8") as f:
        role = yaml.safe_load(f)
    for option in ("initialised_services", "units", "all_units", "pelm_off_reply"):
        assert host_module.ARGUMENT_SPEC[option]["default"] == role["lumeo_deploy_" + option]
        assert DOCUMENTED[option]["default"] == role["lumeo_deploy_" + option]


# --- every task of EXAMPLES, as written -----------------------------------

IDENT = "north01"
URL_SHA256 = "9f2c0e3d6b1a4f5e8c7d0b2a1e4f6c8d0a2b4c6e8f0a1b3c5d7e9f1a3b5c7d9e"


def fresh(fake):
    """A host the role never reached."""


def set_up(fake):
    """A host initialised before, its services stopped."""
    fake.installed = ("21.20261215T101500+g0054217", "a")
    fake.write_settings(ALL_SETTINGS)


def running(fake):
    set_up(fake)
    fake.units.update((u, ["active", "enabled"]) for u in ("corda", "velkin", "vistal", "pelm"))


def installed_initialised_and_started(fake, res, runs, fetched):
    assert res.get("failed") is None, res.get("msg")
    assert fake.installed == ("21.20261215T101500+g0054217", "a")
    assert fake.settings_written == ["Y\n" + IDENT]
    assert fake.ran("start") and res["steps"]["start"] == "started"
    # The host asked for the package; the second run carried it.
    assert [bool(r.get("_package_data")) for r in runs] == [False, True]


def fetched_and_checked(fake, res, runs, fetched):
    name = "lumeo-deploy_21.20261215T101500+g0054217_amd64.deb"
    url = "https://packages.example.net/" + name
    assert fetched == [url]
    # The stand-in server's bytes are not those of the checksum written.
    assert res["msg"] == "%s from %s has SHA-256 %s, not %s: not installed" % (
        name, url, sha256(package_bytes("21.20261215T101500+g0054217")), URL_SHA256)
    assert len(runs) == 1 and fake.installed is None


def two_started_one_by_one(fake, res, runs, fetched):
    assert res.get("failed") is None, res.get("msg")
    assert [argv[-1] for argv in fake.ran("start")] == ["corda", "pelm"]
    assert not fake.ran("init") and not fake.ran("dpkg --force-confold")


def reinitialised_and_restarted(fake, res, runs, fetched):
    assert res.get("failed") is None, res.get("msg")
    assert fake.settings_written == ["Y\n" + IDENT]
    assert fake.ran("systemctl try-restart")[0][3:] == [
        "corda.service", "velkin.service", "vistal.service", "pelm.service"]


# Each task of EXAMPLES, by its name: the host it is run on, and what it
# must have done there.
CASES = {
    "Install, initialise and start lumeo-deploy": (fresh, installed_initialised_and_started),
    "Install a package the hosts fetch themselves, checked by its SHA-256": (fresh, fetched_and_checked),
    "Start two services one by one, on a host set up already": (set_up, two_started_one_by_one),
    "Re-initialise, restarting the services that were running": (running, reinitialised_and_restarted),
}


def test_every_example_has_a_case():
    assert [task["name"] for task in EXAMPLES] == list(CASES)


@pytest.mark.parametrize("task", EXAMPLES, ids=[task["name"] for task in EXAMPLES])
def test_every_example_runs_as_written(tmp_path, fake, params, monkeypatch, task):
    called = [k for k in task if k != "name"]
    assert called == [FQCN], "an example calls the module by its full name, and sets nothing else"
    host, outcome = CASES[task["name"]]
    host(fake)
    # The playbook's files/ folder, where the action plugin finds a
    # package given by a relative path.
    files = tmp_path / "files"
    files.mkdir()
    (files / "lumeo-deploy_21.20261215T101500+g0054217_amd64.deb").write_bytes(
        package_bytes("21.20261215T101500+g0054217"))
    fetched = []

    def fetch(self, url):
        fetched.append(url)
        return [package_bytes("21.20261215T101500+g0054217")]
    monkeypatch.setattr(host_module.Host, "fetch", fetch)

    # What Ansible hands the action plugin: the task's options templated.
    args = Templar(loader=DataLoader(), variables={"lumeo_deploy_corda_ident": IDENT}).template(task[FQCN])
    # Only where the fake host keeps its folders and files: the examples
    # leave them at their defaults.
    assert not set(args) & {"package_dir", "state_dir", "root", "health_delay", "lock_timeout"}
    args.update((k, params[k]) for k in ("package_dir", "state_dir", "root", "health_delay", "lock_timeout"))
    plugin = action_plugin(action, args, called=FQCN)

    def find_needle(kind, name):
        assert kind == "files"
        return str(files / name)
    plugin._find_needle = find_needle
    plugin._execute_module = module_runs(fake)
    try:
        res = plugin.run(task_vars={"inventory_hostname": "lumeo-north.example.net"})
    except action.AnsibleActionFail as refused:
        pytest.fail("the action plugin refused the example: %s" % refused.message)
    outcome(fake, res, plugin._execute_module.runs, fetched)
    # The module is found by the name the task calls it by: outside the
    # role, its short name is no module Ansible knows.
    assert set(plugin._execute_module.names) == {FQCN}
