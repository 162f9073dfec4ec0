#!/usr/bin/python
# -*- coding: utf-8 -*-
# Everything the role does on one host, in one module run: reads the host's
# state, installs the package, runs lumeo-deploy init and start and checks
# that the started services stay up.
#
# One run per host instead of one per step is what keeps the role cheap:
# over SSH, every module run costs the host a Python start and the
# controller a worker, a connection round and a result, several times what
# the work itself costs. The action plugin of the same name takes the
# task's options, works out the package's checksum on the controller and
# runs this module. The package's bytes travel in the run's own arguments
# (_package_data), and only where the host lacks them: a module run not
# given them answers so (needs_package), and the plugin runs it again with
# them; in a rolling rollout, once an earlier host needed them, the next
# hosts get them with their first run. Either way the module keeps a
# verified copy of its own before anything reads it.
#
# The options whose names begin with an underscore are the action plugin's
# to set: it refuses them in a task.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r"""
module: lumeo_deploy_host
short_description: Install, initialise and start lumeo-deploy on one host
version_added: "1.0.0"
author: Lumeo platform operations (@lumeo-platform)
description:
  - Reads the host's state (the installed package, the settings files and
    the units), installs the lumeo-deploy package, runs C(lumeo-deploy init)
    where the host has not been initialised yet, and starts the services
    with C(lumeo-deploy start), checking every reply and that every unit
    it started or restarted stays up for a while (I(health_delay)).
  - Done by an action plugin of the same name and this module. On the
    controller, the action plugin reads I(package) once, works out its
    SHA-256, and sends its bytes to the host only where the host keeps no
    copy with that checksum (it answers so, and the module runs a second
    time with them) or where I(send_package) says it most likely lacks
    them.
  - The role C(lumeo.deploy.lumeo_deploy) runs it as its one task, from its
    variables (C(lumeo_deploy_package) for I(package), and so on); it runs
    as a task of its own as well, in a play that becomes root.
  - The package is installed only from a copy that no account but root can
    change, kept in I(package_dir), which must belong to root and be
    writable by no other account or group, and checked by its SHA-256
    through the descriptor it is installed from. C(dpkg) reads that
    descriptor, but every message, C(dpkg)'s own included, names the kept
    copy by its path in I(package_dir).
  - I(package_dir) and I(state_dir) are reached as lumeo-deploy reaches its
    own folders, one component at a time from C(/), without a step another
    account could redirect; a missing one is made only where that holds
    (see I(package_dir)).
  - The monitor file, which decides whether a stopped pelm needs a start,
    is read as the tool reads it; one the tool would refuse (a FIFO, a
    link, more than 64 KiB) is not read, and the tool's start runs.
  - Before C(lumeo-deploy init) runs, a record that an init is under way is
    written durably in I(state_dir); it is removed once init has succeeded.
    A host that has the record is initialised again on the next run. A host
    with some settings files and not others, and no record, is refused.
  - The run's tags choose the parts done, C(--tags) or C(--skip-tags)
    naming C(lumeo_deploy_install), C(lumeo_deploy_init) or
    C(lumeo_deploy_start) (C(lumeo_deploy) names all three); the role's
    task is tagged C(always), so that Ansible runs it whatever the tags.
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
options:
  package:
    description:
      - The Debian package. A path on the controller (a relative one is
        looked for as M(ansible.builtin.copy) looks for I(src), in the
        role's or the playbook's C(files/) folder), read only where it is a
        regular file; or an http(s) URL that the host fetches into
        I(package_dir) itself, then with I(package_sha256).
      - Its file name must match C(lumeo-deploy_*.deb); the copy kept on
        the host has that name.
      - Empty, nothing is installed.
    type: str
    default: ""
  package_sha256:
    description:
      - The package's SHA-256, as M(ansible.builtin.get_url) takes its
        I(checksum), C(sha256:<64 hexadecimal digits>), or the 64 digits
        alone. Another algorithm (C(sha1:...), C(md5:...)) is refused.
      - Required where I(package) is a URL, and what the host fetched is
        checked against it before use. For a path on the controller it
        may be left empty; given, the file is checked against it there.
    type: str
    default: ""
  send_package:
    description:
      - Send the package's bytes with the first module run, where the host
        most likely lacks them (in a rolling rollout, once a host of an
        earlier batch did). A host that keeps the package leaves them
        unused. False, they go with a second run, only to a host that asks
        for them. A check run never sends them.
    type: bool
    default: false
  package_dir:
    description:
      - Where the package is kept on the host. Made with mode 0700 where
        missing (the folders above it with 0755, all root's). An existing
        directory must be owned by root and writable by no other account
        and no group but root's; it is refused otherwise. Only the role's
        own C(lumeo-deploy_*.deb) copies, and copies interrupted earlier
        (C(.lumeo-deploy.*.tmp)), are touched.
      - Every folder on the way is judged as lumeo-deploy judges its own.
        From what root owns the way may go anywhere, from what an account
        owns only to what the same account owns (so a link another account
        owns is refused, and so is a folder to be made in an account's
        folder, such as the connecting account's home); a folder others may
        write is refused unless it has the sticky bit, and in a sticky one
        what comes next must be root's or the folder owner's. A refused way
        fails the host naming the folder, before anything is made.
    type: path
    default: /var/cache/lumeo-deploy
  state_dir:
    description:
      - Where the record of an init under way is kept (and what the last
        installation and start found, so that a run with nothing to change
        reads less), a directory made with mode 0700 where missing, with
        the same rules as I(package_dir) for it and the folders on the way.
      - A run that is not a check run holds a lock there (C(lock)) from
        before it reads the host to its end, so that two runs on one host
        at once do not act on what the other is changing; one that finds it
        held waits up to I(lock_timeout) seconds, then fails with nothing
        done.
    type: path
    default: /var/lib/lumeo-deploy-role
  lock_timeout:
    description:
      - Seconds to wait for dpkg's lock when another package manager holds
        it, as the apt module's option of the same name, and for the lock
        of another run of this module on the host (I(state_dir)).
    type: int
    default: 60
  binary:
    description:
      - The installed tool.
    type: path
    default: /usr/sbin/lumeo-deploy
  root:
    description:
      - The install root the tool was built for.
    type: path
    default: /opt/morrowdale
  corda_ident:
    description:
      - The corda identifier typed at init's prompt, one word, quoted
        (YAML reads C(0042) unquoted as the number 34, which is refused).
        Required only when init runs; never shown in any output.
    type: str
  umask:
    description:
      - Octal umask for init and start, which create the settings files,
        quoted (YAML reads C(0027) unquoted as the number 23, which is
        refused).
    type: str
    default: "0027"
  reinit:
    description:
      - Run init even though the settings files exist (new token seeds).
    type: bool
    default: false
  restart_after_init:
    description:
      - After init has run, restart the services that were running before
        it, so that they read the new token seeds.
    type: bool
    default: false
  start:
    description:
      - Start the services.
    type: bool
    default: true
  start_services:
    description:
      - Services to start one by one, in this order. Empty, all of them in
        the tool's own order.
    type: list
    elements: str
    default: []
  start_timeout:
    description:
      - Seconds each run of C(lumeo-deploy start) may take; a run still
        going then is stopped (TERM, then KILL five seconds later) and the
        host fails.
    type: int
    default: 120
  health_delay:
    description:
      - Seconds every unit the run started or restarted must stay up, in a
        row, for the host to pass the health check. Up means active and
        running with the same main process, the same invocation and no
        restart by systemd since the first reading; the units are read
        every second, all in one C(systemctl show). A unit that fails,
        stops or is restarted meanwhile fails the host at once, naming it
        with its state, its restart count and the last lines of its
        journal. 0 takes the first reading at which a unit runs.
      - pelm switched off by the monitor file is not expected to run. A run
        that starts or restarts nothing reads no unit and waits for none.
    type: int
    default: 3
  allow_downgrade:
    description:
      - Install the package even where its version is older than the one
        installed, as the apt module's option of the same name does; the
        way back by hand, naming the earlier package. The same checks hold (the
        SHA-256, the kept copy root's alone).
      - False, an older package is refused before it takes the place of
        the kept copy or is installed; the host fails with nothing changed.
    type: bool
    default: false
  revert:
    description:
      - When the services fail after this run installed the package or
        ran init (C(lumeo-deploy start) replies with an error, or a unit
        does not pass the health check), put the host back as it was when
        the run began, and check the units that ran before again. The host
        fails all the same, its message beginning C(reverted to) and the
        version, or C(revert failed) and what failed and the state now.
      - Put back are the build installed before (reinstalled from a copy
        of its package kept in I(package_dir) as C(lumeo-deploy-earlier.deb)),
        the settings files of every service (byte for byte, with their
        owner, group, mode and ACL; one missing before is removed), and
        the units (enabled and disabled at boot as before; those active
        before restarted, the others stopped). Not put back is what the
        services wrote themselves.
      - What is put back is kept before the first change, root's alone, in
        I(state_dir) (C(revert) and C(revert-SERVICE.yaml), mode 0600,
        synced), and removed once the services are up at the end of the
        run. A run cut off in the middle of a revert leaves it, and the
        next run finishes that revert before it does anything else.
      - Reading a settings file to keep, and putting one back, follow the
        rules lumeo-deploy follows for its own (every folder on the way
        judged, never through a link, a complete synced temporary file
        renamed over the file). A file the rules refuse fails the host
        before the package is installed or init runs.
      - A host where lumeo-deploy was not installed before has nothing to
        go back to, and is left as it failed; the message says so.
      - False, nothing is kept and a failed host is left as it failed; what
        an earlier run kept is dropped.
    type: bool
    default: true
  enable_at_boot:
    description:
      - Enable at boot the units the start is for (I(start_services), or
        I(units)), but pelm, which C(lumeo-deploy start) enables or disables
        itself as the monitor file says; so a host that reboots comes back
        running. The units not enabled yet are enabled in one
        C(systemctl enable --no-reload), after the start; the links are
        what the next boot reads, and no reload of the service manager is
        needed for them.
      - Once every one is found enabled, a record in I(state_dir) says so
        with a fingerprint of the folders C(systemctl enable) and
        C(disable) change; while it holds, a run reads no unit file state.
      - False, their enablement is left as it is. The role sets it true
        (C(lumeo_deploy_enable_at_boot)).
    type: bool
    default: false
  health_deadline:
    description:
      - Seconds after the first reading by which every unit watched must
        have stayed up for I(health_delay); a unit still activating then,
        or one that never ran that long, fails the host. Must not be
        shorter than I(health_delay).
    type: int
    default: 30
  initialised_services:
    description:
      - The services whose settings file (C(ROOT/SERVICE/cfg/settings.yaml))
        init always writes. The default is the tool's; change it only for a
        build of the tool that differs.
    type: list
    elements: str
    default: [corda, velkin, vistal, stower]
  units:
    description:
      - The units start controls, in the order of its all-services mode.
        The default is the tool's.
    type: list
    elements: str
    default: [corda, velkin, vistal, pelm]
  all_units:
    description:
      - Every service's unit. The default is the tool's.
    type: list
    elements: str
    default: [corda, velkin, vistal, pelm, stower]
  pelm_off_reply:
    description:
      - The tool's reply to a start of pelm when its monitor file switches
        it off. The default is the tool's.
    type: str
    default: "pelm已设置为不启动,跳过"
attributes:
  action:
    support: full
  async:
    support: none
  bypass_host_loop:
    support: none
  check_mode:
    support: full
    details: Reads everything the real run reads, refuses what it would
      refuse, and says what it would do; nothing on the host changes.
  diff_mode:
    support: partial
    details:
      - The installed package's version before and the one after, where
        the package is installed. In check mode, on a host that keeps no
        copy of it, the version after is the one read on the controller,
        and the package's file name where it cannot be read there (a
        package given by its URL, or one whose control archive is
        compressed with zstd).
      - The settings files init would write, each present or missing
        before and "written by init" after; not their text, which init
        makes on the host with new token seeds and passwords.
      - The units enabled at boot (I(enable_at_boot)), each not enabled
        before and enabled after. Nothing else for the start; the message
        says which services it started.
      - Where the run would install the package or run init, what it would
        keep to put back should the services fail (I(revert)), as a line
        after.
  platform:
    platforms: debian
    support: full
    details: Debian hosts under systemd, as root (C(become)).
notes:
  - Runs as root (C(become)).
seealso:
  - module: ansible.builtin.apt
  - module: ansible.builtin.get_url
"""

EXAMPLES = r"""
# The role runs this as its one task; as a task of its own, in a play that
# becomes root, the package taken from the playbook's files/ folder:
- name: Install, initialise and start lumeo-deploy
  lumeo.deploy.lumeo_deploy_host:
    package: lumeo-deploy_21.20261215T101500+g0054217_amd64.deb
    corda_ident: "{{ lumeo_deploy_corda_ident }}"

- name: Install a package the hosts fetch themselves, checked by its SHA-256
  lumeo.deploy.lumeo_deploy_host:
    package: https://packages.example.net/lumeo-deploy_21.20261215T101500+g0054217_amd64.deb
    package_sha256: sha256:9f2c0e3d6b1a4f5e8c7d0b2a1e4f6c8d0a2b4c6e8f0a1b3c5d7e9f1a3b5c7d9e
    corda_ident: "{{ lumeo_deploy_corda_ident }}"

- name: Start two services one by one, on a host set up already
  lumeo.deploy.lumeo_deploy_host:
    start_services: [corda, pelm]

- name: Re-initialise, restarting the services that were running
  lumeo.deploy.lumeo_deploy_host:
    reinit: true
    restart_after_init: true
    corda_ident: "{{ lumeo_deploy_corda_ident }}"
"""

RETURN = r"""
msg:
  description: What changed (or, in check mode, would), then what did not.
  returned: always
  type: str
  sample: installed lumeo-deploy_1.4.0-1_amd64.deb (1.4.0-1); started all services
done:
  description: What changed, in order.
  returned: always
  type: list
  elements: str
notes:
  description: What did not change but is worth a word.
  returned: always
  type: list
  elements: str
steps:
  description: What each part did (C(install), C(init), C(start)), a word
    for each part run; parts not run are left out.
  returned: always
  type: dict
  sample: {"install": "installed", "init": "not needed", "start": "started"}
version_before:
  description: The installed version of lumeo-deploy before the run, empty when none was.
  returned: always
  type: str
  sample: 1.3.2-1
version_after:
  description: The installed version after the run (in check mode, the one that would be).
  returned: always
  type: str
  sample: 1.4.0-1
installed:
  description: The same as I(version_after).
  returned: always
  type: str
package_copied:
  description: The host kept a copy of the package from the bytes the
    controller sent; in a rolling rollout, what sets I(send_package) for
    the next batch.
  returned: when true
  type: bool
init:
  description: Whether init ran.
  returned: when init ran
  type: bool
revert:
  description:
    - Where the services failed after the run's change, what became of
      the host (I(revert)). C(reverted) put back as it was; C(failed)
      putting it back failed (the message says what and the state now);
      C(nothing earlier) no lumeo-deploy was installed before the run;
      C(off) I(revert) was false.
  returned: when the services failed after a change
  type: str
  sample: reverted
started:
  description: The units started by this run.
  returned: when the start ran
  type: list
  elements: str
"""

import os

from ansible.module_utils.basic import AnsibleModule

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.boot import Boot
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Commands, Failure, ServicesFailed, error_text
    from ansible_collections.lumeo.deploy.plugins.module_utils.health import Health
    from ansible_collections.lumeo.deploy.plugins.module_utils.package import Package
    from ansible_collections.lumeo.deploy.plugins.module_utils.records import Records
    from ansible_collections.lumeo.deploy.plugins.module_utils.revert import Revert
    from ansible_collections.lumeo.deploy.plugins.module_utils.safe_folder import Refused
    from ansible_collections.lumeo.deploy.plugins.module_utils.settings import Settings
    from ansible_collections.lumeo.deploy.plugins.module_utils.units import Units
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_boot import Boot
    from ansible.module_utils.lumeo_deploy_commands import Commands, Failure, ServicesFailed, error_text
    from ansible.module_utils.lumeo_deploy_health import Health
    from ansible.module_utils.lumeo_deploy_package import Package
    from ansible.module_utils.lumeo_deploy_records import Records
    from ansible.module_utils.lumeo_deploy_revert import Revert
    from ansible.module_utils.lumeo_deploy_safe_folder import Refused
    from ansible.module_utils.lumeo_deploy_settings import Settings
    from ansible.module_utils.lumeo_deploy_units import Units

STEPS = ("install", "init", "start")


class Host(Commands, Records, Package, Settings, Units, Health, Boot, Revert):
    """One host's run: its parts, one topic a file in module_utils, share
    what the run found and what it changed, kept here."""

    def __init__(self, module):
        self.module = module
        self.p = module.params
        self.check = module.check_mode
        self.done = []  # what changed, in order, for the message
        self.notes = []  # what did not change but is worth a word
        self.steps = {}
        self.changed = False
        self.installed = None  # the installed version, None when none is
        self.version_before = None
        self.facts = {}
        self.units = {}
        self.diff_before = []
        self.diff_after = []
        self.package_fd = None
        # The kept copy's path, which messages show where dpkg was given
        # the descriptor's /proc path.
        self.package_path = None
        # The version of a copy kept by this run, read before it was put
        # in place.
        self.kept_version = None
        # The units this run started or restarted, and what did: the
        # health check watches them.
        self.touched = []
        self.touched_by = []

    def start(self):
        """Starts what is stopped, then enables at boot what is not yet
        (after the tool's start, whose enable of pelm would otherwise
        outdate the record of it at once)."""
        self.start_units()
        self.enable_at_boot(self.units_to_enable())

    def change(self, what):
        self.changed = True
        self.done.append(what)

    def result(self):
        res = dict(changed=self.changed, done=self.done, notes=self.notes, steps=self.steps,
                   version_before=self.version_before or "", version_after=self.installed or "",
                   installed=self.installed or "", **self.facts)
        if self.module._diff and (self.diff_before or self.diff_after):
            res["diff"] = dict(before_header="%s before" % (self.p["_host"] or "host"),
                               after_header="%s after" % (self.p["_host"] or "host"),
                               before="".join(line + "\n" for line in self.diff_before),
                               after="".join(line + "\n" for line in self.diff_after))
        return res


def converge(module):
    """Does the parts asked for; returns the result for exit_json, or raises
    Failure with the partial result in its second argument."""
    host = Host(module)
    steps = (module.params["_steps"] or ",".join(STEPS)).split(",")
    try:
        try:
            host.check_health_limits()
            host.judge_state_dir()
            # Before anything is read: what is read decides what changes.
            host.lock_run()
            host.read_state()
            host.resume_revert()
            if "install" in steps:
                host.install()
                if host.facts.get("needs_package"):
                    res = host.result()
                    res["msg"] = "the host needs the package"
                    return res
            if "init" in steps or "start" in steps:
                host.read_units()
            if "init" in steps:
                host.init()
            try:
                if "start" in steps and module.params["start"]:
                    host.start()
                host.watch_health()
            except ServicesFailed as failure:
                raise Failure(host.services_failed(str(failure)))
            host.confirmed("start" in steps and module.params["start"])
        finally:
            if host.package_fd is not None:
                os.close(host.package_fd)
            host.unlock_run()
    except (IOError, OSError) as e:
        raise Failure(error_text(e), host.result())
    except (Failure, Refused) as failure:
        raise Failure(str(failure), host.result())
    res = host.result()
    res["msg"] = "; ".join((host.done or ["nothing changed"]) + host.notes)
    return res


ARGUMENT_SPEC = dict(
    package=dict(type="str", default=""),
    package_sha256=dict(type="str", default=""),
    # The action plugin's alone: taken, and left unused.
    send_package=dict(type="bool", default=False),
    package_dir=dict(type="path", default="/var/cache/lumeo-deploy"),
    state_dir=dict(type="path", default="/var/lib/lumeo-deploy-role"),
    lock_timeout=dict(type="int", default=60),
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
    health_deadline=dict(type="int", default=30),
    enable_at_boot=dict(type="bool", default=False),
    allow_downgrade=dict(type="bool", default=False),
    revert=dict(type="bool", default=True),
    initialised_services=dict(type="list", elements="str", default=["corda", "velkin", "vistal", "stower"]),
    units=dict(type="list", elements="str", default=["corda", "velkin", "vistal", "pelm"]),
    all_units=dict(type="list", elements="str", default=["corda", "velkin", "vistal", "pelm", "stower"]),
    pelm_off_reply=dict(type="str", default="pelm已设置为不启动,跳过"),
    # Set by the action plugin, which refuses them in a task: the parts the
    # run's tags select, the host's inventory name for messages, and the
    # package's bytes and version as the controller read them.
    # Plain text with no default, as validate-modules takes an option it
    # does not find documented; the parts are comma-separated, and unset,
    # every part is done.
    _steps=dict(type="str"),
    _host=dict(type="str"),
    _package_data=dict(type="str", no_log=True),
    _package_version=dict(type="str"),
)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    try:
        res = converge(module)
    except Failure as failure:
        partial = failure.args[1] if len(failure.args) > 1 else {}
        module.fail_json(msg=str(failure.args[0]), **partial)
    module.exit_json(**res)


if __name__ == "__main__":
    main()
