# -*- coding: utf-8 -*-
# The records in the state folder: on disk when written, root's alone, and
# never taken from a folder another account could have written them into.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import fcntl
import os
import stat
import threading

import pytest

from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure
from ansible_collections.lumeo.deploy.plugins.module_utils.records import RUN_LOCK, Records
from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import Refused


class Keeper(Records):
    def __init__(self, state_dir, check=False, lock_timeout=1):
        self.p = {"state_dir": state_dir, "lock_timeout": lock_timeout}
        self.check = check


def test_a_record_is_written_root_only_read_back_and_removed(tmp_path):
    state = str(tmp_path / "a" / "state")
    keeper = Keeper(state)
    assert keeper.read_record("installed") is None
    # Reading made nothing.
    assert not os.path.exists(str(tmp_path / "a"))
    keeper.write_record("installed", b"one\n")
    keeper.write_record("installed", b"two\n")
    assert keeper.read_record("installed") == b"two\n"
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(state, "installed")).st_mode) == 0o600
    # No temporary copy is left behind.
    assert os.listdir(state) == ["installed"]
    keeper.remove_record("installed")
    keeper.remove_record("installed")
    assert keeper.read_record("installed") is None and os.listdir(state) == []


def test_a_record_that_is_a_link_is_not_followed(tmp_path):
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    (tmp_path / "elsewhere").write_bytes(b"planted\n")
    os.symlink(str(tmp_path / "elsewhere"), str(state / "init-under-way"))
    with pytest.raises(OSError):
        Keeper(str(state)).read_record("init-under-way")


@pytest.mark.parametrize("mode", [0o777, 0o1777, 0o757])
def test_a_state_folder_others_may_write_is_refused_for_every_use(tmp_path, mode):
    state = tmp_path / "state"
    state.mkdir()
    os.chmod(str(state), mode)
    (state / "init-under-way").write_bytes(b"")
    keeper = Keeper(str(state))
    message = ("the directory %s may be written by every account (mode %04o): refused, as another account "
               "could put another package in its place; make it writable by root alone" % (state, mode))
    for use in (keeper.judge_state_dir, lambda: keeper.read_record("init-under-way"),
                lambda: keeper.write_record("x", b""), lambda: keeper.remove_record("init-under-way")):
        with pytest.raises(Refused) as refused:
            use()
        assert str(refused.value) == message
    assert sorted(os.listdir(str(state))) == ["init-under-way"]


def test_a_second_run_waits_for_the_first_and_gives_up_at_the_limit(tmp_path):
    state = str(tmp_path / "state")
    first, second = Keeper(state), Keeper(state, lock_timeout=1)
    first.lock_run()
    with pytest.raises(Failure) as failure:
        second.lock_run()
    assert str(failure.value) == (
        "another run of the role on this host held %s for 1 seconds (lumeo_deploy_lock_timeout): nothing done; "
        "is a rollout already under way?" % os.path.join(state, RUN_LOCK))
    # Let go within the limit: the second run goes on.
    second.p["lock_timeout"] = 10
    threading.Timer(0.3, first.unlock_run).start()
    second.lock_run()
    assert second.run_lock_fd is not None
    with open(os.path.join(state, RUN_LOCK)) as f:
        with pytest.raises(BlockingIOError):
            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    second.unlock_run()
    assert stat.S_IMODE(os.stat(os.path.join(state, RUN_LOCK)).st_mode) == 0o600


def test_check_mode_takes_no_lock_and_makes_no_folder(tmp_path):
    state = str(tmp_path / "state")
    Keeper(state, check=True).lock_run()
    assert not os.path.exists(state)
