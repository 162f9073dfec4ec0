# -*- coding: utf-8 -*-
# The settings files part of lumeo_deploy_host: whether lumeo-deploy init
# runs (the settings files missing, an earlier init cut off, or a
# re-initialisation asked for), running it with a record on disk that it is
# under way, and the restart of the services that read the old token seeds.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import re

try:
    from ansible_collections.lumeo.deploy.plugins.module_utils.commands import Failure
    from ansible_collections.lumeo.deploy.plugins.module_utils.records import INIT_RECORD
except ImportError:
    # Run from a copy of contrib/ansible that is not installed as a
    # collection: the role's module_utils/ carries the same files, under
    # names of their own in Ansible's one shared namespace.
    from ansible.module_utils.lumeo_deploy_commands import Failure
    from ansible.module_utils.lumeo_deploy_records import INIT_RECORD


class Settings:
    """The part of the module's Host that runs init. Expects
    Commands, Records and Units beside it, and self.check, self.steps,
    self.facts, self.notes, self.diff_before, self.diff_after and
    self.change(what)."""

    def settings_file(self, service):
        return os.path.join(self.p["root"], service, "cfg", "settings.yaml")

    def settings_files(self):
        return [self.settings_file(s) for s in self.p["initialised_services"]]

    def init(self):
        files = self.settings_files()
        missing = [f for f in files if not os.path.isfile(f)]
        under_way = self.read_record(INIT_RECORD) is not None
        if under_way:
            why = "an earlier init did not finish"
        elif self.p["reinit"]:
            why = "re-initialisation requested"
        elif len(missing) == len(files):
            why = "missing " + ", ".join(missing)
        elif missing:
            # Some files and not others, with no init under way: a file
            # deleted since, perhaps by its service's own account. That is
            # no reason to make every service's token seeds anew.
            raise Failure("settings files missing: %s, while the others exist and no init is under way: "
                          "not re-initialised on that account: run with lumeo_deploy_reinit=true to "
                          "rewrite all five" % ", ".join(missing))
        else:
            self.notes.append("init not needed")
            self.steps["init"] = "not needed"
            return
        self.check_ident()
        restart = [u for u in self.p["units"] if self.active(u)] if self.p["restart_after_init"] else []
        self.diff_before.extend("%s: %s" % (f, "missing" if f in missing else "present") for f in files)
        self.diff_after.extend("%s: written by init" % f for f in files)
        self.keep_for_revert()
        if self.check:
            self.change("would run lumeo-deploy init: %s%s" % (
                why, ("; then restart " + (", ".join(restart) or "nothing, none running"))
                if self.p["restart_after_init"] else ""))
            self.steps["init"] = "would run"
            return
        # The record that an init is under way, on disk before init starts:
        # a host cut off in the middle of init is initialised again.
        if not under_way:
            self.write_record(INIT_RECORD, b"lumeo-deploy init started\n")
        # Standard input answers both prompts: the confirmation, then the
        # identifier. Its output is never shown: only its error lines.
        rc, out, err = self.run([self.p["binary"], "init"], data="Y\n" + self.p["corda_ident"], umask=self.umask())
        if rc != 0:
            lines = [line for line in err.splitlines() if line.startswith("lumeo-deploy: error: ")]
            lines = lines or [line for line in err.splitlines() if line.strip()] or ["no error line"]
            raise Failure("lumeo-deploy init failed (exit status %d): %s; it runs again on the next run"
                          % (rc, " ".join(lines)))
        self.remove_record(INIT_RECORD)
        self.change("ran lumeo-deploy init (%s)" % why)
        self.steps["init"] = "ran"
        self.facts["init"] = True
        # Running services keep the token seeds they read at start-up; a
        # restart makes them read the new ones. try-restart leaves alone a
        # unit that stopped meanwhile.
        if restart:
            self.run(["systemctl", "try-restart", "--"] + [u + ".service" for u in restart],
                     what="systemctl try-restart")
            self.change("restarted " + ", ".join(restart))
            self.touched.extend(restart)
            self.touched_by.append("systemctl try-restart")

    def check_ident(self):
        ident = self.p["corda_ident"]
        if ident is None or not re.match(r"^\S+$", ident):
            raise Failure("lumeo_deploy_corda_ident must be set for %s (one word, no blanks)"
                          % (self.p["_host"] or "this host"))
