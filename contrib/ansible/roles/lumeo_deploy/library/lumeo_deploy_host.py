#!/usr/bin/python3
# -*- coding: utf-8 -*-
"""Everything the role does on one host, in one module run: reads the
host's state, installs the package, runs lumeo-deploy init and start and
checks that the started services stay up.

One run per host instead of one per step is what keeps the role cheap:
over SSH, every module run costs the host a Python start and the
controller a worker, a connection round and a result, several times what
the work itself costs. The action plugin of the same name
(action_plugins/lumeo_deploy_host.py) checks the role's variables, works
out the package's checksum on the controller and, when the host has no
byte-identical copy of the package yet, copies it into a temporary
directory there (package_src), from which this module keeps it.
"""

from __future__ import annotations

import errno
import hashlib
import json
import os
import re
import signal
import subprocess
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: lumeo_deploy_host
short_description: Install, initialise and start lumeo-deploy on one host
description:
  - Used by the lumeo_deploy role through its action plugin of the same
    name, which sets I(package_name), I(package_sha256) and I(package_src).
options:
  steps:
    description: The parts to do, from the run's tags.
    type: list
    elements: str
    choices: [install, init, start]
"""

PACKAGE_GLOB = re.compile(r"^lumeo-deploy_[^/]*\.deb$")
DPKG_INFO = "/var/lib/dpkg/info/lumeo-deploy.md5sums"


class Failure(Exception):
    """Ends the run with the host failed and this message."""


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Host:
    def __init__(self, module):
        self.module = module
        self.p = module.params
        self.check = module.check_mode
        self.done = []  # what changed, in order, for the message
        self.notes = []  # what did not change but is worth a word
        self.changed = False
        self.installed = None  # the installed version, None when none is
        self.facts = {}

    # --- running programs ---------------------------------------------

    def run(self, argv, data=None, umask=None, what=None):
        rc, out, err = self.module.run_command(
            argv, data=data, binary_data=data is None, umask=umask,
            environ_update={"LANG": "C", "LC_ALL": "C"})
        if what is not None and rc != 0:
            lines = [line for line in err.splitlines() if line.strip()]
            raise Failure("%s failed (exit status %d): %s" % (what, rc, lines[-1] if lines else "no error line"))
        return rc, out, err

    def umask(self):
        return int(self.p["umask"], 8)

    # --- the host's state ---------------------------------------------

    def read_state(self):
        rc, out, _ = self.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", "lumeo-deploy"])
        status, _, version = out.partition("\t") if rc == 0 else ("", "", "")
        self.installed = version if status == "install ok installed" else None
        self.read_units()

    def read_units(self):
        names = [u + ".service" for u in self.p["all_units"]]
        _, out, _ = self.run(["systemctl", "show", "--property=Id,ActiveState,UnitFileState", "--"] + names,
                             what="systemctl show")
        self.units = {}
        for block in out.strip().split("\n\n"):
            fields = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
            unit = fields.get("Id", "")
            if unit.endswith(".service"):
                self.units[unit[:-len(".service")]] = (fields.get("ActiveState", ""),
                                                       fields.get("UnitFileState", ""))

    def active(self, unit):
        return self.units.get(unit, ("", ""))[0] == "active"

    # --- install --------------------------------------------------------

    def kept_packages(self):
        directory = self.p["package_dir"]
        try:
            names = os.listdir(directory)
        except FileNotFoundError:
            return {}
        except NotADirectoryError:
            raise Failure("%s is not a directory" % directory)
        return {n: os.path.join(directory, n) for n in names
                if PACKAGE_GLOB.match(n) and os.path.isfile(os.path.join(directory, n))
                and not os.path.islink(os.path.join(directory, n))}

    def install(self):
        name, url = self.p["package_name"], self.p["package_url"]
        if url:
            return self.install_from_url(url)
        if not name:
            return
        directory = self.p["package_dir"]
        path = os.path.join(directory, name)
        kept = self.kept_packages()
        if name not in kept or sha256_of(path) != self.p["package_sha256"]:
            if self.check:
                self.change("would install %s" % name)
                return
            if not self.p["package_src"]:
                raise Failure("%s is not on the host and no copy was given" % name)
            self.keep_copy(self.p["package_src"], path)
            kept[name] = path
        self.install_deb(path, name)
        for other in sorted(kept):
            if other != name:
                if self.check:
                    self.change("would remove %s" % kept[other])
                    continue
                os.unlink(kept[other])
                self.change("removed %s" % kept[other])

    def keep_copy(self, src, path):
        if sha256_of(src) != self.p["package_sha256"]:
            raise Failure("the package copied to the host differs from the controller's")
        directory = os.path.dirname(path)
        if not os.path.isdir(directory):
            os.makedirs(directory, mode=0o700)
        # A complete copy under a temporary name, renamed into place: a
        # package interrupted half-way is never taken for the real one.
        fd, tmp = tempfile.mkstemp(prefix=".lumeo-deploy.", suffix=".tmp", dir=directory)
        try:
            with os.fdopen(fd, "wb") as out, open(src, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    out.write(block)
                out.flush()
                os.fchmod(out.fileno(), 0o600)
                os.fsync(out.fileno())
            os.rename(tmp, path)
            dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(dir_fd)
            finally:
                os.close(dir_fd)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
        self.change("copied %s" % path)
        # The copy came in a directory of its own, made for it: both go.
        os.unlink(src)
        try:
            os.rmdir(os.path.dirname(src))
            self.facts["package_src_removed"] = True
        except OSError:
            pass

    def install_deb(self, path, name):
        _, version, _ = self.run(["dpkg-deb", "-f", path, "Version"], what="dpkg-deb -f %s" % path)
        version = version.strip()
        if self.installed is not None:
            rc, _, _ = self.run(["dpkg", "--compare-versions", self.installed, "gt", version])
            if rc == 0:
                raise Failure("lumeo-deploy %s is installed, newer than %s (%s): not downgraded"
                              % (self.installed, name, version))
            if self.installed == version and self.same_files(path):
                return
        # The same version rebuilt (new passwords, same commit) has other
        # files: dpkg installs it again, where apt would see its version
        # installed and do nothing.
        if self.check:
            self.change("would install %s" % name)
            return
        self.run(["dpkg", "--force-confold", "-i", path], what="dpkg -i %s" % path)
        self.change("installed %s (%s)" % (name, version))
        self.installed = version

    def same_files(self, path):
        """The package's files are those of the installed build: dpkg keeps
        their checksums, and the package carries them."""
        rc, sums, _ = self.run(["dpkg-deb", "-I", path, "md5sums"])
        try:
            with open(DPKG_INFO) as f:
                return rc == 0 and f.read() == sums
        except OSError:
            return False

    def install_from_url(self, url):
        if self.check:
            self.change("would install %s" % url)
            return
        # The standard library's client, which checks the server's
        # certificate: Ansible's own would put much of its module_utils into
        # every run of this module, downloads or not.
        import shutil
        import urllib.request
        name = os.path.basename(url.split("?", 1)[0]) or "package.deb"
        with tempfile.TemporaryDirectory(prefix="lumeo-deploy.") as directory:
            path = os.path.join(directory, name)
            try:
                with urllib.request.urlopen(url, timeout=60) as response, open(path, "wb") as out:
                    shutil.copyfileobj(response, out)
            except (OSError, ValueError) as e:
                raise Failure("cannot download %s: %s" % (url, e))
            self.install_deb(path, name)

    # --- init -------------------------------------------------------------

    def settings_missing(self):
        files = [os.path.join(self.p["root"], s, "cfg", "settings.yaml") for s in self.p["initialised_services"]]
        return [f for f in files if not os.path.isfile(f)]

    def init(self):
        missing = self.settings_missing()
        if not (self.p["reinit"] or missing):
            self.notes.append("init not needed")
            return
        why = "re-initialisation requested" if self.p["reinit"] else "missing " + ", ".join(missing)
        restart = [u for u in self.p["units"] if self.active(u)] if self.p["restart_after_init"] else []
        if self.check:
            self.change("would run lumeo-deploy init: %s%s" % (
                why, ("; then restart " + (", ".join(restart) or "nothing, none running"))
                if self.p["restart_after_init"] else ""))
            return
        ident = self.p["corda_ident"]
        if ident is None or not re.match(r"^\S+$", ident):
            raise Failure("lumeo_deploy_corda_ident must be set for %s (one word, no blanks)"
                          % self.p["host"])
        # Standard input answers both prompts: the confirmation, then the
        # identifier. Its output is never shown: only the error line.
        rc, _, err = self.run([self.p["binary"], "init"], data="Y\n" + ident, umask=self.umask())
        if rc != 0:
            lines = [line for line in err.splitlines() if line.startswith("lumeo-deploy: error: ")]
            lines = lines or [line for line in err.splitlines() if line.strip()] or ["no error line"]
            raise Failure("lumeo-deploy init failed (exit status %d): %s" % (rc, lines[-1]))
        self.change("ran lumeo-deploy init (%s)" % why)
        self.facts["init"] = True
        # Running services keep the token seeds they read at start-up; a
        # restart makes them read the new ones. try-restart leaves alone a
        # unit that stopped meanwhile.
        if restart:
            self.run(["systemctl", "try-restart", "--"] + [u + ".service" for u in restart],
                     what="systemctl try-restart")
            self.change("restarted " + ", ".join(restart))

    # --- start ------------------------------------------------------------

    def start(self):
        services = self.p["start_services"]
        wanted = services or self.p["units"]
        to_start = [u for u in wanted if not self.active(u)]
        if self.check:
            # pelm may be switched off by its monitor file, which only the
            # tool reads: it counts as a unit that would be started.
            message = "would run lumeo-deploy start %s; not active now: %s" % (
                ", ".join(services) if services else "for all services", ", ".join(to_start) or "none")
            if to_start:
                self.change(message)
            else:
                self.notes.append(message)
            return
        # With every unit asked for active, the tool's start would start
        # nothing; it is not run, as its enable of pelm costs the host a
        # reload of the whole service manager.
        if not to_start:
            self.notes.append("every service asked for is active")
            return
        for service in services or [""]:
            before = dict(self.units)
            reply = self.run_start(service)
            self.read_units()
            label = service or "all services"
            if reply["code"] != 200:
                raise Failure("%s: %s" % (start_command(service), reply["mesg"]))
            if reply["mesg"] == self.p["pelm_off_reply"]:
                if self.units != before:
                    self.change("pelm: " + reply["mesg"])
                else:
                    self.notes.append("pelm: " + reply["mesg"])
            elif self.units != before:
                self.change("started " + label)
        started = [u for u in to_start if self.active(u)]
        # The health check: a unit that starts and fails a moment later has
        # already been reported started.
        time.sleep(self.p["health_delay"])
        self.read_units()
        down = ["%s: %s" % (u, self.units.get(u, ("unknown", ""))[0])
                for u in to_start
                if not self.active(u) and not (u == "pelm" and self.units.get(u, ("", ""))[1] != "enabled")]
        if down:
            raise Failure("not active %d seconds after lumeo-deploy start: %s"
                          % (self.p["health_delay"], ", ".join(down)))
        self.facts["started"] = started

    def run_start(self, service):
        limit = self.p["start_timeout"]
        argv = [self.p["binary"], "start"] + ([service] if service else [])
        old = os.umask(self.umask())
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
        finally:
            os.umask(old)
        try:
            out, err = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            stop(proc)
            raise Failure("%s: no reply within %d seconds, stopped" % (start_command(service), limit))
        if proc.returncode != 0:
            lines = [line for line in err.decode("utf-8", "replace").splitlines() if line.strip()]
            raise Failure("%s failed (exit status %d): %s" % (
                start_command(service), proc.returncode, lines[-1] if lines else "no error line"))
        text = out.decode("utf-8", "replace").strip()
        if not text:
            return {"code": 200, "mesg": "OK"}
        try:
            reply = json.loads(text)
            return {"code": int(reply["code"]), "mesg": str(reply["mesg"])}
        except (ValueError, KeyError, TypeError):
            raise Failure("%s: not a reply: %s" % (start_command(service), text[:200]))

    def change(self, what):
        self.changed = True
        self.done.append(what)


def start_command(service):
    """How a run of start is named in messages: "lumeo-deploy start", with
    the service where one is given."""
    return "lumeo-deploy start" + (" " + service if service else "")


def stop(proc):
    """The tool and what it started (systemctl) get TERM, then KILL five
    seconds later if still there."""
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except OSError as e:
            if e.errno != errno.ESRCH:
                raise
        try:
            proc.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def main():
    module = AnsibleModule(
        argument_spec=dict(
            steps=dict(type="list", elements="str", default=["install", "init", "start"],
                       choices=["install", "init", "start"]),
            host=dict(type="str", default=""),
            package_name=dict(type="str", default=""),
            package_sha256=dict(type="str", default=""),
            package_src=dict(type="path", default=""),
            package_url=dict(type="str", default=""),
            package_dir=dict(type="path", default="/var/cache/lumeo-deploy"),
            binary=dict(type="path", default="/usr/sbin/lumeo-deploy"),
            root=dict(type="path", default="/opt/morrowdale"),
            corda_ident=dict(type="str", no_log=True),
            umask=dict(type="str", default="0027"),
            reinit=dict(type="bool", default=False),
            restart_after_init=dict(type="bool", default=False),
            start=dict(type="bool", default=True),
            start_services=dict(type="list", elements="str", default=[]),
            start_timeout=dict(type="int", default=120),
            health_delay=dict(type="int", default=3),
            initialised_services=dict(type="list", elements="str", required=True),
            units=dict(type="list", elements="str", required=True),
            all_units=dict(type="list", elements="str", required=True),
            pelm_off_reply=dict(type="str", required=True),
        ),
        supports_check_mode=True,
    )
    host = Host(module)
    steps = module.params["steps"]
    try:
        host.read_state()
        if "install" in steps:
            host.install()
        if "init" in steps:
            host.init()
        if "start" in steps and module.params["start"]:
            host.start()
    except Failure as failure:
        module.fail_json(msg=str(failure), changed=host.changed, done=host.done,
                         installed=host.installed or "", **host.facts)
    module.exit_json(changed=host.changed, msg="; ".join((host.done or ["nothing changed"]) + host.notes),
                     done=host.done, notes=host.notes, installed=host.installed or "", **host.facts)


if __name__ == "__main__":
    main()
