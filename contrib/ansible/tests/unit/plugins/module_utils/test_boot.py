# -*- coding: utf-8 -*-
# What tells a run that the units' enablement may have changed, and how
# their unit file states are read.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils.boot import Boot, enablement_fingerprint
from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Commands, Failure


@pytest.mark.parametrize("change, changes", [
    (lambda top: os.symlink("/lib/x.service", os.path.join(top, "multi-user.target.wants", "x.service")), True),
    (lambda top: os.unlink(os.path.join(top, "multi-user.target.wants", "corda.service")), True),
    # A mask is a link in the folder itself.
    (lambda top: os.symlink("/dev/null", os.path.join(top, "corda.service")), True),
    (lambda top: os.mkdir(os.path.join(top, "graphical.target.wants")), True),
    # A drop-in changes no enablement.
    (lambda top: open(os.path.join(top, "corda.service.d", "x.conf"), "w").close(), False),
])
def test_the_fingerprint_follows_what_enable_disable_and_mask_change(tmp_path, change, changes):
    top = str(tmp_path / "system")
    os.makedirs(os.path.join(top, "multi-user.target.wants"))
    os.makedirs(os.path.join(top, "corda.service.d"))
    os.symlink("/lib/corda.service", os.path.join(top, "multi-user.target.wants", "corda.service"))
    # Long ago: a change now is later, whatever the clock's grain.
    for folder in (top, os.path.join(top, "multi-user.target.wants"), os.path.join(top, "corda.service.d")):
        os.utime(folder, ns=(0, 0))
    before = enablement_fingerprint([top, str(tmp_path / "missing")])
    change(top)
    assert (enablement_fingerprint([top, str(tmp_path / "missing")]) != before) is changes


class Enabler(Commands, Boot):
    def __init__(self, answer, check=False, **params):
        self.p = dict(enable_at_boot=True, start_services=[], units=["corda", "velkin", "pelm"], state_dir="/x")
        self.p.update(params)
        self.check = check
        self.package_fd = None
        self.calls = []
        enabler = self

        class Module:
            @staticmethod
            def run_command(argv, **kwargs):
                enabler.calls.append(argv)
                return answer
        self.module = Module

    def read_record(self, name):
        return None


def listed(*units):
    """"systemctl list-unit-files"'s answer: (name, state) a unit it finds;
    exit status 1 where it finds none."""
    return (0 if units else 1), "".join("%s.service %s enabled\n" % u for u in units), ""


READ = ["systemctl", "list-unit-files", "--no-legend", "--no-pager", "--full", "--", "corda.service",
        "velkin.service"]


@pytest.mark.parametrize("answer, check, enable", [
    (listed(("corda", "disabled"), ("velkin", "enabled-runtime")), False, ["corda", "velkin"]),
    (listed(("corda", "enabled"), ("velkin", "static")), False, []),
    # A unit with no file is no unit to enable: a check run, whose start
    # would fail on it first, passes it over.
    (listed(("corda", "disabled")), True, ["corda"]),
    (listed(), True, []),
])
def test_units_not_enabled_at_boot_are_found_in_one_call_without_pelm(answer, check, enable):
    enabler = Enabler(answer, check=check)
    assert enabler.units_to_enable() == enable
    assert enabler.calls == [READ]


@pytest.mark.parametrize("answer, message", [
    # A real run has started every unit: one with no file now is no unit
    # to vouch for.
    (listed(("corda", "enabled")), "cannot enable at boot velkin.service: no such unit"),
    (listed(), "cannot enable at boot corda.service, velkin.service: no such unit"),
    ((1, "", "Failed to connect to bus: No medium found\n"),
     "systemctl list-unit-files corda.service velkin.service failed (exit status 1): Failed to connect to bus: "
     "No medium found"),
])
def test_an_answer_that_does_not_vouch_for_every_unit_fails_the_run(answer, message):
    enabler = Enabler(answer)
    with pytest.raises(Failure) as failed:
        enabler.units_to_enable()
    assert str(failed.value) == message


def test_nothing_is_read_where_not_asked_for():
    enabler = Enabler((0, "", ""), enable_at_boot=False)
    assert enabler.units_to_enable() is None and enabler.calls == []
