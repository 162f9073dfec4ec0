# -*- coding: utf-8 -*-
# How the module runs the host's programs and what a failed one tells the
# operator.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils.commands import (
    Commands, Failure, command_error, fd_path)


class Runner(Commands):
    def __init__(self, answer, package_fd=None, package_path=None):
        self.calls = []
        self.p = {"umask": "0027"}
        self.package_fd = package_fd
        self.package_path = package_path
        runner = self

        class Module:
            @staticmethod
            def run_command(argv, **kwargs):
                runner.calls.append((argv, kwargs))
                return answer
        self.module = Module


def test_commands_run_in_the_c_locale_with_the_callers_environment_on_top():
    runner = Runner((0, "out", "err"))
    assert runner.run(["dpkg", "-l"], env={"DPKG_FRONTEND_LOCKED": "1"}) == (0, "out", "err")
    argv, kwargs = runner.calls[0]
    assert kwargs["environ_update"] == {"LANG": "C", "LC_ALL": "C", "DPKG_FRONTEND_LOCKED": "1"}
    # Bytes on standard input only where some are given.
    assert kwargs["binary_data"] is True and kwargs["data"] is None


@pytest.mark.parametrize("answer, message", [
    ((2, "", "dpkg: error: broken\n"), "dpkg -i x failed (exit status 2): dpkg: error: broken"),
    ((1, "only out\n", ""), "dpkg -i x failed (exit status 1): only out"),
    ((1, "", "  \n"), "dpkg -i x failed (exit status 1): no message"),
])
def test_a_named_command_that_fails_ends_the_run_with_its_error(answer, message):
    with pytest.raises(Failure) as failed:
        Runner(answer).run(["dpkg", "-i", "x"], what="dpkg -i x")
    assert str(failed.value) == message
    assert command_error("dpkg -i x", answer[0], answer[1], answer[2]) == message


def test_an_unnamed_command_that_fails_is_the_callers_to_judge():
    assert Runner((3, "", "no")).run(["systemctl", "is-enabled"]) == (3, "", "no")


def test_the_package_descriptor_path_is_shown_as_the_kept_copy():
    fd = os.open("/dev/null", os.O_RDONLY)
    try:
        runner = Runner((0, "", ""), package_fd=fd, package_path="/var/cache/lumeo-deploy/p.deb")
        path = fd_path(fd)
        assert path == "/proc/%d/fd/%d" % (os.getpid(), fd)
        # A descriptor whose number begins with the package's is another.
        text = "%s: bad; %s0: other" % (path, path)
        assert runner.named(text) == "/var/cache/lumeo-deploy/p.deb: bad; %s0: other" % path
        assert runner.command_error("dpkg", 1, "", text) == (
            "dpkg failed (exit status 1): /var/cache/lumeo-deploy/p.deb: bad; %s0: other" % path)
    finally:
        os.close(fd)


def test_the_umask_is_read_as_octal():
    assert Runner((0, "", "")).umask() == 0o027
