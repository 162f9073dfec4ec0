# -*- coding: utf-8 -*-
# The controller's side of the module of the same name
# (plugins/modules/lumeo_deploy_host.py, whose DOCUMENTATION documents the
# options a task gives this plugin).
#
# In the lumeo_deploy role, checks the role's variables against its
# argument spec (meta/main.yml); everywhere, what that check cannot (YAML
# reads an unquoted value as a number, and that check's "str" turns it
# back into text without a word). Reads the run's tags into the parts to
# do; works out the package's SHA-256 and runs the module once. The
# package's bytes go with the run, in its arguments, only where the host
# lacks them: where the module answers so, it runs a second time with
# them; where an earlier host of the rollout lacked them (send_package),
# the first run takes them.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import bz2
import gzip
import hashlib
import io
import lzma
import os
import re
import stat
import tarfile
import zlib

from ansible.errors import AnsibleActionFail, AnsibleError
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.parsing.yaml.objects import AnsibleVaultEncryptedUnicode
from ansible.plugins.action import ActionBase

PARTS = ("install", "init", "start")

# The role whose variables the task's options come from, and whose
# argument spec they are checked against.
ROLE = "lumeo_deploy"
# What the role's variables are named: the option's name with this before
# it. Messages name an option as the operator wrote it, the variable in the
# role and the option in a task of its own.
ROLE_PREFIX = "lumeo_deploy_"

MISQUOTED_MESSAGE = (
    "{0}start_services must be a list of service names, "
    "{0}umask a quoted octal umask such as \"0027\" and "
    "{0}corda_ident quoted text (\"0042\", not 0042, which YAML "
    "reads as the number 34)")
VARIABLES_MESSAGE = MISQUOTED_MESSAGE.format(ROLE_PREFIX)

SHA256_FORM = "sha256:<64 hexadecimal digits>, or the 64 digits alone"

# Where the role keeps the spec the variables are checked against: its
# meta/main.yml, where Ansible reads it too.
SPEC_FILES = ("meta/main.yml", "meta/main.yaml")


class ActionModule(ActionBase):

    # True would have Ansible make a temporary directory on the host before
    # every run of the task, and remove it after: three SSH commands where
    # a host with nothing to change needs only the module's run. The
    # package needs none either: it travels in the module's arguments.
    TRANSFERS_FILES = False
    # The module's options whose names begin with an underscore are this
    # plugin's to set: a task giving one is refused.
    _VALID_ARGS = frozenset((
        "package", "package_sha256", "package_dir", "state_dir", "lock_timeout", "binary", "root",
        "corda_ident", "umask", "reinit", "restart_after_init", "start", "start_services",
        "start_timeout", "health_delay", "health_deadline", "initialised_services", "units", "all_units",
        "pelm_off_reply", "send_package", "enable_at_boot", "allow_downgrade", "revert"))

    def run(self, tmp=None, task_vars=None):
        task_vars = task_vars or {}
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp

        in_role = task_vars.get("role_name") == ROLE and bool(task_vars.get("role_path"))
        # An option as the operator wrote it: the role's variable, or the
        # task's own option.
        prefix = ROLE_PREFIX if in_role else ""
        if in_role:
            refusal = self._validate_arguments(task_vars) or self._check_variables(task_vars)
        else:
            refusal = self._check_arguments(self._task.args)
        if refusal:
            result.update(failed=True, changed=False, msg=refusal)
            return result
        args = dict(self._task.args)
        args["_host"] = task_vars.get("inventory_hostname", "")
        steps = parts(task_vars.get("ansible_run_tags"), task_vars.get("ansible_skip_tags"))
        if not steps:
            result.update(skipped=True, changed=False,
                          msg="every part of the task is left out by --tags or --skip-tags")
            return result
        args["_steps"] = ",".join(steps)
        send_first = boolean(args.pop("send_package", False), strict=False)
        package = args.get("package", "") or ""
        sha256 = sha256_checksum(args.pop("package_sha256", "") or "", prefix + "package_sha256")
        source = None
        data = None
        if "install" in steps and package:
            if "://" in package:
                if not sha256:
                    raise AnsibleActionFail("%spackage is a URL, %s: %spackage_sha256 must give its SHA-256"
                                            % (prefix, package, prefix))
                args["package_sha256"] = sha256
            else:
                try:
                    source = self._find_needle("files", package)
                except AnsibleError as e:
                    raise AnsibleActionFail("cannot find the package %s: %s" % (package, e))
                # Read once: the bytes sent are those the checksum was
                # worked out from.
                data = _read_package(source)
                args["package_sha256"] = hashlib.sha256(data).hexdigest()
                if sha256 and sha256 != args["package_sha256"]:
                    raise AnsibleActionFail("the package %s has SHA-256 %s, not %s (%spackage_sha256)"
                                            % (source, args["package_sha256"], sha256, prefix))
                if self._task.check_mode and self._task.diff:
                    # The host may have no copy to read the version from.
                    args["_package_version"] = deb_version(source) or ""

        # A check run changes nothing, and so needs no bytes.
        sendable = source is not None and not self._task.check_mode
        if sendable and send_first:
            args["_package_data"] = base64.b64encode(data).decode("ascii")
        module_result = self._execute_module(self._task.action, module_args=args, task_vars=task_vars)
        if module_result.pop("needs_package", False) and sendable and not module_result.get("failed"):
            first = module_result
            args["_package_data"] = base64.b64encode(data).decode("ascii")
            module_result = self._execute_module(self._task.action, module_args=args, task_vars=task_vars)
            module_result.pop("needs_package", None)
            # What the first run did before it asked for the package (a
            # revert an earlier run left, finished) is the host's news too.
            before = first.get("done") or []
            if before:
                module_result["done"] = before + (module_result.get("done") or [])
                module_result["changed"] = True
                if not module_result.get("failed"):
                    module_result["msg"] = "; ".join(before + [module_result.get("msg") or ""])
        result.update(module_result)
        return result

    def _validate_arguments(self, task_vars):
        """In the role, the role's variables against its argument spec for
        "main", as Ansible's own check would. The playbooks reach the role through an
        entry point of its own ("converge"), which has no spec, so that
        Ansible does not put a task of its own before this one for every
        host: over SSH that task costs the controller a tenth of what a
        host's whole run costs."""
        options = self._spec_options(task_vars.get("role_path"))
        provided = self._templar.template({n: task_vars[n] for n in options if n in task_vars})
        validation = ArgumentSpecValidator(options).validate(provided)
        if validation.error_messages:
            return "Validation of arguments failed:\n%s" % "\n".join(validation.error_messages)
        return None

    def _spec_options(self, role_path):
        for name in SPEC_FILES:
            path = os.path.join(role_path, name)
            if os.path.exists(path):
                data = self._loader.load_from_file(path) or {}
                specs = data.get("argument_specs")
                if specs:
                    return dict((specs.get("main") or {}).get("options") or {})
        raise AnsibleActionFail("the role at %s has no argument spec for its entry point main" % role_path)

    def _check_variables(self, task_vars):
        """Three mistakes pass the argument check: a single service name,
        which would be taken as a list of one; an unquoted umask (0027
        becomes 23, which would be read as octal 023: settings files
        readable by everyone); and an unquoted corda identifier (0042
        becomes 34, 00123 becomes 83: a different identifier)."""
        if misquoted(self._value(task_vars, "lumeo_deploy_start_services", []),
                     self._value(task_vars, "lumeo_deploy_umask", "0027"),
                     self._value(task_vars, "lumeo_deploy_corda_ident", None)):
            return VARIABLES_MESSAGE
        return None

    @staticmethod
    def _check_arguments(args):
        """The same three mistakes, in a task of its own: its options as
        Ansible templated them, a number still a number."""
        if misquoted(args.get("start_services", []), args.get("umask", "0027"), args.get("corda_ident")):
            return MISQUOTED_MESSAGE.format("")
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


def misquoted(services, umask, ident):
    """A single service name where a list belongs, a umask or an identifier
    that YAML read as a number."""
    return (not isinstance(services, (list, tuple))
            or not isinstance(umask, str) or not re.match(r"^0?[0-7]{3}$", umask)
            or not (ident is None or isinstance(ident, (str, AnsibleVaultEncryptedUnicode))))


def sha256_checksum(text, option):
    """The SHA-256 in TEXT as lowercase hexadecimal digits, empty where
    TEXT is. Taken as get_url takes its checksum, "sha256:<digits>", or the
    digits alone; OPTION names it in a refusal."""
    text = text.strip()
    if not text:
        return ""
    algorithm, colon, digits = text.partition(":")
    if not colon:
        digits = text
    elif algorithm.lower() != "sha256":
        raise AnsibleActionFail("%s is a checksum of another algorithm (%s): only SHA-256 is taken, as %s"
                                % (option, algorithm or "none named", SHA256_FORM))
    if not re.match(r"^[0-9a-fA-F]{64}$", digits):
        raise AnsibleActionFail("%s is not a SHA-256 (%s): give %s" % (option, text, SHA256_FORM))
    return digits.lower()


def parts(run_tags, skip_tags):
    """The parts the run's tags select. The task is tagged "always" as well
    as with each part's tag, so that Ansible runs it whatever the tags, and
    the parts are chosen here: --tags naming a part picks it, --skip-tags
    naming one leaves out that one alone."""
    run = set(run_tags or ["all"])
    skip = set(skip_tags or [])
    if skip & set(("all", "always", "tagged", "lumeo_deploy")):
        return []
    selected = "all" in run or "tagged" in run or "lumeo_deploy" in run
    return [p for p in PARTS
            if (selected or "lumeo_deploy_" + p in run) and "lumeo_deploy_" + p not in skip]


def deb_version(path):
    """The Version field of the Debian package at PATH, read from its
    control archive with the standard library alone; None where that cannot
    be done (a control archive compressed with zstd, a file that is no
    Debian package)."""
    try:
        with open(path, "rb") as f:
            if f.read(8) != b"!<arch>\n":
                return None
            while True:
                header = f.read(60)
                if len(header) < 60:
                    return None
                name = header[:16].decode("ascii", "replace").strip().rstrip("/")
                size = int(header[48:58].decode("ascii").strip())
                if name.startswith("control.tar"):
                    data = f.read(size)
                    if len(data) < size:
                        return None
                    break
                f.seek(size + size % 2, os.SEEK_CUR)
        decompress = {"control.tar": lambda d: d, "control.tar.gz": gzip.decompress,
                      "control.tar.xz": lzma.decompress, "control.tar.bz2": bz2.decompress}.get(name)
        if decompress is None:
            return None
        with tarfile.open(fileobj=io.BytesIO(decompress(data))) as tar:
            for member in tar.getmembers():
                if member.name in ("control", "./control") and member.isfile():
                    control = tar.extractfile(member).read().decode("utf-8", "replace")
                    break
            else:
                return None
    except (IOError, OSError, ValueError, EOFError, tarfile.TarError, lzma.LZMAError, zlib.error):
        return None
    for line in control.splitlines():
        if line.startswith("Version:"):
            return line.split(":", 1)[1].strip() or None
    return None


# What a package path may name instead of a regular file, as messages name
# it.
NOT_FILES = ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
             (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"))


def _read_package(path):
    """The package's bytes, read once: the checksum and the bytes sent come
    from this one read. Only a regular file is read: a device such as
    /dev/zero or a FIFO would keep the task reading (or waiting) for ever,
    so what the path names is asked first, of the descriptor opened without
    waiting for a FIFO's writer, and exactly its size is read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except (IOError, OSError) as e:
        raise AnsibleActionFail("cannot read the package %s: %s" % (path, e.strerror))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = next((k for test, k in NOT_FILES if test(st.st_mode)), "of an unknown kind")
            raise AnsibleActionFail("the package %s is not a regular file (%s): refused" % (path, kind))
        chunks = []
        left = st.st_size
        while left > 0:
            block = os.read(fd, min(left, 1 << 20))
            if not block:
                break
            chunks.append(block)
            left -= len(block)
        # Shorter than its size, or longer: it is being written.
        if left or os.read(fd, 1):
            raise AnsibleActionFail("the package %s changed size while it was read (%d bytes when opened): "
                                    "refused; run again once it is written whole" % (path, st.st_size))
        return b"".join(chunks)
    except (IOError, OSError) as e:
        raise AnsibleActionFail("cannot read the package %s: %s" % (path, e.strerror))
    finally:
        os.close(fd)
