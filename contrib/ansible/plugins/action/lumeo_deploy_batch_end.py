# -*- coding: utf-8 -*-
"""The end of a batch of the rolling rollout, on the controller: one task
per batch (run_once) that writes or removes the file of hosts left and
fails when a host of the batch could not be reached.

Ansible does not count unreachable hosts for max_fail_percentage, so the
failure here is what stops the rollout after such a batch. Done by an
action plugin, in the worker Ansible starts for the task anyway, rather
than by three tasks and a module run on the controller per batch.

Options:
  left         the hosts left (later batches and unreachable hosts)
  unreachable  the hosts of this batch that could not be reached
  resume_file  where the hosts left are written, one a line; removed when
               no host is left
  advice       what the failure message says to do next
"""

from __future__ import annotations

import os
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("left", "unreachable", "resume_file", "advice"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        del tmp
        args = self._task.args
        left = list(args.get("left") or [])
        unreachable = list(args.get("unreachable") or [])
        path = os.path.expanduser(str(args.get("resume_file") or ""))
        if not path:
            raise AnsibleActionFail("resume_file is required")

        if unreachable:
            result["changed"] = write_lines(path, left)
            result["failed"] = True
            result["msg"] = "%s could not be reached. The rollout stops after this batch: %s" % (
                ", ".join(unreachable), args.get("advice", ""))
        elif not left:
            # A complete rollout leaves no list behind to resume from.
            try:
                os.unlink(path)
                result["changed"] = True
            except FileNotFoundError:
                result["changed"] = False
            except OSError as e:
                raise AnsibleActionFail("cannot remove %s: %s" % (path, e.strerror))
        else:
            result["changed"] = False
        return result


def write_lines(path, lines):
    """Replaces PATH with LINES, one a line, by renaming a complete file
    into place; False when it held them already."""
    data = to_bytes("".join(str(line) + "\n" for line in lines))
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except OSError:
        pass
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".resume.", dir=directory)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                os.fchmod(f.fileno(), 0o644)
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    except OSError as e:
        raise AnsibleActionFail("cannot write %s: %s" % (path, e.strerror))
    return True
