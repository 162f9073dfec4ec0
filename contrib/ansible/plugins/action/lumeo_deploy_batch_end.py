# -*- coding: utf-8 -*-
# The resume list of the rollout, kept on the controller: written before
# each batch runs, rewritten when a host of it fails and after it, removed
# after a complete rollout; and the stop after a batch in which a host was
# lost (Ansible does not count unreachable hosts for max_fail_percentage).
# Done by an action plugin, in the worker Ansible starts for the task
# anyway, rather than by tasks and a module run on the controller per batch.
#
# The list names every host of the play not yet confirmed done: the hosts
# of later batches, those of the running batch, and those that failed or
# whose run was cut off. Written before the batch starts, it stays true
# whatever stops the rollout: a lost connection, Ctrl-C, a kill -9 of
# ansible-playbook, a power cut of the controller. It names this run's
# hosts only: an earlier list is replaced whole, so that a host it named
# that this run does not cover (removed from the inventory, limited out)
# never lingers there, and the advice printed and the file always name the
# same hosts.
#
# What each host came to is read here, once a host, from the result the
# role's task registered (lumeo_deploy_host): templates in the play would
# read every host's variables several times over for every such task.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import tempfile

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase

# The name the role's task registers its result under (tasks/converge.yml).
RESULT = "lumeo_deploy_host"


class ActionModule(ActionBase):

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("resume_file", "check_reached"))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args
        path = os.path.expanduser(to_text(args.get("resume_file") or ""))
        if not path:
            raise AnsibleActionFail("resume_file is required")
        play_hosts = [to_text(h) for h in task_vars.get("ansible_play_hosts_all") or []]
        in_play = set(to_text(h) for h in task_vars.get("ansible_play_hosts") or [])
        hostvars = task_vars.get("hostvars") or {}
        state = rollout_state(play_hosts, in_play, dict((h, host_result(hostvars, h)) for h in play_hosts))
        left = state["left"]
        advice = ("when in doubt, run the whole playbook again: hosts already done change nothing. Or resume "
                  "with --limit @%s, which names every host not confirmed done: %s." % (path, ", ".join(left)))

        # The list is the controller's record of the rollout, no change to
        # any host: the task never reports one, so that a rollout with
        # nothing to do shows none.
        result.update(resume_file=path, changed=False, advice=advice, package_copied=state["package_copied"])
        if self._task.check_mode:
            # A check run changes nothing anywhere, this list included.
            result["left"] = left
        else:
            result["left"] = left
            if left:
                write_lines(path, left)
            else:
                remove(path)
        lost = state["lost"]
        if boolean(args.get("check_reached", False), strict=False) and lost:
            result["failed"] = True
            result["msg"] = ("%s: state unknown, %s could not be reached or %s run was cut off: it converges "
                             "when run again. The rollout stops after this batch: %s") % (
                ", ".join(lost), "it" if len(lost) == 1 else "they",
                "its" if len(lost) == 1 else "their", advice)
        return result


def host_result(hostvars, host):
    """The role task's result on HOST, None where it has none (yet)."""
    try:
        value = hostvars[host].get(RESULT)
    except (KeyError, AttributeError):
        return None
    return value if isinstance(value, dict) else None


def rollout_state(play_hosts, in_play, results):
    """From each host's result: the hosts left (not confirmed done), the
    hosts lost (out of the play with no failure of their own: cut off or
    unreachable), and whether a host was sent the package because it
    lacked it. In the rolling play a host that failed is rescued and stays
    in the play until "Stop the rollout" ends it; in the all-at-once play
    it drops out with its failed result: neither is lost."""
    done = set(h for h, r in results.items()
               if r is not None and not r.get("failed") and not r.get("unreachable"))
    failed = set(h for h, r in results.items()
                 if r is not None and r.get("failed") and not r.get("unreachable"))
    return dict(
        left=[h for h in play_hosts if h not in done],
        lost=[h for h in play_hosts if h not in in_play and h not in failed],
        package_copied=any(bool(r.get("package_copied")) for r in results.values() if r is not None))


def remove(path):
    try:
        os.unlink(path)
    except (IOError, OSError) as e:
        if not os.path.lexists(path):
            return False
        raise AnsibleActionFail("cannot remove %s: %s" % (path, e.strerror))
    fsync_dir(path)
    return True


def fsync_dir(path):
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_lines(path, lines):
    """Replaces PATH with LINES, one a line, by renaming a complete file
    into place (file and directory synced); False when it held them
    already."""
    data = to_bytes("".join(line + "\n" for line in lines))
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except (IOError, OSError):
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
        fsync_dir(path)
    except (IOError, OSError) as e:
        raise AnsibleActionFail("cannot write %s: %s" % (path, e.strerror))
    return True
