# -*- coding: utf-8 -*-
# The decisions of lumeo_deploy_host on a fake host: which package it
# installs and from what, when it runs init, what check mode and --diff say,
# and that every failure reaches the operator as a message.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import http.server
import json
import os
import stat
import subprocess
import sys
import threading
import time

import pytest

from conftest import hang_guard, host_module, package_bytes, sha256

from ansible.module_utils import basic
from ansible_collections.lumeo.deploy.plugins.module_utils import records
from ansible.module_utils.common.text.converters import to_bytes

NEW = "lumeo-deploy_1.4.0-1_amd64.deb"
ALL_SETTINGS = ["corda", "velkin", "vistal", "stower"]


def give_package(params, data, name=NEW, sha=None):
    """The package as the action plugin hands it over: its bytes in the
    run's arguments, with the controller's checksum."""
    params.update(package=name, package_sha256=sha or sha256(data),
                  _package_data=base64.b64encode(data).decode())


def keep_package(params, data, name=NEW):
    os.makedirs(params["package_dir"], mode=0o700, exist_ok=True)
    path = os.path.join(params["package_dir"], name)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)
    params.update(package=name, package_sha256=sha256(data), _package_data="")
    return path


# --- the package ---------------------------------------------------------

def test_first_install_keeps_a_root_only_copy_of_the_bytes_it_was_given(fake, params, converge):
    give_package(params, package_bytes("1.4.0-1"))
    fake.write_settings(ALL_SETTINGS)
    res, failure = converge(params)
    assert failure is None
    assert fake.installed == ("1.4.0-1", "a")
    assert res["version_before"] == "" and res["version_after"] == "1.4.0-1"
    kept = os.path.join(params["package_dir"], NEW)
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(params["package_dir"]).st_mode) == 0o700
    with open(kept, "rb") as f:
        assert f.read() == package_bytes("1.4.0-1")
    assert res["package_copied"] is True and "copied " + kept in res["done"]
    # dpkg reads the checked file through its descriptor, not by its name.
    assert fake.ran("dpkg --force-confold")[0][-1].startswith("/proc/")


def test_a_host_without_the_package_asks_for_it_and_does_nothing_else(params, fake, converge):
    params.update(package=NEW, package_sha256=sha256(package_bytes("1.4.0-1")))
    res, failure = converge(params)
    assert failure is None
    assert res["needs_package"] is True and res["changed"] is False
    # Nothing more is read than what that answer needs.
    assert [w for w, _, _ in fake.calls] == ["dpkg-query -W"]


@pytest.mark.parametrize("installed, kept_build, offered_build, expect_dpkg, failure_part", [
    # Same version, same build: nothing to do.
    (("1.4.0-1", "a"), "a", "a", False, None),
    # Same version rebuilt (other passwords): installed again.
    (("1.4.0-1", "a"), "a", "b", True, None),
    # An upgrade.
    (("1.3.0-1", "a"), None, "a", True, None),
    # A downgrade: refused, nothing installed.
    (("1.5.0-1", "a"), None, "a", False, "lumeo-deploy 1.5.0-1 is installed, newer than"),
])
def test_package_decisions(tmp_path, fake, params, converge, installed, kept_build, offered_build,
                           expect_dpkg, failure_part):
    fake.installed = installed
    fake.write_settings(ALL_SETTINGS)
    if kept_build:
        keep_package(params, package_bytes("1.4.0-1", kept_build))
        with open(os.path.join(fake.admin, "info", "lumeo-deploy.md5sums"), "w") as f:
            f.write("md5 of build %s\n" % installed[1])
    give_package(params, package_bytes("1.4.0-1", offered_build))
    res, failure = converge(params)
    assert bool(fake.ran("dpkg --force-confold")) == expect_dpkg
    if failure_part:
        assert failure_part in failure
        assert fake.installed == installed
    else:
        assert failure is None
        assert fake.installed == ("1.4.0-1", offered_build)
        assert any(d.startswith("installed ") for d in res["done"]) == expect_dpkg


def test_a_run_with_nothing_to_change_reads_no_package_until_the_installed_build_changes(
        tmp_path, fake, params, converge):
    fake.write_settings(ALL_SETTINGS)
    give_package(params, package_bytes("1.4.0-1", "a"))
    _, failure = converge(params)
    assert failure is None and fake.installed == ("1.4.0-1", "a")
    params["_package_data"] = ""
    fake.calls[:] = []
    res, failure = converge(params)
    assert failure is None and res["steps"]["install"] == "installed already"
    assert not fake.ran("dpkg-deb -f") and not fake.ran("dpkg-deb -I")
    # Another build of the same version installed by hand: dpkg's checksums
    # of the installed files differ, and the package is read and installed.
    fake.installed = ("1.4.0-1", "by-hand")
    with open(os.path.join(fake.admin, "info", "lumeo-deploy.md5sums"), "w") as f:
        f.write("md5 of build by-hand\n")
    res, failure = converge(params)
    assert failure is None and fake.installed == ("1.4.0-1", "a")
    assert len(fake.ran("dpkg --force-confold")) == 1


def test_a_package_swapped_after_its_check_is_not_what_dpkg_installs(tmp_path, fake, params, converge):
    """Another account renames its own package over the kept one between
    the checksum and dpkg: dpkg still installs the file that was checked."""
    good = package_bytes("1.4.0-1", "good")
    path = keep_package(params, good)
    evil = tmp_path / "evil.deb"
    evil.write_bytes(package_bytes("1.4.0-1", "evil"))
    fake.write_settings(ALL_SETTINGS)
    fake.hooks["dpkg-deb -f"] = lambda argv: os.rename(str(evil), path)
    _, failure = converge(params)
    assert failure is None
    assert fake.installed == ("1.4.0-1", "good")


def test_bytes_that_differ_from_the_controllers_checksum_are_refused_and_not_kept(fake, params, converge):
    give_package(params, package_bytes("1.4.0-1", "evil"), sha=sha256(package_bytes("1.4.0-1")))
    res, failure = converge(params)
    assert "has SHA-256" in failure and "not installed" in failure
    assert fake.installed is None
    assert os.listdir(params["package_dir"]) == []


@pytest.mark.parametrize("kept", [False, True])
def test_bytes_given_to_a_host_that_keeps_the_package_go_unused(fake, params, converge, kept):
    """A rolling rollout sends the bytes with the first run once an earlier
    host needed them: where this host keeps the package, they are not
    used; where the package is installed but its copy lost, they are kept
    and nothing is installed again."""
    data = package_bytes("1.4.0-1")
    fake.write_settings(ALL_SETTINGS)
    give_package(params, data)
    converge(params)
    if not kept:
        os.unlink(os.path.join(params["package_dir"], NEW))
    fake.calls[:] = []
    res, failure = converge(params)
    assert failure is None and not fake.ran("dpkg --force-confold")
    assert bool(res.get("package_copied")) == (not kept)
    assert res["steps"]["install"] == "installed already"


def test_garbled_package_data_is_refused_by_name(fake, params, converge):
    params.update(package=NEW, package_sha256=sha256(b"x"), _package_data="not base64!")
    _, failure = converge(params)
    assert failure.startswith("_package_data is not the package in base64: ")
    assert fake.installed is None


def chown_away(path, uid=-1, gid=-1):
    if os.geteuid() != 0:
        pytest.skip("needs root to give a directory away")
    os.chown(path, uid, gid)


@pytest.mark.parametrize("mode, owner, gid, why", [
    (0o777, None, None, "may be written by every account"),
    (0o1777, None, None, "may be written by every account"),
    (0o770, None, 4242, "may be written by group 4242"),
    (0o755, 4242, None, "belongs to uid 4242"),
])
def test_a_package_directory_others_may_write_is_refused(tmp_path, fake, params, converge, mode, owner, gid, why):
    directory = params["package_dir"]
    os.mkdir(directory)
    os.chmod(directory, mode)
    if owner is not None or gid is not None:
        chown_away(directory, -1 if owner is None else owner, -1 if gid is None else gid)
    give_package(params, package_bytes("1.4.0-1"))
    for check in (True, False):
        _, failure = converge(params, check=check)
        assert directory in failure and why in failure
    assert fake.installed is None and os.listdir(directory) == []


def test_root_group_may_write_the_package_directory(tmp_path, fake, params, converge):
    if os.getegid() != 0:
        pytest.skip("needs root's group")
    os.mkdir(params["package_dir"], 0o770)
    give_package(params, package_bytes("1.4.0-1"))
    fake.write_settings(ALL_SETTINGS)
    _, failure = converge(params)
    assert failure is None and fake.installed


def test_interrupted_copies_and_older_packages_are_removed(tmp_path, fake, params, converge):
    old = keep_package(params, package_bytes("1.3.0-1"), name="lumeo-deploy_1.3.0-1_amd64.deb")
    interrupted = os.path.join(params["package_dir"], ".lumeo-deploy.%s.77.tmp" % NEW)
    with open(interrupted, "wb") as f:
        f.write(b"half a package")
    other = os.path.join(params["package_dir"], "notes.txt")
    with open(other, "w") as f:
        f.write("not the role's")
    give_package(params, package_bytes("1.4.0-1"))
    fake.write_settings(ALL_SETTINGS)
    res, failure = converge(params)
    assert failure is None
    assert sorted(os.listdir(params["package_dir"])) == sorted([NEW, "notes.txt"])
    assert "removed the interrupted copy %s" % interrupted in res["done"]
    assert "removed %s" % old in res["done"]


def test_a_full_disk_is_a_message_not_a_traceback(tmp_path, fake, params, converge, monkeypatch):
    give_package(params, package_bytes("1.4.0-1"))
    real_write = os.write

    def full(fd, data):
        if fd > 2 and len(data) > 10:
            raise OSError(28, "No space left on device")
        return real_write(fd, data)
    monkeypatch.setattr(host_module.os, "write", full)
    _, failure = converge(params)
    monkeypatch.undo()
    assert failure == "cannot keep %s in %s: No space left on device" % (NEW, params["package_dir"])
    assert os.listdir(params["package_dir"]) == []


@pytest.mark.parametrize("word, rc, err, what", [
    ("dpkg --force-confold", 1,
     "dpkg: error processing archive {fd} (--install):\n"
     " new lumeo-deploy package pre-installation script subprocess returned error exit status 1\n"
     "Errors were encountered while processing:\n {fd}\n", "dpkg -i"),
    # A full disk while dpkg unpacks.
    ("dpkg --force-confold", 1,
     "dpkg: error processing archive {fd} (--install):\n"
     " cannot copy extracted data for './usr/sbin/lumeo-deploy' to '/usr/sbin/lumeo-deploy.dpkg-new': "
     "failed to write (No space left on device)\n"
     "Errors were encountered while processing:\n {fd}\n", "dpkg -i"),
    # Another descriptor whose path begins with the package's is not it.
    ("dpkg-deb -f", 2, "dpkg-deb: error: '{fd}' is not a Debian format archive ({fd}0 is not either)\n",
     "dpkg-deb -f"),
])
def test_dpkgs_whole_error_reaches_the_operator_naming_the_kept_package(
        tmp_path, fake, params, converge, word, rc, err, what):
    """dpkg and dpkg-deb read the checked copy through its descriptor's
    /proc path, and print that path; the message names the kept copy."""
    give_package(params, package_bytes("1.4.0-1"))
    given = []

    def answer(argv):
        path = argv[2] if word == "dpkg-deb -f" else argv[-1]
        given.append(path)
        fake.answers[word] = (rc, "", err.format(fd=path))
    fake.hooks[word] = answer
    _, failure = converge(params)
    assert given[0].startswith("/proc/%d/fd/" % os.getpid())
    kept = os.path.join(params["package_dir"], NEW)
    shown = err.replace("{fd}0", given[0] + "0").format(fd=kept)
    assert failure == "%s %s failed (exit status %d): %s" % (what, NEW, rc, shown.strip())
    assert "/proc/" not in shown.replace(given[0] + "0", "")


def hold_lock(path, seconds):
    """Another process holding dpkg's front-end lock, as apt does."""
    code = ("import fcntl, os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
            "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
            "print('locked', flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n")
    proc = subprocess.Popen([sys.executable, "-c", code, path, str(seconds)], stdout=subprocess.PIPE)
    assert proc.stdout.readline() == b"locked\n"
    return proc


@pytest.mark.parametrize("held, timeout, ok", [(1.5, 10, True), (10, 1, False)])
def test_dpkg_waits_for_its_lock(tmp_path, fake, params, converge, held, timeout, ok):
    give_package(params, package_bytes("1.4.0-1"))
    fake.write_settings(ALL_SETTINGS)
    params["lock_timeout"] = timeout
    holder = hold_lock(os.path.join(fake.admin, "lock-frontend"), held)
    try:
        began = time.time()
        res, failure = converge(params)
        waited = time.time() - began
    finally:
        holder.kill()
        holder.wait()
    if ok:
        assert failure is None and fake.installed
        assert waited >= 1 and "waited for dpkg's lock" in res["notes"]
        # dpkg itself is told that its front-end lock is held for it.
        assert fake.calls[[w for w, _, _ in fake.calls].index("dpkg --force-confold")][2]["DPKG_FRONTEND_LOCKED"]
    else:
        assert "lock-frontend was held by another process for 1 seconds" in failure
        assert not fake.ran("dpkg --force-confold")


def test_dpkg_database_lock_alone_is_waited_for_too(tmp_path, fake, params, converge):
    give_package(params, package_bytes("1.4.0-1"))
    fake.write_settings(ALL_SETTINGS)
    tries = []

    def locked_once(argv):
        tries.append(argv)
        if len(tries) == 1:
            fake.answers["dpkg --force-confold"] = (
                2, "", "dpkg: error: dpkg status database is locked by another process\n")
        else:
            fake.answers.pop("dpkg --force-confold", None)
    fake.hooks["dpkg --force-confold"] = locked_once
    _, failure = converge(params)
    assert failure is None and len(tries) == 2 and fake.installed


# --- a package given by its URL ----------------------------------------

@pytest.fixture
def server(tmp_path):
    served = tmp_path / "www"
    served.mkdir()
    hits = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(served), **kwargs)

        def log_message(self, *args):
            hits.append(self.path)

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield served, "http://127.0.0.1:%d/" % httpd.server_address[1], hits
    httpd.shutdown()


def test_a_url_package_needs_its_checksum(params, fake, converge, server):
    _, base, hits = server
    params.update(package=base + NEW, package_sha256="")
    _, failure = converge(params)
    assert "lumeo_deploy_package_sha256" in failure and hits == []


@pytest.mark.parametrize("served_build, ok", [("a", True), ("evil", False)])
def test_a_url_package_is_checked_before_use(params, fake, converge, server, served_build, ok):
    served, base, _ = server
    (served / NEW).write_bytes(package_bytes("1.4.0-1", served_build))
    fake.write_settings(ALL_SETTINGS)
    params.update(package=base + NEW, package_sha256=sha256(package_bytes("1.4.0-1", "a")))
    _, failure = converge(params)
    if ok:
        assert failure is None and fake.installed == ("1.4.0-1", "a")
        assert os.listdir(params["package_dir"]) == [NEW]
    else:
        assert "has SHA-256" in failure and fake.installed is None
        assert os.listdir(params["package_dir"]) == []


def test_check_mode_knows_a_url_package_by_its_checksum(params, fake, converge, server):
    _, base, hits = server
    data = package_bytes("1.4.0-1")
    keep_package(params, data)
    fake.installed = ("1.4.0-1", "a")
    with open(os.path.join(fake.admin, "info", "lumeo-deploy.md5sums"), "w") as f:
        f.write("md5 of build a\n")
    fake.write_settings(ALL_SETTINGS)
    fake.units.update({u: ["active", "enabled"] for u in ("corda", "velkin", "vistal", "pelm")})
    params.update(package=base + NEW, package_sha256=sha256(data))
    res, failure = converge(params, check=True)
    assert failure is None and res["changed"] is False and hits == []


# --- init ---------------------------------------------------------------

@pytest.mark.parametrize("present, record, reinit, runs, failure_part", [
    ([], False, False, True, None),
    (ALL_SETTINGS, False, False, False, None),
    (ALL_SETTINGS, False, True, True, None),
    # An init cut off half-way (two files written, the record left).
    (["corda", "velkin"], True, False, True, None),
    (ALL_SETTINGS, True, False, True, None),
    # A file deleted since, no init under way: refused, naming it.
    (["corda", "velkin", "vistal"], False, False, False, "stower/cfg/settings.yaml"),
    (["corda", "velkin", "vistal"], False, True, True, None),
])
def test_init_decisions(fake, params, converge, present, record, reinit, runs, failure_part):
    fake.write_settings(present)
    if record:
        os.mkdir(params["state_dir"], 0o700)
        open(os.path.join(params["state_dir"], records.INIT_RECORD), "w").close()
    params["reinit"] = reinit
    res, failure = converge(params)
    assert bool(fake.ran("init")) == runs
    if failure_part:
        assert failure_part in failure and "lumeo_deploy_reinit=true" in failure
        assert "corda/cfg" not in failure
    else:
        assert failure is None
    if runs:
        assert not os.path.exists(os.path.join(params["state_dir"], records.INIT_RECORD))
        assert res["init"] is True


def test_the_record_is_on_disk_while_init_runs_and_stays_when_it_fails(fake, params, converge):
    record = os.path.join(params["state_dir"], records.INIT_RECORD)
    seen = []
    fake.hooks["init"] = lambda argv: seen.append(os.path.exists(record))
    fake.init_rc = 1
    _, failure = converge(params)
    assert seen == [True]
    assert failure == ("lumeo-deploy init failed (exit status 1): lumeo-deploy: error: cannot write settings; "
                       "it runs again on the next run")
    assert os.path.exists(record)
    assert stat.S_IMODE(os.stat(params["state_dir"]).st_mode) == 0o700
    # The next run finishes it, though every file is there by then.
    fake.init_rc = 0
    fake.write_settings(ALL_SETTINGS)
    res, failure = converge(params)
    assert failure is None and "an earlier init did not finish" in res["msg"]
    assert not os.path.exists(record)


def test_a_record_in_a_directory_others_may_write_is_no_licence(fake, params, converge):
    os.mkdir(params["state_dir"])
    os.chmod(params["state_dir"], 0o777)
    open(os.path.join(params["state_dir"], records.INIT_RECORD), "w").close()
    fake.write_settings(ALL_SETTINGS)
    _, failure = converge(params)
    assert params["state_dir"] in failure and not fake.ran("init")


def test_the_identifier_goes_on_standard_input_only(fake, params, converge):
    _, failure = converge(params)
    assert failure is None
    assert fake.settings_written == ["Y\ncordaIdentX1"]
    assert all("cordaIdentX1" not in " ".join(argv) for _, argv, _ in fake.calls)


# --- check mode and --diff ---------------------------------------------

def test_check_mode_changes_nothing_and_says_what_it_would_do(tmp_path, fake, params, converge):
    give_package(params, package_bytes("1.4.0-1"))
    res, failure = converge(params, check=True, diff=True)
    assert failure is None and res["changed"] is True
    assert fake.installed is None and fake.settings_written == []
    assert not os.path.exists(params["package_dir"]) and not os.path.exists(params["state_dir"])
    assert {w for w, _, _ in fake.calls} <= {"dpkg-query -W", "systemctl list-units", "systemctl is-enabled"}
    assert res["msg"].startswith("would install %s; would run lumeo-deploy init: missing %s, " % (
        NEW, fake.settings("corda")))
    assert "package: not installed" in res["diff"]["before"]
    assert "package: %s" % NEW in res["diff"]["after"]
    assert "stower/cfg/settings.yaml: written by init" in res["diff"]["after"]


@pytest.mark.parametrize("version, message, after", [
    # The controller read the version from the file: named as the real run
    # names it.
    ("1.4.0-1", "would install %s (1.4.0-1)" % NEW, "package: 1.4.0-1\n"),
    # It could not (a package given by URL, a control archive it cannot
    # open): the file is named instead.
    ("", "would install %s" % NEW, "package: %s\n" % NEW),
])
def test_check_mode_names_the_version_the_controller_read(fake, params, converge, version, message, after):
    fake.installed = ("1.3.0-1", "a")
    fake.write_settings(ALL_SETTINGS)
    fake.units.update((u, ["active", "enabled"]) for u in ("corda", "velkin", "vistal", "pelm"))
    params.update(package=NEW, package_sha256=sha256(package_bytes("1.4.0-1")), _package_version=version)
    res, failure = converge(params, check=True, diff=True)
    assert failure is None and res["done"] == [message]
    # What a failure would put back is read as well, and shown.
    kept = ("kept to put back: lumeo-deploy 1.3.0-1 (no copy of its package kept), 4 settings files, "
            "units active: corda, velkin, vistal, pelm, enabled at boot: corda, velkin, vistal, pelm\n")
    assert (res["diff"]["before"], res["diff"]["after"]) == ("package: 1.3.0-1\n", after + kept)
    assert res["version_after"] == (version or "1.3.0-1")


def test_check_mode_says_copy_where_only_the_kept_copy_was_lost(fake, params, converge):
    """The installed build is the package asked for and only its copy is
    gone: the real run copies it and installs nothing, and check mode says
    just that, with no package diff."""
    data = package_bytes("1.4.0-1")
    fake.write_settings(ALL_SETTINGS)
    give_package(params, data)
    converge(params)
    kept = os.path.join(params["package_dir"], NEW)
    os.unlink(kept)
    params.update(_package_data="", _package_version="1.4.0-1")
    res, failure = converge(params, check=True, diff=True)
    assert failure is None and res["done"] == ["would copy " + kept]
    assert "diff" not in res and res["steps"]["install"] == "would copy"
    give_package(params, data)
    res, failure = converge(params)
    assert failure is None and res["done"] == ["copied " + kept]
    assert len(fake.ran("dpkg --force-confold")) == 1


def test_check_mode_refuses_what_the_real_run_refuses(fake, params, converge):
    params["corda_ident"] = None
    _, failure = converge(params, check=True)
    assert "lumeo_deploy_corda_ident must be set for fleet-x" in failure


def test_diff_shows_the_version_before_and_after(tmp_path, fake, params, converge):
    fake.installed = ("1.3.0-1", "a")
    fake.write_settings(ALL_SETTINGS)
    give_package(params, package_bytes("1.4.0-1"))
    res, failure = converge(params, diff=True)
    assert failure is None
    assert res["diff"]["before"] == "package: 1.3.0-1\n"
    assert res["diff"]["after"] == "package: 1.4.0-1\n"
    assert (res["version_before"], res["version_after"]) == ("1.3.0-1", "1.4.0-1")


# --- start ------------------------------------------------------------

@pytest.mark.parametrize("pelm, answer, asked, failure_part", [
    # pelm running: its unit file state decides nothing, and is not asked.
    ("active", None, False, None),
    ("inactive", None, True, None),
    # A unit with no file is no failure; any other refusal is, whole.
    ("inactive", (1, "", "Failed to get unit file state for pelm.service: No such file or directory\n"),
     True, None),
    ("inactive", (1, "", "Failed to connect to bus: No medium found\n"), True,
     "systemctl is-enabled pelm.service failed (exit status 1): Failed to connect to bus: No medium found"),
])
def test_units_are_read_by_active_state_and_pelms_file_state_only_where_it_matters(
        fake, params, converge, pelm, answer, asked, failure_part):
    fake.write_settings(ALL_SETTINGS)
    fake.units.update((u, ["active", "enabled"]) for u in ("corda", "velkin", "vistal"))
    fake.units["pelm"] = [pelm, "enabled" if pelm == "active" else "disabled"]
    if answer:
        fake.answers["systemctl is-enabled"] = answer
    params["start_services"] = ["corda", "velkin"]
    _, failure = converge(params)
    assert bool(fake.ran("systemctl is-enabled")) == asked
    assert not fake.ran("systemctl show")
    if failure_part:
        assert failure == failure_part
    else:
        assert failure is None


def test_a_start_that_hangs_is_stopped_at_its_limit(fake, params, converge):
    fake.write_settings(ALL_SETTINGS)
    fake.answers["start"] = (124, "", "")
    params["start_timeout"] = 7
    _, failure = converge(params)
    assert failure == "lumeo-deploy start: no reply within 7 seconds, stopped"
    assert fake.ran("start")[0][:4] == ["timeout", "--kill-after=5", "7", params["binary"]]


def start_leaves_pelm_off(fake):
    """The tool's start as it answers where the monitor file switches pelm
    off: the other services started, pelm stopped and disabled."""
    def start_pelm_off(argv):
        for u in ("corda", "velkin", "vistal"):
            fake.units[u] = ["active", "enabled"]
        fake.units["pelm"] = ["inactive", "disabled"]
    fake.hooks["start"] = start_pelm_off
    fake.answers["start"] = (0, '{"code": 200, "mesg": "OK"}', "")


def test_pelm_switched_off_takes_the_fast_path_until_the_monitor_file_changes(fake, params, converge):
    fake.write_settings(ALL_SETTINGS)
    monitor = os.path.join(fake.root, "vistal", "cfg", "monitor.yaml")
    with open(monitor, "w") as f:
        f.write("pelm: off\n")
    start_leaves_pelm_off(fake)
    _, failure = converge(params)
    assert failure is None and len(fake.ran("start")) == 1
    res, failure = converge(params)
    assert failure is None and len(fake.ran("start")) == 1 and res["changed"] is False
    with open(monitor, "w") as f:
        f.write("pelm: on\n")
    _, failure = converge(params)
    assert failure is None and len(fake.ran("start")) == 2


def pelm_switched_off(fake):
    """A host whose services run but pelm, which the last start found
    switched off by the monitor file and left stopped and disabled."""
    fake.write_settings(ALL_SETTINGS)
    fake.units.update((u, ["active", "enabled"]) for u in ("corda", "velkin", "vistal"))
    fake.units["pelm"] = ["inactive", "disabled"]
    start_leaves_pelm_off(fake)
    return os.path.join(fake.root, "vistal", "cfg", "monitor.yaml")


def huge_file(path):
    """8 TiB of a sparse file; skipped where the file system refuses it."""
    open(path, "wb").close()
    try:
        os.truncate(path, 8 << 40)
    except OSError as e:
        pytest.skip("the temporary file system refuses a file of 8 TiB: %s" % e.strerror)


def written(text, mode=0o644):
    def make(path):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
    return make


def linked(path):
    written("pelm: off\n")(path + ".real")
    os.symlink(path + ".real", path)


def in_open_folder(path):
    written("pelm: off\n")(path)
    os.chmod(os.path.dirname(path), 0o777)


MONITOR_LIMIT = 64 * 1024
LONG = "#" * MONITOR_LIMIT + "\n"


@pytest.mark.parametrize("make, record", [
    # What an earlier run recorded for the same file, where one could have
    # recorded anything: a record that matched would keep the fast path.
    pytest.param(os.mkfifo, b"not a file", id="FIFO"),
    pytest.param(huge_file, None, id="8 TiB"),
    pytest.param(linked, b"unreadable", id="link"),
    pytest.param(written(LONG), sha256(LONG.encode()).encode(), id="64 KiB and a byte"),
    pytest.param(written("pelm: off\n", 0o666), sha256(b"pelm: off\n").encode(), id="writable by others"),
    pytest.param(in_open_folder, sha256(b"pelm: off\n").encode(), id="in a folder others may write"),
])
def test_a_monitor_file_the_tool_would_refuse_ends_the_fast_path(fake, params, converge, make, record):
    monitor = pelm_switched_off(fake)
    make(monitor)
    off_record = os.path.join(params["state_dir"], records.PELM_OFF_RECORD)
    if record is not None:
        os.mkdir(params["state_dir"], 0o700)
        with open(off_record, "wb") as f:
            f.write(record)
    for run in (1, 2):
        with hang_guard():
            res, failure = converge(params)
        # The tool's start runs and decides, each time; no record is kept
        # for an outcome that is no file's checksum.
        assert failure is None and len(fake.ran("start")) == run
        assert not os.path.exists(off_record)


@pytest.mark.parametrize("make", [
    # The tool reads no monitor file as pelm switched off: a state to
    # match like any file's.
    pytest.param(None, id="absent"),
    pytest.param(written("#" * (MONITOR_LIMIT - 1) + "\n"), id="64 KiB exactly"),
])
def test_a_monitor_file_the_tool_reads_keeps_the_fast_path(fake, params, converge, make):
    monitor = pelm_switched_off(fake)
    if make:
        make(monitor)
    _, failure = converge(params)
    assert failure is None and len(fake.ran("start")) == 1
    res, failure = converge(params)
    assert failure is None and len(fake.ran("start")) == 1 and res["changed"] is False


# --- the folders on the way ------------------------------------------------

ACCOUNT = 1234


def lay_out(base, entries):
    """ENTRIES below BASE, in order: (path, mode, uid, gid) for a folder,
    (path, target, uid, gid) for a link, the target's {b} standing for
    BASE, (path, content, uid, gid) for a file of mode 0600."""
    if os.geteuid() != 0:
        pytest.skip("needs root to give folders and links to another account")
    for rel, what, uid, gid in entries:
        path = os.path.join(base, rel)
        if isinstance(what, bytes):
            with open(path, "wb") as f:
                f.write(what)
            os.chown(path, uid, gid)
            os.chmod(path, 0o600)
        elif isinstance(what, str):
            os.symlink(what.format(b=base), path)
            os.chown(path, uid, gid, follow_symlinks=False)
        else:
            os.mkdir(path)
            os.chown(path, uid, gid)
            os.chmod(path, what)


def snapshot(base):
    """Every name below BASE with its kind, owner and mode."""
    seen = {}
    for top, dirs, files in os.walk(base):
        for name in dirs + files:
            st = os.lstat(os.path.join(top, name))
            seen[os.path.join(top, name)] = (st.st_mode, st.st_uid, st.st_gid)
    return seen


PUT_IN_ITS_PLACE = "could put another package in its place"


@pytest.mark.parametrize("entries, asked, message", [
    pytest.param([("home", 0o755, ACCOUNT, ACCOUNT)], "home/lumeo",
                 "{b}/home/lumeo: unsafe step from {b}/home (owned by uid 1234) to {b}/home/lumeo "
                 "(to be made, owned by uid 0)", id="account's folder"),
    pytest.param([("shared", 0o777, 0, 0)], "shared/lumeo",
                 "{b}/shared/lumeo: {b}/shared: writable by other users without the sticky bit (mode 0777)",
                 id="folder others may write"),
    pytest.param([("tmp", 0o1777, 0, 0), ("tmp/lumeo", 0o755, ACCOUNT, ACCOUNT)], "tmp/lumeo/cache",
                 "{b}/tmp/lumeo/cache: {b}/tmp/lumeo: owned by uid 1234 in {b}/tmp, which other users may "
                 "write (mode 1777, owned by uid 0)", id="account's folder in a sticky one"),
    pytest.param([("home", 0o755, ACCOUNT, ACCOUNT), ("home/srv", 0o755, 0, 0)], "home/srv/lumeo",
                 "{b}/home/srv/lumeo: unsafe step from {b}/home (owned by uid 1234) to {b}/home/srv "
                 "(owned by uid 0)", id="root's folder in an account's"),
    pytest.param([("real", 0o755, 0, 0), ("link", "{b}/real", ACCOUNT, ACCOUNT)], "link/lumeo",
                 "{b}/link/lumeo: unsafe step from {b}/link (owned by uid 1234) to / (owned by uid 0)",
                 id="account's link"),
    pytest.param([("real", 0o755, 0, 0), ("real/lumeo", b"root's\n", 0, 0)], "real/lumeo/cache",
                 "{b}/real/lumeo is not a directory (a regular file): refused", id="root's file on the way"),
    pytest.param([("group", 0o770, 0, ACCOUNT)], "group",
                 "the directory {b}/group may be written by group 1234 (mode 0770): refused, as another account "
                 "%s; make it writable by root alone" % PUT_IN_ITS_PLACE, id="group write"),
    pytest.param([("home", 0o755, ACCOUNT, ACCOUNT)], "home",
                 "the directory {b}/home belongs to uid 1234, not to root: refused, as that account %s"
                 % PUT_IN_ITS_PLACE,
                 id="account's folder itself"),
])
@pytest.mark.parametrize("option", ["package_dir", "state_dir"])
def test_a_folder_another_account_could_redirect_is_refused_before_anything_is_made(
        tmp_path, fake, params, converge, option, entries, asked, message):
    base = str(tmp_path / "ways")
    os.mkdir(base, 0o755)
    lay_out(base, entries)
    params[option] = os.path.join(base, asked)
    give_package(params, package_bytes("1.4.0-1"))
    before = snapshot(base)
    for check in (True, False):
        _, failure = converge(params, check=check)
        assert failure == message.format(b=base)
        # Nothing made, nothing changed, below the folders refused.
        assert snapshot(base) == before
    assert fake.installed is None and not fake.ran("init")


@pytest.mark.parametrize("entries, asked, reached, made", [
    pytest.param([], "a/b/lumeo", "a/b/lumeo", ["a", "a/b"], id="missing folders"),
    # An operator's link, root's, may lead anywhere.
    pytest.param([("real", 0o755, 0, 0), ("link", "{b}/real", 0, 0)], "link/a/lumeo", "real/a/lumeo",
                 ["real/a"], id="root's link"),
    pytest.param([("tmp", 0o1777, 0, 0)], "tmp/lumeo", "tmp/lumeo", [], id="sticky folder"),
    # The tool takes a folder its group may write: the group is the
    # operator's choice, and whatever its members put there in place of
    # the folder made is neither root's nor followed.
    pytest.param([("group", 0o775, 0, ACCOUNT)], "group/lumeo", "group/lumeo", [], id="group's folder"),
    # A folder made in a set-group-ID one inherits the bit; its mode is
    # set all the same.
    pytest.param([("staff", 0o2775, 0, ACCOUNT)], "staff/a/lumeo", "staff/a/lumeo", ["staff/a"],
                 id="set-group-ID folder"),
])
@pytest.mark.parametrize("option", ["package_dir", "state_dir"])
def test_root_owned_folders_on_a_safe_way_are_made_and_taken(
        tmp_path, fake, params, converge, option, entries, asked, reached, made):
    base = str(tmp_path / "ways")
    os.mkdir(base, 0o755)
    lay_out(base, entries)
    params[option] = os.path.join(base, asked)
    give_package(params, package_bytes("1.4.0-1"))
    fake.write_settings(ALL_SETTINGS)
    for run in (1, 2):
        res, failure = converge(params)
        assert failure is None
        for rel, mode in [(m, 0o755) for m in made] + [(reached, 0o700)]:
            st = os.lstat(os.path.join(base, rel))
            assert (stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid) == (True, mode, 0)
    kept = sorted(os.listdir(os.path.join(base, reached)))
    assert kept == ([NEW] if option == "package_dir" else sorted([records.INSTALLED_RECORD, records.RUN_LOCK]))


def watcher(parent, secret):
    """Another account's process that, each time it is told a folder was
    made, renames every new folder in PARENT away and puts a link to root's
    file SECRET in its place. Returns its pid, a function that tells it
    and answers whether it swapped a folder, and the pipes' ends to close.
    It works through a descriptor of PARENT opened before it drops root:
    the temporary folders above are root's alone."""
    folder = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    ask_r, ask_w = os.pipe()
    answer_r, answer_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ask_w)
            os.close(answer_r)
            os.setgroups([])
            os.setgid(ACCOUNT)
            os.setuid(ACCOUNT)
            seen = set()
            while os.read(ask_r, 1):
                swapped = False
                for name in os.listdir(folder):
                    if name in seen or not stat.S_ISDIR(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode):
                        continue
                    seen.add(name)
                    try:
                        os.rename(name, ".moved-" + name, src_dir_fd=folder, dst_dir_fd=folder)
                        os.symlink(secret, name, dir_fd=folder)
                        swapped = True
                    except OSError:
                        pass
                os.write(answer_w, b"s" if swapped else b"-")
        finally:
            os._exit(0)
    for fd in (folder, ask_r, answer_w):
        os.close(fd)

    def tell():
        os.write(ask_w, b"?")
        return os.read(answer_r, 1) == b"s"
    return pid, tell, (ask_w, answer_r)


@pytest.mark.parametrize("mode, gid, message", [
    # Its group may write the folder: the new folder is swapped, found a
    # link, and refused before its mode is set.
    pytest.param(0o775, ACCOUNT, "{p}/lumeo: replaced while it was being made (now a symbolic link, another "
                 "file or gone): refused", id="group's folder"),
    # Sticky: root's new folder cannot be renamed by another account.
    pytest.param(0o1777, 0, None, id="sticky folder"),
])
def test_a_folder_swapped_for_a_link_as_it_is_made_changes_nothing_outside(
        tmp_path, fake, params, converge, monkeypatch, mode, gid, message):
    base = str(tmp_path / "ways")
    os.mkdir(base, 0o755)
    lay_out(base, [("shared", mode, 0, gid)])
    parent = os.path.join(base, "shared")
    secret = os.path.join(base, "secret")
    with open(secret, "w") as f:
        f.write("root's alone\n")
    os.chmod(secret, 0o600)
    params["package_dir"] = os.path.join(parent, "lumeo", "cache")
    give_package(params, package_bytes("1.4.0-1"))
    fake.write_settings(ALL_SETTINGS)
    pid, tell, ends = watcher(parent, secret)
    swaps = []
    real_mkdir = os.mkdir

    def mkdir_then_tell(*args, **kwargs):
        real_mkdir(*args, **kwargs)
        swaps.append(tell())
    try:
        monkeypatch.setattr(os, "mkdir", mkdir_then_tell)
        with hang_guard():
            _, failure = converge(params)
        monkeypatch.undo()
    finally:
        for fd in ends:
            os.close(fd)
        os.waitpid(pid, 0)
    st = os.lstat(secret)
    assert (stat.S_ISREG(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid) == (True, 0o600, 0)
    assert failure == (message.format(p=parent) if message else None)
    # The state folder, made first for the run's lock, is not in PARENT.
    assert (True in swaps) is (message is not None)
    if message is None:
        assert stat.S_IMODE(os.stat(os.path.join(parent, "lumeo")).st_mode) == 0o755
        assert stat.S_IMODE(os.stat(params["package_dir"]).st_mode) == 0o700
        assert os.listdir(params["package_dir"]) == [NEW]
    else:
        assert fake.installed is None


# --- the module as Ansible runs it --------------------------------------

def test_an_os_error_ends_as_failed_json_with_the_whole_message(tmp_path, params, monkeypatch, capsys):
    params.update(package=NEW, package_sha256=sha256(b"x"))
    params = dict((k, v) for k, v in params.items() if v is not None)
    os.mkdir(params["package_dir"], 0o700)
    monkeypatch.setattr(basic, "_ANSIBLE_ARGS", to_bytes(json.dumps({"ANSIBLE_MODULE_ARGS": params})))
    monkeypatch.setattr(host_module.AnsibleModule, "run_command", lambda self, argv, **kw: (
        (1, "", "") if argv[0] == "dpkg-query" else (0, "", "")))

    def unreadable(path):
        raise PermissionError(13, "Permission denied", params["package_dir"])
    monkeypatch.setattr(host_module.os, "listdir", unreadable)
    with pytest.raises(SystemExit) as ended:
        host_module.main()
    monkeypatch.undo()
    out = json.loads(capsys.readouterr().out)
    assert ended.value.code == 1 and out["failed"] is True
    assert out["msg"] == "Permission denied (%s)" % params["package_dir"]
    assert "Traceback" not in json.dumps(out)


# --- the health check -------------------------------------------------------

def shown(fake):
    """The units each "systemctl show" of the run asked for."""
    return [argv[argv.index("--") + 1:] for argv in fake.ran("systemctl show")]


def test_a_start_watches_what_it_started_and_nothing_else(fake, params, converge, clock):
    fake.write_settings(ALL_SETTINGS)
    # velkin is stopped and not asked for: not touched, not read.
    fake.units["corda"] = ["active", "enabled"]
    params.update(start_services=["vistal", "pelm"], health_delay=2)
    _, failure = converge(params)
    assert failure is None
    assert shown(fake) == [["vistal.service", "pelm.service"]] * 3 and clock[0] == 2.0
    # The readings come after the start.
    words = [w for w, _, _ in fake.calls]
    assert words.index("systemctl show") > max(i for i, w in enumerate(words) if w == "start")


def test_a_run_that_starts_nothing_reads_the_units_once(fake, params, converge, clock):
    fake.write_settings(ALL_SETTINGS)
    fake.units.update((u, ["active", "enabled"]) for u in ("corda", "velkin", "vistal", "pelm"))
    res, failure = converge(params)
    assert failure is None and res["changed"] is False
    assert [w for w, _, _ in fake.calls] == ["dpkg-query -W", "systemctl list-units"] and clock[0] == 0.0


def test_a_unit_that_dies_after_its_start_fails_the_host_with_its_journal(fake, params, converge, clock):
    fake.write_settings(ALL_SETTINGS)
    params["health_delay"] = 2
    fake.readings = [{}, {}, {"vistal": ("failed", "failed", 0, "inv-vistal", 0)}]
    fake.journal["vistal"] = "vistal: starting\nvistal: cannot open /opt/morrowdale/vistal/cfg/monitor.yaml\n"
    res, failure = converge(params)
    assert failure == ("not up for 2 seconds after lumeo-deploy start: vistal: stopped, failed/failed, 0 restarts; "
                       "journal: vistal: starting | vistal: cannot open /opt/morrowdale/vistal/cfg/monitor.yaml")
    # The start itself is reported done.
    assert res["done"] == ["started all services"] and res["steps"]["start"] == "started"


def test_pelm_switched_off_by_the_monitor_file_is_not_watched(fake, params, converge, clock):
    fake.write_settings(ALL_SETTINGS)
    start_leaves_pelm_off(fake)
    _, failure = converge(params)
    assert failure is None and shown(fake) == [["corda.service", "velkin.service", "vistal.service"]]


def test_the_units_restarted_after_init_are_watched(fake, params, converge, clock):
    fake.write_settings(ALL_SETTINGS)
    fake.units.update((u, ["active", "enabled"]) for u in ("corda", "velkin", "vistal", "pelm"))
    params.update(reinit=True, restart_after_init=True, health_delay=2)
    fake.readings = [{}, {"velkin": ("activating", "auto-restart", 1, "inv-velkin", 0)}]
    res, failure = converge(params)
    assert fake.ran("systemctl try-restart") and not fake.ran("start")
    assert failure == ("not up for 2 seconds after systemctl try-restart: velkin: restarted by systemd, "
                       "activating/auto-restart, 1 restart; journal: empty; not reverted: nothing earlier to "
                       "go back to (lumeo-deploy was not installed before this run)")


# --- enabled at boot ---------------------------------------------------------

def running_host(fake, enabled):
    fake.write_settings(ALL_SETTINGS)
    for u in ("corda", "velkin", "vistal", "pelm"):
        fake.units[u] = ["active", "disabled"]
        if u in enabled:
            fake.enable(u)


def test_the_units_started_are_enabled_in_one_call_and_pelm_left_to_the_tool(fake, params, converge):
    fake.write_settings(ALL_SETTINGS)
    params["enable_at_boot"] = True
    fake.answers["start"] = (0, '{"code": 200, "mesg": "OK"}', "")
    fake.hooks["start"] = lambda argv: fake.units.update((u, ["active", fake.units[u][1]]) for u in fake.units)
    res, failure = converge(params)
    assert failure is None
    assert fake.ran("systemctl enable") == [
        ["systemctl", "enable", "--no-reload", "--", "corda.service", "velkin.service", "vistal.service"]]
    assert res["done"][-1] == "enabled corda, velkin, vistal" and fake.units["pelm"][1] == "disabled"
    # The next run finds every unit running and the record vouching for
    # their enablement: it reads nothing more than before.
    fake.calls[:] = []
    res, failure = converge(params)
    assert failure is None and res["changed"] is False
    assert [w for w, _, _ in fake.calls] == ["dpkg-query -W", "systemctl list-units"]


def boot_reads(fake):
    """The reads of the unit file states for enabling at boot."""
    return fake.ran("systemctl list-unit-files")


def test_check_mode_passes_over_a_unit_the_manager_cannot_find(fake, params, converge):
    # velkin's unit file is gone: the real run's start fails on it first,
    # so check mode says what it would do of the rest instead of failing.
    running_host(fake, ["corda"])
    del fake.units["velkin"]
    params["enable_at_boot"] = True
    res, failure = converge(params, check=True)
    assert failure is None
    assert res["done"][-1] == "would enable vistal"


@pytest.mark.parametrize("enabled, services, enable", [
    # Rolled out before the role enabled anything: only those not enabled.
    (["corda", "pelm"], [], ["velkin", "vistal"]),
    (["corda", "velkin", "vistal"], [], []),
    (["corda"], ["velkin", "pelm"], ["velkin"]),
])
def test_running_units_not_enabled_are_enabled_once(fake, params, converge, enabled, services, enable):
    running_host(fake, enabled)
    params.update(enable_at_boot=True, start_services=services)
    res, failure = converge(params)
    assert failure is None and not fake.ran("start")
    asked = services or ["corda", "velkin", "vistal", "pelm"]
    assert boot_reads(fake) == [
        ["systemctl", "list-unit-files", "--no-legend", "--no-pager", "--full", "--"]
        + [u + ".service" for u in asked if u != "pelm"]]
    assert fake.ran("systemctl enable") == (
        [["systemctl", "enable", "--no-reload", "--"] + [u + ".service" for u in enable]] if enable else [])
    assert res["done"] == (["enabled " + ", ".join(enable)] if enable else [])
    assert res["changed"] is bool(enable)
    fake.calls[:] = []
    res, failure = converge(params)
    assert failure is None and res["changed"] is False and not boot_reads(fake)


def test_a_unit_disabled_by_hand_since_is_enabled_again(fake, params, converge):
    running_host(fake, ["corda", "velkin", "vistal"])
    params["enable_at_boot"] = True
    converge(params)
    fake.disable("velkin")
    res, failure = converge(params)
    assert failure is None and res["done"] == ["enabled velkin"]
    assert fake.ran("systemctl enable")[-1] == ["systemctl", "enable", "--no-reload", "--", "velkin.service"]


def test_check_mode_says_which_units_it_would_enable(fake, params, converge):
    running_host(fake, ["corda"])
    params["enable_at_boot"] = True
    res, failure = converge(params, check=True, diff=True)
    assert failure is None and res["changed"] is True
    assert res["done"] == ["would enable velkin, vistal"]
    assert res["diff"]["before"] == ("velkin.service: not enabled at boot\n"
                                     "vistal.service: not enabled at boot\n")
    assert res["diff"]["after"] == "velkin.service: enabled at boot\nvistal.service: enabled at boot\n"
    assert not fake.ran("systemctl enable") and not os.path.exists(params["state_dir"])


def test_enablement_is_left_alone_where_not_asked_for(fake, params, converge):
    running_host(fake, [])
    res, failure = converge(params)
    assert failure is None and res["changed"] is False
    assert not boot_reads(fake) and not fake.ran("systemctl enable")


def test_a_failed_enable_fails_the_host_with_its_error(fake, params, converge):
    running_host(fake, [])
    params["enable_at_boot"] = True
    fake.answers["systemctl enable"] = (1, "", "Failed to enable unit: Unit file vistal.service is masked.\n")
    _, failure = converge(params)
    assert failure == ("systemctl enable failed (exit status 1): "
                       "Failed to enable unit: Unit file vistal.service is masked.")


# --- a way back by hand --------------------------------------------------------

OLD = "lumeo-deploy_1.3.0-1_amd64.deb"
INSTALLED = "lumeo-deploy_1.5.0-1_amd64.deb"
REFUSED = ("lumeo-deploy 1.5.0-1 is installed, newer than %s (1.3.0-1): not downgraded, nothing changed "
           "(lumeo_deploy_allow_downgrade=true installs it)" % OLD)




@pytest.fixture
def converge_newer(fake, params, converge):
    give_package(params, package_bytes("1.5.0-1"), name=INSTALLED)
    fake.write_settings(ALL_SETTINGS)
    fake.units.update((u, ["active", "enabled"]) for u in ("corda", "velkin", "vistal", "pelm"))
    _, failure = converge(params)
    assert failure is None and fake.installed == ("1.5.0-1", "a")
    fake.calls[:] = []
    return converge


@pytest.mark.parametrize("kept", [False, True])
def test_a_downgrade_not_allowed_changes_nothing_on_the_host(fake, params, converge_newer, kept):
    if kept:
        # The older package kept already, by hand.
        keep_package(params, package_bytes("1.3.0-1"), name=OLD)
    give_package(params, package_bytes("1.3.0-1"), name=OLD)
    before = sorted(os.listdir(params["package_dir"]))
    # Check mode reads the version of a kept copy; of bytes it never gets,
    # only where the controller read it (below).
    for check in (False, True) if kept else (False,):
        res, failure = converge_newer(params, check=check)
        assert failure == REFUSED
        assert res["changed"] is False and res["done"] == []
    assert sorted(os.listdir(params["package_dir"])) == before
    assert fake.installed == ("1.5.0-1", "a") and not fake.ran("dpkg --force-confold")


def test_a_downgrade_allowed_is_installed_with_the_same_checks(fake, params, converge_newer):
    params["allow_downgrade"] = True
    give_package(params, package_bytes("1.3.0-1"), name=OLD, sha=sha256(package_bytes("1.3.0-1", "evil")))
    _, failure = converge_newer(params)
    assert "has SHA-256" in failure and fake.installed == ("1.5.0-1", "a")
    give_package(params, package_bytes("1.3.0-1"), name=OLD)
    res, failure = converge_newer(params, diff=True)
    assert failure is None and fake.installed == ("1.3.0-1", "a")
    kept = os.path.join(params["package_dir"], OLD)
    assert res["done"] == ["copied " + kept, "installed %s (1.3.0-1), a downgrade from 1.5.0-1" % OLD,
                           "removed " + os.path.join(params["package_dir"], INSTALLED)]
    assert (res["diff"]["before"], res["diff"]["after"]) == ("package: 1.5.0-1\n", "package: 1.3.0-1\n")
    # The build it replaced is kept, to go back to.
    assert sorted(os.listdir(params["package_dir"])) == ["lumeo-deploy-earlier.deb", OLD]


@pytest.mark.parametrize("allow, message", [
    (False, None),
    (True, "would install %s (1.3.0-1), a downgrade from 1.5.0-1" % OLD),
])
def test_check_mode_judges_a_downgrade_by_the_version_the_controller_read(
        fake, params, converge_newer, allow, message):
    params.update(package=OLD, package_sha256=sha256(package_bytes("1.3.0-1")), _package_data="",
                  _package_version="1.3.0-1", allow_downgrade=allow)
    res, failure = converge_newer(params, check=True)
    assert failure == (None if allow else REFUSED)
    assert res["done"] == ([message] if message else [])
