# -*- coding: utf-8 -*-
# Runs the collection's modules and action plugins in the test process,
# without a host: the module's commands (dpkg, systemctl, the tool) are
# answered by a fake host that keeps its state in memory, and its files
# live in a temporary directory.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import atexit
import contextlib
import hashlib
import importlib.util
import os
import re
import shutil
import signal
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))

# The modules import the collection's module_utils by their full names
# (ansible_collections.lumeo.deploy.plugins.module_utils...): this tree is
# laid out where Python looks for them, as an installed collection is. It
# must be on the path before Ansible's collection loader is set up (by the
# first import of ansible.plugins), which reads the path once.
LAYOUT = tempfile.mkdtemp(prefix="lumeo-collection-")
os.makedirs(os.path.join(LAYOUT, "ansible_collections", "lumeo"))
os.symlink(COLLECTION, os.path.join(LAYOUT, "ansible_collections", "lumeo", "deploy"))
atexit.register(shutil.rmtree, LAYOUT, True)
sys.path.insert(0, LAYOUT)


def load(kind, name):
    path = os.path.join(COLLECTION, "plugins", kind, name + ".py")
    spec = importlib.util.spec_from_file_location("lumeo_%s_%s" % (kind, name), path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


host_module = load("modules", "lumeo_deploy_host")

from ansible_collections.lumeo.deploy.plugins.module_utils import boot as boot_utils  # noqa: E402
from ansible_collections.lumeo.deploy.plugins.module_utils import health as health_utils  # noqa: E402
from ansible_collections.lumeo.deploy.plugins.module_utils import package as package_utils  # noqa: E402


class Hung(Exception):
    """What hang_guard raises in a test that would have waited for ever."""


@contextlib.contextmanager
def hang_guard(seconds=10):
    """Ends what runs inside it with Hung after SECONDS: a guard against a
    hang (a read of a FIFO or of terabytes), far above what the work takes,
    not a measure of its speed."""
    def expire(signum, frame):
        raise Hung("still running after %d seconds" % seconds)
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def package_bytes(version, build="a"):
    """A stand-in for a .deb: the fake dpkg-deb reads the version and the
    build out of it."""
    return ("fake-deb version=%s build=%s\n" % (version, build)).encode()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def version_key(v):
    return [int(x) if x.isdigit() else x for x in re.split(r"[.\-]", v)]


class FakeHost:
    """dpkg, systemctl and lumeo-deploy as the module sees them."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.installed = None  # (version, build)
        self.units = {u: ["inactive", "disabled"] for u in ("corda", "velkin", "vistal", "pelm", "stower")}
        self.calls = []
        self.hooks = {}  # command word -> callable(argv) run before answering
        self.answers = {}  # command word -> (rc, out, err) forced
        self.init_rc = 0
        # What "systemctl show" answers, a reading at a time: each a dict
        # UNIT -> (ActiveState, SubState, NRestarts, InvocationID,
        # ExecMainPID), the last repeated; where it names no unit, the
        # unit's state above, running with the same process since.
        self.readings = []
        self.journal = {}  # unit -> its journal's text
        # What "systemctl show" says of a unit's file state where it differs
        # from the disk: the manager keeps a loaded unit's as it was at its
        # last reload.
        self.cached_file_states = {}
        self.settings_written = []
        self.root = os.path.join(tmp, "opt")
        self.admin = os.path.join(tmp, "dpkg")
        # The folder systemctl enable and disable change.
        self.systemd = os.path.join(tmp, "etc-systemd")
        os.makedirs(self.systemd)
        os.makedirs(os.path.join(self.admin, "info"))

    def enable(self, unit):
        """As systemctl enable does: a link in a .wants folder."""
        self.units[unit][1] = "enabled"
        wants = os.path.join(self.systemd, "multi-user.target.wants")
        os.makedirs(wants, exist_ok=True)
        os.symlink("/lib/systemd/system/%s.service" % unit, os.path.join(wants, unit + ".service"))
        self.later(wants)

    def disable(self, unit):
        self.units[unit][1] = "disabled"
        wants = os.path.join(self.systemd, "multi-user.target.wants")
        # The fake start enables without a link.
        if os.path.lexists(os.path.join(wants, unit + ".service")):
            os.unlink(os.path.join(wants, unit + ".service"))
            self.later(wants)

    def later(self, folder):
        """A modification time later than any before, whatever the grain
        of the file system's clock."""
        self.tick = getattr(self, "tick", 0) + 1
        os.utime(folder, ns=(self.tick * 10 ** 9, self.tick * 10 ** 9))

    def settings(self, service):
        return os.path.join(self.root, service, "cfg", "settings.yaml")

    def write_settings(self, services):
        for s in services:
            os.makedirs(os.path.dirname(self.settings(s)), exist_ok=True)
            with open(self.settings(s), "w") as f:
                f.write("x: 1\n")

    def word(self, argv):
        if argv[0] == "timeout":
            return "start"
        if argv[0].endswith("lumeo-deploy"):
            return argv[1]
        return argv[0] + (" " + argv[1] if argv[0] in ("dpkg", "dpkg-deb", "dpkg-query", "systemctl", "journalctl")
                          else "")

    def __call__(self, argv, data=None, umask=None, environ_update=None, **kwargs):
        word = self.word(argv)
        self.calls.append((word, list(argv), dict(environ_update or {})))
        if word in self.hooks:
            self.hooks[word](argv)
        if word in self.answers:
            return self.answers[word]
        if word == "dpkg-query -W":
            if self.installed is None:
                return 1, "", "dpkg-query: no packages found matching lumeo-deploy\n"
            return 0, "install ok installed\t%s" % self.installed[0], ""
        if word == "systemctl list-units":
            names = argv[argv.index("--") + 1:]
            lines = ["%s loaded %s %s %s" % (n, a, "running" if a == "active" else "dead", n[:-8])
                     for n in names for u, (a, _) in self.units.items() if n == u + ".service"]
            return 0, "".join(line + "\n" for line in lines), ""
        if word == "systemctl show":
            # The readings are the health check's: its own properties.
            return 0, self.show(argv[argv.index("--") + 1:], "NRestarts" in argv[2]), ""
        if word == "journalctl -u":
            return 0, self.journal.get(argv[2][:-len(".service")], ""), ""
        if word == "systemctl is-enabled" and len(argv) > 4:
            states = [self.units[n[:-len(".service")]][1] for n in argv[argv.index("--") + 1:]]
            return (0 if "enabled" in states else 1), "".join(st + "\n" for st in states), ""
        if word == "systemctl list-unit-files":
            names = argv[argv.index("--") + 1:]
            lines = ["%s %s enabled" % (n, self.units[n[:-len(".service")]][1]) for n in names
                     if n[:-len(".service")] in self.units]
            return (0 if lines else 1), "".join(line + "\n" for line in lines), ""
        if word == "systemctl enable":
            for name in argv[argv.index("--") + 1:]:
                self.enable(name[:-len(".service")])
            return 0, "", ""
        if word == "systemctl is-enabled":
            unit = argv[-1][:-len(".service")]
            if unit not in self.units:
                return 1, "", "Failed to get unit file state for %s: No such file or directory\n" % argv[-1]
            state = self.units[unit][1]
            return (0 if state == "enabled" else 1), state + "\n", ""
        if word in ("dpkg-deb -f", "dpkg-deb -I"):
            fields = self.read_package(argv[2])
            if word == "dpkg-deb -f":
                return 0, fields["version"] + "\n", ""
            return 0, "md5 of build %s\n" % fields["build"], ""
        if word == "dpkg --compare-versions":
            a, _, b = argv[2:5]
            return (0 if version_key(a) > version_key(b) else 1), "", ""
        if word == "dpkg --force-confold":
            fields = self.read_package(argv[-1])
            self.installed = (fields["version"], fields["build"])
            with open(os.path.join(self.admin, "info", "lumeo-deploy.md5sums"), "w") as f:
                f.write("md5 of build %s\n" % fields["build"])
            return 0, "", ""
        if word == "init":
            if self.init_rc:
                return self.init_rc, "", "Continue? [Y/n]\nlumeo-deploy: error: cannot write settings\n"
            self.write_settings(["corda", "velkin", "vistal", "stower"])
            self.settings_written.append(data)
            return 0, "", ""
        if word == "start":
            for u in ("corda", "velkin", "vistal", "pelm"):
                self.units[u] = ["active", "enabled"]
            return 0, '{"code": 200, "mesg": "OK"}\n', ""
        if word == "systemctl try-restart":
            return 0, "", ""
        if word == "systemctl disable":
            for name in argv[argv.index("--") + 1:]:
                self.disable(name[:-len(".service")])
            return 0, "", ""
        if word in ("systemctl stop", "systemctl restart"):
            for name in argv[argv.index("--") + 1:]:
                self.units[name[:-len(".service")]][0] = "active" if word == "systemctl restart" else "inactive"
            return 0, "", ""
        raise AssertionError("unexpected command %r" % (argv,))

    def show(self, names, health=True):
        reading = {}
        if health and self.readings:
            reading = self.readings.pop(0) if len(self.readings) > 1 else self.readings[0]
        blocks = []
        for name in names:
            unit = name[:-len(".service")]
            active = self.units[unit][0] if unit in self.units else "inactive"
            state = reading.get(unit, (active, "running" if active == "active" else "dead", 0, "inv-" + unit,
                                       1000 + sum(map(ord, unit))))
            # As the manager answers for a unit it cannot find: its name,
            # not-found and no unit file state.
            found = ("loaded", self.cached_file_states.get(unit, self.units[unit][1])) if unit in self.units \
                else ("not-found", "")
            blocks.append("Id=%s\nLoadState=%s\nUnitFileState=%s\nActiveState=%s\nSubState=%s\nNRestarts=%s\n"
                          "InvocationID=%s\nExecMainPID=%s\n" % ((name,) + found + tuple(state)))
        return "\n".join(blocks)

    @staticmethod
    def read_package(path):
        with open(path, "rb") as f:
            text = f.read().decode()
        return dict(part.split("=", 1) for part in text.split()[1:])

    def ran(self, word):
        return [argv for w, argv, _ in self.calls if w == word]


class FakeModule:
    def __init__(self, params, host, check=False, diff=False):
        self.params = params
        self.check_mode = check
        self._diff = diff
        self.run_command = host


@pytest.fixture
def fake(tmp_path, monkeypatch):
    host = FakeHost(str(tmp_path))
    monkeypatch.setattr(package_utils, "DPKG_ADMIN", host.admin)
    monkeypatch.setattr(boot_utils, "ENABLEMENT_DIRS", (host.systemd,))
    return host


@pytest.fixture
def params(fake, tmp_path):
    p = dict((k, v.get("default")) for k, v in host_module.ARGUMENT_SPEC.items())
    p.update(
        _host="fleet-x",
        package_dir=str(tmp_path / "cache"),
        state_dir=str(tmp_path / "state"),
        root=fake.root,
        binary="/usr/sbin/lumeo-deploy",
        corda_ident="cordaIdentX1",
        health_delay=0,
        lock_timeout=5,
        initialised_services=["corda", "velkin", "vistal", "stower"],
        units=["corda", "velkin", "vistal", "pelm"],
        all_units=["corda", "velkin", "vistal", "pelm", "stower"],
        pelm_off_reply="pelm off",
    )
    return p


class Task:
    """What an action plugin reads of its task."""

    def __init__(self, args, check=False, diff=False, action="lumeo_deploy_host"):
        self.args = args
        self.check_mode = check
        self.diff = diff
        self.async_val = 0
        self.action = action


class Connection:
    class _shell:
        tmpdir = None


def action_plugin(action, args, check=False, diff=False, called="lumeo_deploy_host"):
    """The action plugin ACTION (a module load() returned) for a task with
    ARGS that calls it by the name CALLED, as Ansible makes it, with no
    connection behind it."""
    from ansible.parsing.dataloader import DataLoader
    from ansible.template import Templar
    loader = DataLoader()
    return action.ActionModule(Task(args, check, diff, called), Connection(), None, loader, Templar(loader=loader), None)


def module_runs(host, check=False, diff=False):
    """An _execute_module for an action plugin that runs lumeo_deploy_host
    on the fake HOST: its arguments checked against the module's argument
    spec, as AnsibleModule checks them, then its work. The module's name
    and arguments of each run are kept in the function's "names" and
    "runs"."""
    from ansible.module_utils.common.arg_spec import ArgumentSpecValidator

    def execute(module_name, module_args, task_vars):
        execute.names.append(module_name)
        execute.runs.append(dict(module_args))
        validation = ArgumentSpecValidator(host_module.ARGUMENT_SPEC).validate(module_args)
        if validation.error_messages:
            return dict(failed=True, msg="; ".join(validation.error_messages))
        module = FakeModule(validation.validated_parameters, host, check=check, diff=diff)
        try:
            return host_module.converge(module)
        except host_module.Failure as failure:
            return dict(failure.args[1], failed=True, msg=failure.args[0])
    execute.names = []
    execute.runs = []
    return execute


@pytest.fixture
def converge(fake):
    """Runs the module's work as one run does; returns (result, failure
    message or None)."""
    def run(params, check=False, diff=False):
        module = FakeModule(dict(params), fake, check=check, diff=diff)
        try:
            return host_module.converge(module), None
        except host_module.Failure as failure:
            return failure.args[1], failure.args[0]
    return run


@pytest.fixture
def clock(monkeypatch):
    """A clock that only the health check's sleeps move."""
    now = [0.0]
    monkeypatch.setattr(health_utils, "clock", lambda: now[0])
    monkeypatch.setattr(health_utils, "sleep", lambda seconds: now.__setitem__(0, now[0] + seconds))
    return now
