# -*- coding: utf-8 -*-
# Running the host's programs for lumeo_deploy_host, and what a failure
# tells the operator: every command runs in the C locale, so that its
# messages are those the module reads, and one that fails ends the run with
# its whole error, naming the kept package by the path the operator knows.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re


class Failure(Exception):
    """Ends the run with the host failed and this message."""


class ServicesFailed(Failure):
    """The services failed once started: the start replied with an error,
    or a unit did not stay up. After a change the run made, what puts the
    host back as it was (revert.py)."""


def fd_path(fd):
    """A path to the open file itself, for the commands that read it:
    whatever happens to its name, they read what was checked."""
    return "/proc/%d/fd/%d" % (os.getpid(), fd)


def error_text(e):
    """An exception as a message: an OSError by its reason and the file it
    names, anything else as it reads."""
    if isinstance(e, (IOError, OSError)):
        return "%s%s" % (e.strerror or e, " (%s)" % e.filename if getattr(e, "filename", None) else "")
    return str(e)


def command_error(what, rc, out, err):
    text = (err.strip() or out.strip() or "no message")
    return "%s failed (exit status %d): %s" % (what, rc, text)


class Commands:
    """The part of the module's Host that runs programs. Expects
    self.module (the AnsibleModule), self.p (its parameters), and
    self.package_fd and self.package_path (the kept package's descriptor and
    its path, None while there is none)."""

    def run(self, argv, data=None, umask=None, what=None, env=None):
        environ = {"LANG": "C", "LC_ALL": "C"}
        environ.update(env or {})
        rc, out, err = self.module.run_command(
            argv, data=data, binary_data=data is None, umask=umask, environ_update=environ)
        if what is not None and rc != 0:
            raise Failure(self.command_error(what, rc, out, err))
        return rc, out, err

    def command_error(self, what, rc, out, err):
        return command_error(what, rc, self.named(out), self.named(err))

    def named(self, text):
        """TEXT with the package's descriptor path, which dpkg and dpkg-deb
        were given and print, replaced by the kept copy's path: the name
        the operator knows it by."""
        if self.package_fd is None:
            return text
        return re.sub(re.escape(fd_path(self.package_fd)) + r"(?![0-9])",
                      lambda _: self.package_path, text)

    def umask(self):
        return int(self.p["umask"], 8)


def show_blocks(text):
    """The output of one "systemctl show" of several units, as a
    {property: value} a unit, in the order the units were named (blocks
    parted by an empty line)."""
    return [dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
            for block in text.split("\n\n") if block.strip()]
