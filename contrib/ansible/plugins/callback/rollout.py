# -*- coding: utf-8 -*-
# The rollout as ansible-playbook's main process sees it: when each host's
# run of the role's task started and ended (for the report's times and the
# summary's slowest hosts), and a rollout stopped by Ctrl-C or SIGTERM.
#
# ansible-playbook handles Ctrl-C: the KeyboardInterrupt stops the run,
# its workers are ended and "User interrupted execution" is printed. A
# SIGTERM (kill, a CI job's timeout, systemctl stop) ends the main process
# at once, status 143, nothing printed, its workers left to go on without
# it. Here a SIGTERM becomes that same KeyboardInterrupt, and either way
# one line says what the interrupted rollout leaves, read from the last
# record the batch-end task wrote: the resume list and the report were
# true before the signal came, and stay so; the report is marked
# interrupted.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
name: rollout
type: aggregate
short_description: Times each host's rollout and reports a rollout interrupted by Ctrl-C or SIGTERM
version_added: "1.0.0"
author: Lumeo platform operations (@lumeo-platform)
description:
  - Records when each host's run of the role's task (C(lumeo.deploy.lumeo_deploy_host))
    starts and ends, for the run report's time per host and the
    summary's slowest hosts.
  - Makes a SIGTERM to C(ansible-playbook) stop the rollout as Ctrl-C
    does (its workers ended, exit status 99), where it would end the main
    process at once and leave its workers running.
  - After Ctrl-C or SIGTERM, marks the run report interrupted and prints
    one line naming the batch, the hosts not confirmed done and the
    resume list, as the last batch-end task wrote them.
requirements:
  - Enabled in C(callbacks_enabled) (the collection's C(ansible.cfg) does so).
notes:
  - Works with every stdout callback; it prints only on an interruption,
    on standard error.
"""

import atexit
import os
import signal

from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.callback import CallbackBase

from ansible_collections.lumeo.deploy.plugins.module_utils import rollout_report as record


def _task_name(task):
    return to_text(getattr(task, "action", "") or "").split(".")[-1]


class CallbackModule(CallbackBase):

    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "lumeo.deploy.rollout"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, display=None, options=None):
        super(CallbackModule, self).__init__(display=display, options=options)
        self._pid = os.getpid()
        self._starts = {}
        self._last = None
        self._signal = None
        self._check_mode = False
        self._previous = {}
        for signum in (signal.SIGINT, signal.SIGTERM):
            previous = signal.getsignal(signum)
            # A signal the shell set to be ignored (a background job's
            # SIGINT) stays ignored.
            if previous == signal.SIG_IGN:
                continue
            self._previous[signum] = previous
            signal.signal(signum, self._on_signal)
        atexit.register(self._at_exit)

    def _on_signal(self, signum, frame):
        previous = self._previous.get(signum)
        if os.getpid() != self._pid:
            # A worker, forked with this handler: as it would have been.
            if callable(previous):
                return previous(signum, frame)
            signal.signal(signum, signal.SIG_DFL if previous is None else previous)
            os.kill(os.getpid(), signum)
            return None
        if self._signal is None:
            self._signal = "SIGTERM" if signum == signal.SIGTERM else "SIGINT"
        if signum == signal.SIGTERM:
            # A second SIGTERM ends the process at once.
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            raise KeyboardInterrupt()
        if callable(previous):
            return previous(signum, frame)
        raise KeyboardInterrupt()

    def v2_runner_on_start(self, host, task):
        if _task_name(task) == "lumeo_deploy_host":
            self._starts[host.get_name()] = record.now()

    def _ended(self, result):
        name = _task_name(result._task)
        if name == "lumeo_deploy_host":
            host = result._host.get_name()
            if host in self._starts:
                record.HOST_TIMES[host] = (self._starts.pop(host), record.now())
        elif name == "lumeo_deploy_batch_end" and isinstance(result._result, dict):
            if "stage" in result._result:
                self._last = result._result
                self._check_mode = bool(result._task.check_mode)

    def v2_runner_on_ok(self, result):
        self._ended(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._ended(result)

    def v2_runner_on_unreachable(self, result):
        self._ended(result)

    def _at_exit(self):
        if self._signal is None or os.getpid() != self._pid:
            return
        self._display.display(interrupted_line(self._signal, self._last, self._check_mode), stderr=True)
        last = self._last
        if last and not self._check_mode:
            report = record.load(last["report_file"])
            if report and report.get("run", {}).get("id") == record.controller_run(self._pid)[0] \
                    and report["run"].get("state") == "running":
                try:
                    record.write_atomic(last["report_file"],
                                        record.dumps(record.interrupted(report, self._signal, record.now())),
                                        ".report.")
                except record.RecordError as e:
                    self._display.warning(to_text(e))


def interrupted_line(signal_name, last, check_mode):
    """What an operator reads after the rollout was interrupted, from the
    last batch-end task's result LAST (None when none ran)."""
    if not last:
        return "lumeo.deploy: rollout interrupted by %s before its first batch: no host of it was touched." % (
            signal_name)
    where = "%s batch %d of %d" % ("during" if last["stage"] == "start" else "after",
                                   last["batch"], last["batch_count"])
    if check_mode:
        return "lumeo.deploy: check run interrupted by %s %s: nothing was changed." % (signal_name, where)
    if last["stage"] == "start":
        where += ", whose hosts' state is unknown (they converge when run again)"
    return "lumeo.deploy: rollout interrupted by %s %s: %s Report: %s" % (
        signal_name, where, last["advice"], last["report_file"])
