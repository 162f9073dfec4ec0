# -*- coding: utf-8 -*-
# The controller's side of lumeo_deploy_host: which parts --tags and
# --skip-tags select, and the role's argument spec as the task reads it.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import gzip
import hashlib
import io
import lzma
import os
import re
import tarfile

import pytest

from conftest import COLLECTION, hang_guard, load

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.parsing.dataloader import DataLoader

action = load("action", "lumeo_deploy_host")


@pytest.mark.parametrize("run, skip, expected", [
    (None, None, ["install", "init", "start"]),
    (["all"], [], ["install", "init", "start"]),
    (["all"], ["lumeo_deploy_start"], ["install", "init"]),
    (["all"], ["lumeo_deploy_install", "lumeo_deploy_init"], ["start"]),
    (["lumeo_deploy_init"], [], ["init"]),
    (["lumeo_deploy_init", "lumeo_deploy_start"], [], ["init", "start"]),
    (["lumeo_deploy"], ["lumeo_deploy_init"], ["install", "start"]),
    (["tagged"], [], ["install", "init", "start"]),
    # Tags of other tasks of a larger play: nothing of this one.
    (["nginx"], [], []),
    (["all"], ["lumeo_deploy"], []),
    (["all"], ["always"], []),
])
def test_tags_select_exactly_the_parts_they_name(run, skip, expected):
    assert action.parts(run, skip) == expected


def role_spec():
    plugin = action.ActionModule.__new__(action.ActionModule)
    plugin._loader = DataLoader()
    return plugin._spec_options(os.path.join(COLLECTION, "roles", "lumeo_deploy"))


@pytest.mark.parametrize("provided, error", [
    ({"lumeo_deploy_start_services": ["Velkin"]}, "lumeo_deploy_start_services"),
    ({"lumeo_deploy_reinit": "maybe"}, "lumeo_deploy_reinit"),
    ({"lumeo_deploy_lock_timeout": "soon"}, "lumeo_deploy_lock_timeout"),
    ({"lumeo_deploy_start_services": ["corda", "pelm"], "lumeo_deploy_reinit": "yes"}, None),
])
def test_the_role_spec_is_what_the_variables_are_checked_against(provided, error):
    messages = ArgumentSpecValidator(role_spec()).validate(provided).error_messages
    if error:
        assert any(error in m for m in messages), messages
    else:
        assert messages == []


def test_every_variable_the_task_passes_is_in_the_spec():
    with open(os.path.join(COLLECTION, "roles", "lumeo_deploy", "tasks", "converge.yml")) as f:
        text = f.read()
    spec = role_spec()
    used = set(re.findall(r"\{\{ (lumeo_deploy_\w+)", text))
    internal = {"lumeo_deploy_initialised_services", "lumeo_deploy_units", "lumeo_deploy_all_units",
                "lumeo_deploy_pelm_off_reply",
                # Registered by the playbook's pre-batch task, not set by
                # the operator.
                "lumeo_deploy_batch"}
    assert used - internal - set(spec) == set()


# --- when the package travels --------------------------------------------

class Task:
    def __init__(self, args, check=False, diff=False):
        self.args = args
        self.check_mode = check
        self.diff = diff
        self.async_val = 0
        self.action = "lumeo_deploy_host"


class Connection:
    class _shell:
        tmpdir = None


def run_task(tmp_path, answers, check=False, diff=False, send_package=False, package_name=None, package=None):
    """Runs the action plugin with the module's runs answered in turn by
    ANSWERS; returns the result and the arguments of each module run."""
    if package is None:
        package = tmp_path / (package_name or "lumeo-deploy_1.4.0-1_amd64.deb")
        if not package.exists():
            package.write_bytes(b"the package")
    args = dict(package=str(package), package_sha256="", send_package=send_package,
                initialised_services=["corda"], units=["corda"], all_units=["corda"], pelm_off_reply="off")
    plugin = action.ActionModule(Task(args, check, diff), Connection(), None, DataLoader(), None, None)
    plugin._validate_arguments = lambda task_vars: None
    plugin._check_variables = lambda task_vars: None
    plugin._find_needle = lambda kind, name: name
    runs = []

    def execute(name, module_args, task_vars):
        runs.append(dict(module_args))
        return dict(answers[len(runs) - 1])
    plugin._execute_module = execute
    return plugin.run(task_vars={"inventory_hostname": "r1"}), runs


NEEDS = {"needs_package": True, "changed": False}
DONE = {"changed": False, "msg": "nothing changed"}
COPIED = {"changed": True, "package_copied": True}


@pytest.mark.parametrize("send_package, check, answers, sent", [
    # Nothing to change: one run, no bytes.
    (False, False, [DONE], [False]),
    # The host asks, and gets them with a second run.
    (False, False, [NEEDS, COPIED], [False, True]),
    # An earlier host lacked it: sent with the first and only run.
    (True, False, [COPIED], [True]),
    # A wrong guess: the host keeps it already and the bytes go unused.
    (True, False, [DONE], [True]),
    # A check run never carries them.
    (True, True, [DONE], [False]),
])
def test_the_package_travels_only_where_the_host_needs_it(tmp_path, send_package, check, answers, sent):
    res, runs = run_task(tmp_path, answers, check=check, send_package=send_package)
    assert [bool(r.get("package_data")) for r in runs] == sent
    assert all(base64.b64decode(r["package_data"]) == b"the package" for r in runs if r.get("package_data"))
    assert "needs_package" not in res and "send_package" not in runs[0]


def write_deb(path, control_member, control_fields, compress):
    """A Debian package: an ar archive of debian-binary, the control
    archive (COMPRESS applied to a tar holding ./control) and data."""
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w") as tar:
        body = control_fields.encode()
        info = tarfile.TarInfo("./control")
        info.size = len(body)
        tar.addfile(info, io.BytesIO(body))
    members = [("debian-binary", b"2.0\n"), (control_member, compress(tar_bytes.getvalue())),
               ("data.tar.xz", lzma.compress(b""))]
    with open(path, "wb") as f:
        f.write(b"!<arch>\n")
        for name, data in members:
            f.write(("%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name, 0, 0, 0, "100644", len(data))).encode())
            f.write(data + (b"\n" if len(data) % 2 else b""))


CONTROL = "Package: lumeo-deploy\nVersion: 1.4.0-1\nArchitecture: amd64\n"


@pytest.mark.parametrize("member, fields, compress, version", [
    ("control.tar.gz", CONTROL, gzip.compress, "1.4.0-1"),
    ("control.tar.xz", CONTROL, lzma.compress, "1.4.0-1"),
    ("control.tar", CONTROL, lambda d: d, "1.4.0-1"),
    # What the standard library cannot open, or a package without the field.
    ("control.tar.zst", CONTROL, lambda d: b"\x28\xb5\x2f\xfd" + d, None),
    ("control.tar.gz", "Package: lumeo-deploy\n", gzip.compress, None),
    ("control.tar.gz", CONTROL, lambda d: gzip.compress(d)[:40], None),
])
def test_the_version_is_read_from_the_packages_control_archive(tmp_path, member, fields, compress, version):
    path = str(tmp_path / "p.deb")
    write_deb(path, member, fields, compress)
    assert action.deb_version(path) == version


@pytest.mark.parametrize("data", [b"", b"not a package", b"!<arch>\ncontrol.tar.gz   0"])
def test_a_file_that_is_no_package_has_no_version(tmp_path, data):
    path = tmp_path / "p.deb"
    path.write_bytes(data)
    assert action.deb_version(str(path)) is None


@pytest.mark.parametrize("check, diff, read", [(True, True, True), (True, False, False), (False, True, False)])
def test_only_a_check_run_with_diff_reads_the_version(tmp_path, check, diff, read):
    write_deb(str(tmp_path / "lumeo-deploy_1.4.0-1_amd64.deb"), "control.tar.gz", CONTROL, gzip.compress)
    _, runs = run_task(tmp_path, [DONE], check=check, diff=diff)
    assert runs[0].get("package_version") == ("1.4.0-1" if read else None)


# --- what the package path names ------------------------------------------

def fifo(tmp_path):
    path = str(tmp_path / "lumeo-deploy_1.4.0-1_amd64.deb")
    os.mkfifo(path)
    return path


def folder(tmp_path):
    path = str(tmp_path / "lumeo-deploy_1.4.0-1_amd64.deb")
    os.mkdir(path)
    return path


@pytest.mark.parametrize("make, kind", [
    pytest.param(lambda tmp_path: "/dev/zero", "a character device", id="/dev/zero"),
    pytest.param(fifo, "a FIFO", id="FIFO"),
    pytest.param(folder, "a directory", id="folder"),
])
def test_a_package_path_naming_anything_but_a_regular_file_is_refused_by_name(tmp_path, make, kind):
    path = make(tmp_path)
    runs = []
    with hang_guard():
        with pytest.raises(action.AnsibleActionFail) as refused:
            runs = run_task(tmp_path, [DONE], package=path)[1]
    assert refused.value.message == "the package %s is not a regular file (%s): refused" % (path, kind)
    assert runs == []


@pytest.mark.parametrize("change", [-1, 1])
def test_a_package_that_changes_size_while_it_is_read_is_refused(tmp_path, monkeypatch, change):
    """fstat saw one size and the read found another: the file is being
    written, and neither its checksum nor its bytes are whole."""
    path = tmp_path / "lumeo-deploy_1.4.0-1_amd64.deb"
    path.write_bytes(b"the package")
    real_fstat = os.fstat

    def fstat_then_written(fd):
        seen = list(real_fstat(fd))
        seen[6] += change
        return os.stat_result(seen)
    monkeypatch.setattr(action.os, "fstat", fstat_then_written)
    with pytest.raises(action.AnsibleActionFail) as refused:
        run_task(tmp_path, [DONE])
    assert refused.value.message == (
        "the package %s changed size while it was read (%d bytes when opened): refused; run again once it is "
        "written whole" % (path, 11 + change))


def test_the_checksum_is_of_the_bytes_sent(tmp_path):
    data = os.urandom(3 << 20)
    (tmp_path / "lumeo-deploy_1.4.0-1_amd64.deb").write_bytes(data)
    _, runs = run_task(tmp_path, [COPIED], send_package=True)
    assert base64.b64decode(runs[0]["package_data"]) == data
    assert runs[0]["package_sha256"] == hashlib.sha256(data).hexdigest()
