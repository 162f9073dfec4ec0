# -*- coding: utf-8 -*-
# How the units are read: one list-units for all, and pelm's unit file
# state only where pelm is not active.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Commands, Failure
from ansible_collections.lumeo.deploy.plugins.module_utils.units import Units, start_command


class Reader(Commands, Units):
    def __init__(self, answers):
        self.p = dict(all_units=["corda", "velkin", "pelm"])
        self.package_fd = None
        self.calls = []
        reader = self

        class Module:
            @staticmethod
            def run_command(argv, **kwargs):
                reader.calls.append(argv[:2])
                return answers[argv[1]]
        self.module = Module


LISTED = ("corda.service loaded active running corda\n"
          "pelm.service loaded failed failed pelm service\n"
          "other.service loaded active running not asked for\n")


@pytest.mark.parametrize("listed, enabled, units, calls", [
    # A unit the manager has not loaded is not listed: inactive.
    (LISTED, (1, "disabled\n", ""),
     {"corda": ("active", ""), "velkin": ("inactive", ""), "pelm": ("failed", "disabled")}, 2),
    ("pelm.service loaded active running pelm\n", None,
     {"corda": ("inactive", ""), "velkin": ("inactive", ""), "pelm": ("active", "")}, 1),
    # A unit with no file has no unit file state.
    ("", (1, "", "Failed to get unit file state for pelm.service: No such file or directory\n"),
     {"corda": ("inactive", ""), "velkin": ("inactive", ""), "pelm": ("inactive", "")}, 2),
])
def test_units_are_read_in_one_call_and_pelms_file_state_where_it_is_not_active(listed, enabled, units, calls):
    reader = Reader({"list-units": (0, listed, ""), "is-enabled": enabled})
    reader.read_units()
    assert reader.units == units and len(reader.calls) == calls
    assert reader.active("corda") is (units["corda"][0] == "active")


@pytest.mark.parametrize("answers, message", [
    ({"list-units": (1, "", "Failed to connect to bus: No medium found\n")},
     "systemctl list-units failed (exit status 1): Failed to connect to bus: No medium found"),
    ({"list-units": (0, "", ""), "is-enabled": (1, "", "Access denied\n")},
     "systemctl is-enabled pelm.service failed (exit status 1): Access denied"),
])
def test_a_service_manager_that_does_not_answer_fails_the_run(answers, message):
    with pytest.raises(Failure) as failed:
        Reader(answers).read_units()
    assert str(failed.value) == message


@pytest.mark.parametrize("service, named", [("", "lumeo-deploy start"), ("pelm", "lumeo-deploy start pelm")])
def test_a_start_is_named_with_its_service(service, named):
    assert start_command(service) == named
