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

from conftest import COLLECTION, action_plugin, hang_guard, load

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

def run_task(tmp_path, answers, check=False, diff=False, send_package=False, package_name=None, package=None):
    """Runs the action plugin with the module's runs answered in turn by
    ANSWERS; returns the result and the arguments of each module run."""
    if package is None:
        package = tmp_path / (package_name or "lumeo-deploy_1.4.0-1_amd64.deb")
        if not package.exists():
            package.write_bytes(b"the package")
    args = dict(package=str(package), package_sha256="", send_package=send_package,
                initialised_services=["corda"], units=["corda"], all_units=["corda"], pelm_off_reply="off")
    plugin = action_plugin(action, args, check, diff)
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
    assert [bool(r.get("_package_data")) for r in runs] == sent
    assert all(base64.b64decode(r["_package_data"]) == b"the package" for r in runs if r.get("_package_data"))
    assert "needs_package" not in res and "send_package" not in runs[0]


@pytest.mark.parametrize("second, msg", [
    ({"changed": True, "done": ["copied p", "installed p (1.4.0-1)"], "msg": "copied p; installed p (1.4.0-1)"},
     "finished the revert to 1.3.0-1 cut off in an earlier run; copied p; installed p (1.4.0-1)"),
    ({"changed": True, "failed": True, "done": ["copied p"], "msg": "reverted to 1.3.0-1: why"},
     "reverted to 1.3.0-1: why"),
])
def test_what_the_first_run_did_before_it_asked_for_the_package_is_reported(tmp_path, second, msg):
    finished = "finished the revert to 1.3.0-1 cut off in an earlier run"
    first = dict(NEEDS, changed=True, done=[finished], msg="the host needs the package")
    res, runs = run_task(tmp_path, [first, second])
    assert len(runs) == 2
    assert res["done"] == [finished] + second["done"] and res["changed"] is True and res["msg"] == msg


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
    assert runs[0].get("_package_version") == ("1.4.0-1" if read else None)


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
    assert base64.b64decode(runs[0]["_package_data"]) == data
    assert runs[0]["package_sha256"] == hashlib.sha256(data).hexdigest()


# --- the checksum, as get_url takes it --------------------------------------

HEX = hashlib.sha256(b"the package").hexdigest()
ONLY_SHA256 = "only SHA-256 is taken, as sha256:<64 hexadecimal digits>, or the 64 digits alone"


@pytest.mark.parametrize("given, taken", [
    ("", ""),
    (HEX, HEX),
    (HEX.upper(), HEX),
    ("sha256:" + HEX, HEX),
    ("SHA256:" + HEX.upper(), HEX),
    (" sha256:%s\n" % HEX, HEX),
])
def test_the_checksum_is_taken_as_get_url_takes_it_or_as_bare_digits(given, taken):
    assert action.sha256_checksum(given, "package_sha256") == taken


@pytest.mark.parametrize("given, message", [
    ("md5:" + "0" * 32, "package_sha256 is a checksum of another algorithm (md5): " + ONLY_SHA256),
    ("sha1:" + "0" * 40, "package_sha256 is a checksum of another algorithm (sha1): " + ONLY_SHA256),
    ("sha512:" + "0" * 128, "package_sha256 is a checksum of another algorithm (sha512): " + ONLY_SHA256),
    (":" + HEX, "package_sha256 is a checksum of another algorithm (none named): " + ONLY_SHA256),
    ("sha256:" + HEX[:63], "package_sha256 is not a SHA-256 (sha256:%s): give sha256:<64 hexadecimal digits>, "
     "or the 64 digits alone" % HEX[:63]),
    (HEX + "0", "package_sha256 is not a SHA-256 (%s0): give sha256:<64 hexadecimal digits>, or the 64 digits "
     "alone" % HEX),
    ("sha256:" + "g" * 64, "package_sha256 is not a SHA-256 (sha256:%s): give sha256:<64 hexadecimal digits>, "
     "or the 64 digits alone" % ("g" * 64)),
])
def test_a_checksum_of_another_algorithm_or_form_is_refused_by_name(given, message):
    with pytest.raises(action.AnsibleActionFail) as refused:
        action.sha256_checksum(given, "package_sha256")
    assert refused.value.message == message


def run_on(args, task_vars=None, check=False):
    """The action plugin on a task with ARGS, its module runs recorded and
    answered "nothing changed"."""
    plugin = action_plugin(action, args, check)
    plugin._find_needle = lambda kind, name: name
    runs = []

    def execute(name, module_args, task_vars):
        runs.append(dict(module_args))
        return dict(DONE)
    plugin._execute_module = execute
    return plugin.run(task_vars=dict(task_vars or {}, inventory_hostname="r1")), runs


URL = "https://packages.example.net/lumeo-deploy_1.4.0-1_amd64.deb"


@pytest.mark.parametrize("given", [HEX, "sha256:" + HEX, "SHA256:" + HEX.upper()])
def test_the_host_gets_the_checksum_as_bare_digits_whatever_form_it_was_given_in(tmp_path, given):
    _, runs = run_on(dict(package=URL, package_sha256=given))
    assert (runs[0]["package"], runs[0]["package_sha256"]) == (URL, HEX)
    path = tmp_path / "lumeo-deploy_1.4.0-1_amd64.deb"
    path.write_bytes(b"the package")
    _, runs = run_on(dict(package=str(path), package_sha256=given))
    assert (runs[0]["package"], runs[0]["package_sha256"]) == (str(path), HEX)


ROLE = {"role_name": "lumeo_deploy", "role_path": os.path.join(COLLECTION, "roles", "lumeo_deploy")}


@pytest.mark.parametrize("args, task_vars, message", [
    # A task of its own names its options; the role's task, the role's
    # variables the operator set.
    (dict(package=URL), {}, "package is a URL, %s: package_sha256 must give its SHA-256" % URL),
    (dict(package=URL), ROLE,
     "lumeo_deploy_package is a URL, %s: lumeo_deploy_package_sha256 must give its SHA-256" % URL),
    (dict(package=URL, package_sha256="md5:" + "0" * 32), {},
     "package_sha256 is a checksum of another algorithm (md5): " + ONLY_SHA256),
    (dict(package=URL, package_sha256="md5:" + "0" * 32), ROLE,
     "lumeo_deploy_package_sha256 is a checksum of another algorithm (md5): " + ONLY_SHA256),
])
def test_a_refusal_names_the_option_as_the_operator_wrote_it(args, task_vars, message):
    with pytest.raises(action.AnsibleActionFail) as refused:
        run_on(args, task_vars)
    assert refused.value.message == message


MISQUOTED = ('{0}start_services must be a list of service names, {0}umask a quoted octal umask such as "0027" '
             'and {0}corda_ident quoted text ("0042", not 0042, which YAML reads as the number 34)')


@pytest.mark.parametrize("args, task_vars, message", [
    # A task of its own: its options as YAML gave them.
    (dict(umask=23), {}, MISQUOTED.format("")),
    (dict(corda_ident=34), {}, MISQUOTED.format("")),
    (dict(start_services="corda"), {}, MISQUOTED.format("")),
    (dict(umask="0027", corda_ident="0042", start_services=["corda"]), {}, None),
    # The role's task: its variables, whatever the task's options say.
    (dict(umask="0027"), dict(ROLE, lumeo_deploy_umask=23), MISQUOTED.format("lumeo_deploy_")),
    (dict(umask="0027"), dict(ROLE, lumeo_deploy_umask="0027"), None),
])
def test_a_number_where_text_or_a_list_belongs_is_refused_in_and_outside_the_role(args, task_vars, message):
    plugin = action_plugin(action, args)
    runs = []
    plugin._execute_module = lambda name, module_args, task_vars: runs.append(module_args) or dict(DONE)
    res = plugin.run(task_vars=dict(task_vars, inventory_hostname="r1"))
    assert res.get("msg") == (message or DONE["msg"])
    assert len(runs) == (0 if message else 1)


def test_a_task_outside_the_role_runs_without_the_roles_variables(tmp_path):
    """No role_path, or another role's: the task's options are all there
    is, and the role's argument spec is not asked for."""
    for task_vars in ({}, {"role_name": "web", "role_path": str(tmp_path)}):
        res, runs = run_on(dict(start_services=["corda"]), task_vars)
        assert res["msg"] == "nothing changed" and runs[0]["start_services"] == ["corda"]


@pytest.mark.parametrize("option", ["_steps", "_host", "_package_data", "_package_version"])
def test_the_options_the_plugin_sets_are_refused_in_a_task(option):
    with pytest.raises(action.AnsibleActionFail) as refused:
        run_on({option: "x"})
    assert refused.value.message == "Invalid options for lumeo_deploy_host: %s" % option
