# -*- coding: utf-8 -*-
# The rollout callback: a SIGTERM to ansible-playbook becomes the
# KeyboardInterrupt Ctrl-C raises, and the line an interrupted rollout
# prints, read from the last batch-end result.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import signal
import sys

import pytest

from conftest import load

sys.modules.setdefault("ansible_collections.lumeo.deploy.plugins.module_utils.rollout_report",
                       load("module_utils", "rollout_report"))
callback = load("callback", "rollout")

ADVICE = ("when in doubt, run the whole playbook again: hosts already done change nothing. Or resume "
          "with --limit @/srv/prod.resume, which names every host not confirmed done: r2, r3, r4.")


def last(stage, batch):
    return dict(stage=stage, batch=batch, batch_count=3, advice=ADVICE, report_file="/srv/prod.report.json")


@pytest.mark.parametrize("signal_name, result, check, line", [
    ("SIGTERM", last("start", 2), False,
     "lumeo.deploy: rollout interrupted by SIGTERM during batch 2 of 3, whose hosts' state is unknown (they "
     "converge when run again): " + ADVICE + " Report: /srv/prod.report.json"),
    ("SIGINT", last("end", 1), False,
     "lumeo.deploy: rollout interrupted by SIGINT after batch 1 of 3: " + ADVICE + " Report: /srv/prod.report.json"),
    ("SIGINT", None, False,
     "lumeo.deploy: rollout interrupted by SIGINT before its first batch: no host of it was touched."),
    ("SIGTERM", last("start", 2), True,
     "lumeo.deploy: check run interrupted by SIGTERM during batch 2 of 3: nothing was changed."),
])
def test_an_interrupted_rollout_says_what_it_leaves(signal_name, result, check, line):
    assert callback.interrupted_line(signal_name, result, check) == line


@pytest.fixture
def handlers():
    saved = dict((s, signal.getsignal(s)) for s in (signal.SIGINT, signal.SIGTERM))
    yield
    for s, h in saved.items():
        signal.signal(s, h)


@pytest.mark.parametrize("signum, name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_sigterm_interrupts_the_run_as_ctrl_c_does(handlers, monkeypatch, signum, name):
    monkeypatch.setattr(callback.atexit, "register", lambda f: None)
    plugin = callback.CallbackModule()
    assert signal.getsignal(signum) == plugin._on_signal
    with pytest.raises(KeyboardInterrupt):
        plugin._on_signal(signum, None)
    assert plugin._signal == name
    if signum == signal.SIGTERM:
        # A second SIGTERM ends the process at once.
        assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
