# -*- coding: utf-8 -*-
# Putting a host back after its services failed: what is kept before each
# kind of change, what a revert puts back, a revert cut off and finished by
# the next run, one that fails, and what a run with nothing to change pays.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import json
import os
import struct

import pytest

from conftest import package_bytes, sha256

from ansible_collections.lumeo.deploy.plugins.module_utils.revert import unit_changes

NEW = "lumeo-deploy_1.4.0-1_amd64.deb"
OLD = "lumeo-deploy_1.3.0-1_amd64.deb"
EARLIER = "lumeo-deploy-earlier.deb"
SERVICES = ["corda", "velkin", "vistal", "stower"]
RUNNING = ("corda", "velkin", "vistal", "pelm")
# What health's reading looks like for a unit that systemd restarted.
RESTARTED = ("activating", "auto-restart", 1, "inv-velkin", 0)
VELKIN_DOWN = ("not up for 2 seconds after systemctl try-restart: velkin: restarted by systemd, "
               "activating/auto-restart, 1 restart; journal: empty")


def give_package(params, data, name):
    params.update(package=name, package_sha256=sha256(data), _package_data=base64.b64encode(data).decode())


@pytest.fixture
def rolled_out(fake, params, converge, clock):
    """A host the role set up with 1.3.0-1: every service running and
    enabled, each settings file its own text."""
    give_package(params, package_bytes("1.3.0-1"), OLD)
    params["health_delay"] = 2
    _, failure = converge(params)
    assert failure is None and fake.installed == ("1.3.0-1", "a")
    for s in SERVICES:
        with open(fake.settings(s), "w") as f:
            f.write("service: %s\nseed: old\n" % s)
    fake.calls[:] = []
    return fake


def settings_now(fake):
    out = {}
    for s in SERVICES + ["pelm"]:
        path = fake.settings(s)
        if os.path.exists(path):
            st = os.stat(path)
            with open(path, "rb") as f:
                out[s] = (f.read(), st.st_uid, st.st_gid, st.st_mode & 0o7777)
    return out


def state_files(params):
    return sorted(os.listdir(params["state_dir"]))


def fail_velkin(fake):
    """The next health reading finds velkin restarted by systemd, as a
    service does that dies on the settings init wrote."""
    fake.readings = [{}, {"velkin": RESTARTED}, {}]


def stop_velkin(fake):
    """velkin stopped before the run, so that the run starts it, and the
    tool's start failing on it."""
    fake.units["velkin"] = ["inactive", "enabled"]
    fake.answers["start"] = (0, '{"code": 500, "mesg": "velkin failed"}\n', "")


def test_a_reinit_that_breaks_a_service_is_put_back(fake, params, converge, rolled_out):
    before = settings_now(fake)
    params.update(reinit=True, restart_after_init=True)
    fail_velkin(fake)
    res, failure = converge(params)
    assert failure == "reverted to 1.3.0-1: " + VELKIN_DOWN and res["revert"] == "reverted"
    # Byte for byte, and the services that ran restarted on them.
    assert settings_now(fake) == before
    assert fake.ran("systemctl restart") == [["systemctl", "restart", "--", "corda.service", "velkin.service",
                                              "vistal.service", "pelm.service"]]
    # The package was not changed: not reinstalled.
    assert not fake.ran("dpkg --force-confold")
    assert "put back " + ", ".join(fake.settings(s) for s in SERVICES) in res["done"]
    # Nothing kept is left once the host is back and healthy.
    assert "revert" not in state_files(params) and not [n for n in state_files(params) if n.startswith("revert-")]


def test_an_upgrade_that_breaks_the_start_reinstalls_the_earlier_build(fake, params, converge, rolled_out):
    before = settings_now(fake)
    give_package(params, package_bytes("1.4.0-1", "b"), NEW)
    params.update(reinit=True)
    stop_velkin(fake)
    res, failure = converge(params)
    assert failure == "reverted to 1.3.0-1: lumeo-deploy start: velkin failed"
    assert fake.installed == ("1.3.0-1", "a")
    reinstalled = fake.ran("dpkg --force-confold")[-1]
    assert reinstalled[-1].startswith("/proc/")
    assert "reinstalled lumeo-deploy 1.3.0-1" in res["done"]
    assert res["version_after"] == "1.3.0-1" and res["version_before"] == "1.3.0-1"
    assert settings_now(fake) == before
    # Both builds are kept: the new one for the next try, the earlier one
    # to go back to.
    assert sorted(os.listdir(params["package_dir"])) == [EARLIER, NEW]
    with open(os.path.join(params["package_dir"], EARLIER), "rb") as f:
        assert f.read() == package_bytes("1.3.0-1")


def test_a_unit_stopped_before_the_run_stays_stopped(fake, params, converge, rolled_out):
    fake.units["velkin"] = ["inactive", "disabled"]
    params.update(reinit=True, enable_at_boot=True)
    fake.readings = [{}, {"velkin": ("failed", "failed", 0, "inv-velkin", 0)}, {}]
    res, failure = converge(params)
    assert failure.startswith("reverted to 1.3.0-1: not up for 2 seconds after lumeo-deploy start: velkin: stopped")
    assert fake.units["velkin"] == ["inactive", "disabled"]
    assert fake.ran("systemctl stop") == [["systemctl", "stop", "--", "velkin.service"]]
    assert fake.ran("systemctl disable") == [["systemctl", "disable", "--no-reload", "--", "velkin.service"]]
    assert "velkin.service" not in fake.ran("systemctl restart")[0]


def test_enablement_is_judged_by_the_disk_not_by_the_managers_cache(fake, params, converge, rolled_out):
    """An enable without a reload leaves the manager saying "disabled" for
    a running unit: the revert must still see the unit enabled, and
    disable it."""
    fake.units["velkin"] = ["inactive", "disabled"]
    fake.cached_file_states["velkin"] = "disabled"
    params.update(reinit=True, enable_at_boot=True)
    fake.readings = [{}, {"velkin": ("failed", "failed", 0, "inv-velkin", 0)}, {}]
    _, failure = converge(params)
    assert failure.startswith("reverted to 1.3.0-1: ")
    assert fake.units["velkin"] == ["inactive", "disabled"]
    assert fake.ran("systemctl disable") == [["systemctl", "disable", "--no-reload", "--", "velkin.service"]]


def test_with_revert_false_the_host_is_left_as_it_failed(fake, params, converge, rolled_out):
    params.update(reinit=True, restart_after_init=True, revert=False)
    fail_velkin(fake)
    res, failure = converge(params)
    assert failure == VELKIN_DOWN + "; not reverted (lumeo_deploy_revert=false): left as it failed"
    assert res["revert"] == "off"
    assert not fake.ran("systemctl restart") and settings_now(fake)["corda"][0] == b"x: 1\n"
    assert not [n for n in state_files(params) if n.startswith("revert")]


def test_a_first_installation_has_nothing_to_go_back_to(fake, params, converge, clock):
    give_package(params, package_bytes("1.4.0-1"), NEW)
    stop_velkin(fake)
    _, failure = converge(params)
    assert failure == ("lumeo-deploy start: velkin failed; not reverted: nothing earlier to go back to "
                       "(lumeo-deploy was not installed before this run)")
    assert fake.installed == ("1.4.0-1", "a")


def test_what_is_kept_is_roots_alone_and_named_by_the_record(fake, params, converge, rolled_out):
    params.update(reinit=True)
    seen = {}

    def look(argv):
        for name in state_files(params):
            st = os.stat(os.path.join(params["state_dir"], name))
            seen[name] = st.st_mode & 0o7777
        with open(os.path.join(params["state_dir"], "revert")) as f:
            seen["record"] = json.load(f)
    # Looked at while init runs: kept before it.
    fake.hooks["init"] = look
    _, failure = converge(params)
    assert failure is None
    assert seen["revert-corda.yaml"] == 0o600 and seen["revert"] == 0o600
    assert "revert-pelm.yaml" not in seen
    record = seen["record"]
    assert record["phase"] == "changing" and record["version"] == "1.3.0-1"
    assert record["package"] == dict(file=EARLIER, sha256=sha256(package_bytes("1.3.0-1")), version="1.3.0-1")
    assert record["units"]["corda"] == ["active", "enabled"] and record["units"]["stower"] == ["inactive", "disabled"]
    assert [f.get("sha256") is None for f in record["files"]] == [False, False, False, True, False]
    # Confirmed healthy: gone.
    assert not [n for n in state_files(params) if n.startswith("revert")]
    assert os.stat(params["state_dir"]).st_mode & 0o777 == 0o700


class Cut(BaseException):
    """A kill or a power cut, at the point the test picks."""


def cut_at(fake, word):
    def cut(argv):
        raise Cut()
    fake.hooks[word] = cut


def test_a_revert_cut_off_is_finished_by_the_next_run_before_anything_else(fake, params, converge, rolled_out):
    before = settings_now(fake)
    give_package(params, package_bytes("1.4.0-1", "b"), NEW)
    params.update(reinit=True)
    stop_velkin(fake)
    # Cut while the earlier build is reinstalled: the run's second dpkg.
    calls = []

    def second_dpkg(argv):
        calls.append(argv)
        if len(calls) == 2:
            raise Cut()
    fake.hooks["dpkg --force-confold"] = second_dpkg
    with pytest.raises(Cut):
        converge(params)
    with open(os.path.join(params["state_dir"], "revert")) as f:
        assert json.load(f)["phase"] == "reverting"
    # The next run, with a start that works now: the revert first, then the
    # run's own work on the host as put back.
    del fake.hooks["dpkg --force-confold"]
    del fake.answers["start"]
    fake.calls[:] = []
    res, failure = converge(params)
    assert failure is None
    done = res["done"]
    assert done[:4] == ["reinstalled lumeo-deploy 1.3.0-1",
                        "put back " + ", ".join(fake.settings(s) for s in SERVICES),
                        "restarted corda, vistal, pelm",
                        "finished the revert to 1.3.0-1 cut off in an earlier run"]
    assert done.index("finished the revert to 1.3.0-1 cut off in an earlier run") < done.index(
        "installed %s (1.4.0-1)" % NEW)
    assert fake.installed == ("1.4.0-1", "b") and settings_now(fake) != before
    assert not [n for n in state_files(params) if n.startswith("revert")]


def test_a_change_cut_off_keeps_the_state_before_it_to_go_back_to(fake, params, converge, rolled_out):
    before = settings_now(fake)
    give_package(params, package_bytes("1.4.0-1", "b"), NEW)
    params.update(reinit=True)
    cut_at(fake, "init")
    with pytest.raises(Cut):
        converge(params)
    assert fake.installed == ("1.4.0-1", "b")
    # The next run finds 1.4.0-1 installed, but goes back to 1.3.0-1.
    del fake.hooks["init"]
    stop_velkin(fake)
    _, failure = converge(params)
    assert failure == "reverted to 1.3.0-1: lumeo-deploy start: velkin failed"
    assert fake.installed == ("1.3.0-1", "a") and settings_now(fake) == before


def test_a_revert_that_fails_says_what_and_where_the_host_stands(fake, params, converge, rolled_out):
    give_package(params, package_bytes("1.4.0-1", "b"), NEW)
    stop_velkin(fake)
    # The earlier build's copy damaged since it was kept.
    fake.hooks["start"] = lambda argv: open(os.path.join(params["package_dir"], EARLIER), "ab").write(b"x")
    res, failure = converge(params)
    assert res["revert"] == "failed"
    earlier = os.path.join(params["package_dir"], EARLIER)
    assert failure == (
        "revert failed: the package: %s has SHA-256 %s, not %s as kept, state now: lumeo-deploy 1.4.0-1 "
        "installed, settings files as the run left them, active: corda, vistal, pelm, not active: "
        "velkin (inactive), stower (inactive); the next run tries again; it was reverting because: lumeo-deploy start: velkin failed"
        % (earlier, sha256(package_bytes("1.3.0-1") + b"x"), sha256(package_bytes("1.3.0-1"))))
    # Kept for the next run, which tries again.
    assert "revert" in state_files(params)


def test_a_settings_file_the_rules_refuse_fails_before_any_change(fake, params, converge, rolled_out, tmp_path):
    elsewhere = tmp_path / "elsewhere.yaml"
    elsewhere.write_text("secret: other\n")
    os.unlink(fake.settings("velkin"))
    os.symlink(str(elsewhere), fake.settings("velkin"))
    give_package(params, package_bytes("1.4.0-1", "b"), NEW)
    _, failure = converge(params)
    assert failure == ("cannot keep %s to put back should the services fail: %s: not a regular file (a symbolic "
                       "link): refused before the package is installed or init runs"
                       % (fake.settings("velkin"), fake.settings("velkin")))
    assert fake.installed == ("1.3.0-1", "a") and not fake.ran("dpkg --force-confold")
    assert not [n for n in state_files(params) if n.startswith("revert")]


def test_a_run_with_nothing_to_change_keeps_nothing_and_reads_no_unit(fake, params, converge, rolled_out):
    res, failure = converge(params)
    assert failure is None and not res["changed"]
    assert not fake.ran("systemctl show") and not [n for n in state_files(params) if n.startswith("revert")]


def test_check_mode_says_what_it_would_keep_and_writes_nothing(fake, params, converge, rolled_out):
    give_package(params, package_bytes("1.4.0-1", "b"), NEW)
    params["_package_data"] = None
    listed = sorted(os.listdir(params["package_dir"]))
    res, failure = converge(params, check=True, diff=True)
    assert failure is None
    kept = ("lumeo-deploy 1.3.0-1, 4 settings files, units active: corda, velkin, vistal, pelm, "
            "enabled at boot: corda, velkin, vistal, pelm")
    assert "would keep, to put back should the services fail: " + kept in res["notes"]
    assert "kept to put back: %s\n" % kept in res["diff"]["after"]
    assert sorted(os.listdir(params["package_dir"])) == listed
    assert not [n for n in state_files(params) if n.startswith("revert")]


def acl_bytes(uid):
    """An access ACL as the kernel keeps it in system.posix_acl_access: the
    owner rw, user UID r, the group r, the mask r, others nothing."""
    entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 4, uid), (0x04, 4, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF),
               (0x20, 0, 0xFFFFFFFF)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


@pytest.mark.skipif(os.geteuid() != 0, reason="owners other than root need root")
def test_owner_group_mode_and_acl_are_put_back(fake, params, converge, rolled_out):
    path = fake.settings("corda")
    os.chown(path, 4242, 4343)
    os.chmod(path, 0o640)
    try:
        os.setxattr(path, "system.posix_acl_access", acl_bytes(4444))
    except OSError:
        pytest.skip("no ACLs on this file system")
    acl = os.getxattr(path, "system.posix_acl_access")
    before = settings_now(fake)

    def init_rewrites(argv):
        # As the tool's init writes a file: a new one, root's.
        os.unlink(path)
    fake.hooks["init"] = init_rewrites
    params.update(reinit=True, restart_after_init=True)
    fail_velkin(fake)
    _, failure = converge(params)
    assert failure.startswith("reverted to 1.3.0-1: ")
    assert settings_now(fake) == before
    assert os.getxattr(path, "system.posix_acl_access") == acl


def test_a_file_missing_before_is_removed(fake, params, converge, rolled_out):
    def init_writes_pelm(argv):
        fake.write_settings(["pelm"])
    fake.hooks["init"] = init_writes_pelm
    params.update(reinit=True, restart_after_init=True)
    fail_velkin(fake)
    _, failure = converge(params)
    assert failure.startswith("reverted to 1.3.0-1: ")
    assert not os.path.exists(fake.settings("pelm"))


@pytest.mark.parametrize("before, now, expected", [
    # Ran before: restarted, whatever it is now.
    ({"a": ["active", "enabled"]}, {"a": ["failed", "enabled"]}, ([], [], [], ["a"])),
    # Stopped before, started by the run: stopped, and disabled again.
    ({"a": ["inactive", "disabled"]}, {"a": ["active", "enabled"]}, ([], ["a"], ["a"], [])),
    # Stopped before and still down: left alone.
    ({"a": ["failed", "disabled"]}, {"a": ["failed", "disabled"]}, ([], [], [], [])),
    # Enabled before, disabled since (by the tool, for pelm): enabled.
    ({"a": ["active", "enabled"]}, {"a": ["inactive", "disabled"]}, (["a"], [], [], ["a"])),
    # Static and masked units are not the run's to change.
    ({"a": ["inactive", "static"]}, {"a": ["activating", "masked"]}, ([], [], ["a"], [])),
])
def test_unit_changes(before, now, expected):
    assert unit_changes(before, now, ["a"]) == expected


def test_a_run_that_leaves_out_the_start_keeps_what_it_kept(fake, params, converge, rolled_out):
    before = settings_now(fake)
    give_package(params, package_bytes("1.4.0-1", "b"), NEW)
    params.update(reinit=True, _steps="install,init")
    _, failure = converge(params)
    assert failure is None and "revert" in state_files(params)
    # The run that starts the services finds them failing: back to 1.3.0-1.
    params.update(_steps=None, reinit=False, restart_after_init=False)
    stop_velkin(fake)
    _, failure = converge(params)
    assert failure == "reverted to 1.3.0-1: lumeo-deploy start: velkin failed"
    assert fake.installed == ("1.3.0-1", "a") and settings_now(fake) == before


def test_a_link_planted_over_a_settings_file_is_replaced_not_followed(fake, params, converge, rolled_out,
                                                                      tmp_path):
    before = settings_now(fake)
    target = tmp_path / "target.yaml"
    target.write_text("not the service's\n")

    def plant(argv):
        path = fake.settings("corda")
        os.unlink(path)
        os.symlink(str(target), path)
    fake.hooks["systemctl try-restart"] = plant
    params.update(reinit=True, restart_after_init=True)
    fail_velkin(fake)
    _, failure = converge(params)
    assert failure.startswith("reverted to 1.3.0-1: ")
    assert settings_now(fake) == before and not os.path.islink(fake.settings("corda"))
    assert target.read_text() == "not the service's\n"
