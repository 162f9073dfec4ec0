# -*- coding: utf-8 -*-
"""The controller's side of the module of the same name
(library/lumeo_deploy_host.py).

Checks the role's variables against its argument spec, and what that
check cannot (YAML reads an unquoted value as a number, and that check's
"str" turns it back into text without a word), reads the run's tags into
the parts to do, works out the package's SHA-256 and runs the module once. Where the host has no
byte-identical copy of the package (one shell command asks), the package
is first copied into a temporary directory on the host, from which the
module keeps it.
"""

from __future__ import annotations

import hashlib
import os
import re
import shlex

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.parsing.yaml.objects import AnsibleVaultEncryptedUnicode
from ansible.plugins.action import ActionBase

PARTS = ("install", "init", "start")

VARIABLES_MESSAGE = (
    "lumeo_deploy_start_services must be a list of service names, "
    "lumeo_deploy_umask a quoted octal umask such as \"0027\" and "
    "lumeo_deploy_corda_ident quoted text (\"0042\", not 0042, which YAML "
    "reads as the number 34)")


class ActionModule(ActionBase):

    TRANSFERS_FILES = True
    _VALID_ARGS = frozenset((
        "package", "package_dir", "binary", "root", "corda_ident", "umask", "reinit",
        "restart_after_init", "start", "start_services", "start_timeout", "health_delay",
        "initialised_services", "units", "all_units", "pelm_off_reply"))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super().run(tmp, task_vars)
        del tmp

        refusal = self._validate_arguments(task_vars) or self._check_variables(task_vars)
        if refusal:
            result.update(failed=True, changed=False, msg=refusal)
            return result
        args = dict(self._task.args)
        args["host"] = task_vars.get("inventory_hostname", "")
        args["steps"] = self._parts(task_vars)
        package = args.pop("package", "") or ""
        source = None
        if "install" in args["steps"] and package:
            if "://" in package:
                args["package_url"] = package
            else:
                source = self._find_needle("files", package)
                args["package_name"] = os.path.basename(package)
                args["package_sha256"] = _sha256(source)

        remote_tmp = None
        if source is not None and not self._task.check_mode and not self._kept_on_host(args):
            remote_tmp = self._make_tmp_path()
            remote = self._connection._shell.join_path(remote_tmp, "package.deb")
            self._transfer_file(source, remote)
            self._fixup_perms2((remote_tmp, remote))
            args["package_src"] = remote
        result.update(self._execute_module("lumeo_deploy_host", module_args=args, task_vars=task_vars))
        if result.pop("package_src_removed", False) and remote_tmp is not None:
            # The module has taken the copy and removed the directory:
            # nothing left for the cleanup to remove.
            self._connection._shell.tmpdir = None
        return result

    def _kept_on_host(self, args):
        """Whether the host keeps a byte-identical copy of the package:
        asked with one shell command, which costs the host far less than a
        module run, so that a host that has it gets one module run and a
        host that needs it gets the copy before its only module run."""
        path = self._connection._shell.join_path(args.get("package_dir") or "/var/cache/lumeo-deploy",
                                                 args["package_name"])
        command = "sha256sum -- %s 2>/dev/null || true" % shlex.quote(path)
        out = self._low_level_execute_command(command, sudoable=True)
        if out.get("rc") != 0:
            raise AnsibleActionFail("cannot read the package kept on the host: %s"
                                    % (out.get("stderr") or out.get("stdout") or "").strip())
        words = (out.get("stdout") or "").split()
        return bool(words) and words[0] == args["package_sha256"]

    def _validate_arguments(self, task_vars):
        """The role's variables against its argument spec for "main"
        (meta/main.yml), as Ansible's own check would. The playbooks reach
        the role through an entry point of its own ("converge"), which has
        no spec, so that Ansible does not put a task of its own before this
        one for every host: over SSH that task costs the controller a tenth
        of what a host's whole run costs."""
        role = getattr(self._task, "_role", None)
        specs = getattr(getattr(role, "_metadata", None), "argument_specs", None) or {}
        options = (specs.get("main") or {}).get("options") or {}
        provided = self._templar.template({n: task_vars[n] for n in options if n in task_vars})
        validation = ArgumentSpecValidator(options).validate(provided)
        if validation.error_messages:
            return "Validation of arguments failed:\n%s" % "\n".join(validation.error_messages)
        return None

    def _check_variables(self, task_vars):
        """Three mistakes pass the argument check: a single service name,
        which would be taken as a list of one; an unquoted umask (0027
        becomes 23, which would be read as octal 023: settings files
        readable by everyone); and an unquoted corda identifier (0042
        becomes 34, 00123 becomes 83: a different identifier)."""
        services = self._value(task_vars, "lumeo_deploy_start_services", [])
        umask = self._value(task_vars, "lumeo_deploy_umask", "0027")
        ident = self._value(task_vars, "lumeo_deploy_corda_ident", None)
        if (not isinstance(services, (list, tuple))
                or not isinstance(umask, str) or not re.match(r"^0?[0-7]{3}$", umask)
                or not (ident is None or isinstance(ident, (str, AnsibleVaultEncryptedUnicode)))):
            return VARIABLES_MESSAGE
        return None

    def _value(self, task_vars, name, default):
        """The variable as YAML gave it: a template is worked out, a number
        stays a number."""
        if name not in task_vars:
            return default
        value = task_vars[name]
        if isinstance(value, str) and self._templar.is_template(value):
            value = self._templar.template(value)
        return value

    @staticmethod
    def _parts(task_vars):
        """The parts the run's tags select: the task carries all three
        tags, and --tags naming one of them picks its part. (--skip-tags
        naming any of them skips the whole task, as Ansible does with a
        task that has a skipped tag: lumeo_deploy_start=false leaves out
        the start.)"""
        run = set(task_vars.get("ansible_run_tags") or ["all"])
        if "all" in run or "tagged" in run:
            return list(PARTS)
        return [part for part in PARTS if "lumeo_deploy_" + part in run]


def _sha256(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError as e:
        raise AnsibleActionFail("cannot read the package %s: %s" % (path, e.strerror))
    return digest.hexdigest()
