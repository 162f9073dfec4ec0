# -*- coding: utf-8 -*-
# The records lumeo_deploy_host keeps in its state folder (state_dir): what
# lets a run with nothing to change read less, and lets the next run finish
# an init cut off half-way. The folder is reached and judged by
# safe_folder's rules each time: a record another account could have put
# there would be a licence to re-initialise.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import fcntl
import os
import time

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure
    from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import open_root_folder, read_up_to
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_commands import Failure
    from ansible.module_utils.lumeo_deploy_safe_folder import open_root_folder, read_up_to

INIT_RECORD = "init-under-way"
# The monitor file's checksum when the last start found pelm switched off.
PELM_OFF_RECORD = "pelm-off"
# The package last installed: its SHA-256, version and installed files.
INSTALLED_RECORD = "installed"
# Held by a run that may change the host, for the whole run: two runs at
# once (two operators, a rollout and a retry by hand) would otherwise read
# the host before the other's change and act on it, one's revert undoing
# the other's install.
RUN_LOCK = "lock"


def lock_within(fd, take, seconds, interval):
    """Takes an exclusive lock on FD with TAKE (fcntl.flock, or fcntl.lockf
    for a lock others take with fcntl), trying again every INTERVAL
    seconds for up to SECONDS. Whether it had to wait; None where it was
    still held at the end."""
    deadline = time.time() + seconds
    waited = False
    while True:
        try:
            take(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return waited
        except (IOError, OSError) as e:
            if e.errno not in (errno.EACCES, errno.EAGAIN, errno.EWOULDBLOCK):
                raise
        if time.time() >= deadline:
            return None
        waited = True
        time.sleep(interval)


class Records:
    """The part of the module's Host that keeps its records.
    Expects self.p["state_dir"]."""

    def judge_state_dir(self):
        """The way to state_dir, judged before anything changes: a host
        whose records could not be kept fails before it installs or starts
        anything, in check mode too."""
        dir_fd, _ = open_root_folder(self.p["state_dir"])
        if dir_fd is not None:
            os.close(dir_fd)

    run_lock_fd = None

    def lock_run(self):
        """Takes the run's lock in state_dir (made where missing), waiting
        up to lock_timeout seconds for another run to end. Check mode
        changes nothing, and takes none. Released by unlock_run, or by the
        end of the process, whatever ends it."""
        if self.check:
            return
        dir_fd, _ = open_root_folder(self.p["state_dir"], make=True)
        try:
            fd = os.open(RUN_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
        finally:
            os.close(dir_fd)
        if lock_within(fd, fcntl.flock, self.p["lock_timeout"], 0.2) is None:
            os.close(fd)
            raise Failure("another run of the role on this host held %s for %d seconds "
                          "(lumeo_deploy_lock_timeout): nothing done; is a rollout already under way?"
                          % (os.path.join(self.p["state_dir"], RUN_LOCK), self.p["lock_timeout"]))
        self.run_lock_fd = fd

    def unlock_run(self):
        if self.run_lock_fd is not None:
            os.close(self.run_lock_fd)
            self.run_lock_fd = None

    def read_record(self, name, limit=4096):
        """The content of record NAME in state_dir (its first LIMIT bytes),
        None where there is none. The directory is checked first: a record
        another account could have put there would be a licence to
        re-initialise."""
        dir_fd, _ = open_root_folder(self.p["state_dir"])
        if dir_fd is None:
            return None
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dir_fd)
        except OSError as e:
            if e.errno == errno.ENOENT:
                return None
            raise
        finally:
            os.close(dir_fd)
        try:
            return read_up_to(fd, limit)
        finally:
            os.close(fd)

    def write_record(self, name, data):
        """Record NAME in state_dir, on disk (file and directory synced)
        before this returns."""
        dir_fd, _ = open_root_folder(self.p["state_dir"], make=True)
        try:
            tmp = "%s.%d.tmp" % (name, os.getpid())
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600, dir_fd=dir_fd)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(tmp, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)

    def remove_record(self, name):
        dir_fd, _ = open_root_folder(self.p["state_dir"])
        if dir_fd is None:
            return
        try:
            try:
                os.unlink(name, dir_fd=dir_fd)
            except OSError as e:
                if e.errno != errno.ENOENT:
                    raise
                return
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
