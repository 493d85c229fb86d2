# The module turbomode_set's action, on the controller: checks the task's
# options against the module's (module_utils/turbomode.py), then sets the
# mode with the values it checked, on Linux through the module
# plugins/modules/turbomode_set.py, on Windows through ansible.windows
# modules. The role's one task passes the role's variables to it. One task,
# so that a fleet pays one round of workers per host, whatever the platform.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import re
import shlex
import struct

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.errors import UnsupportedError
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.parsing.dataloader import DataLoader
from ansible.plugins.action import ActionBase
from ansible.release import __version__ as ansible_version
# What both platforms share: the key, the value, the answers, the modes'
# numbers and the failure messages.
from ansible_collections.turbomode.fleet.plugins.module_utils import turbomode as shared

try:
    from ansible.utils.unsafe_proxy import wrap_var
except ImportError:
    # An ansible-core without it takes no string for a template unless it
    # came from a trusted file: there is nothing to mark.
    def wrap_var(value):
        return value

COLLECTION = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPTIONS_FILE = os.path.join(COLLECTION, "roles", "turbomode", "meta", "argument_specs.yml")
ROLE_TASKS = os.path.join(COLLECTION, "roles", "turbomode", "tasks", "main.yml")
ROLE = "turbomode.fleet.turbomode"
# The oldest Python the module itself runs on; ansible-core's module code may need a later one.
MODULE_PYTHON = (3, 6)

LINUX_PROGRAM = "/usr/sbin/turbomode"
# Where the MSI installs the exe, as the host expands it: C:\Program Files on
# 64-bit Windows (the x64 MSI) and on 32-bit Windows (the x86 MSI).
WINDOWS_PROGRAM = "%ProgramFiles%\\turbomode\\turbomode.exe"
WINDOWS_KEY = "HKLM:\\" + "\\".join(name.decode() for name in shared.KEY_NAMES)
VALUE_NAME = shared.VALUE_ENTRY[1:].decode()
# The REG_DWORD of each mode: the last four bytes of its value file.
WINDOWS_VALUES = {struct.unpack("<I", data[-4:])[0]: mode.upper() for mode, data in shared.VALUE_BYTES.items()}
ANSWERS = {mode: answer.decode().strip() for mode, answer in shared.ANSWERS.items()}
WAIT_TIMEOUT = 258
NOT_STARTED = 257  # the script's own: turbomode.exe could not be started

# Runs turbomode.exe with its answer on standard input and stops it when the
# limit passes, saying so with exit status 258 (WAIT_TIMEOUT); 257 where it
# cannot be started at all. Its inputs come as environment variables, never
# spliced into the text.
WINDOWS_RUN = r"""
$start = New-Object System.Diagnostics.ProcessStartInfo
$start.FileName = $env:TURBOMODE_PROGRAM
$start.UseShellExecute = $false
$start.RedirectStandardInput = $true
$start.RedirectStandardOutput = $true
try {
  $process = [System.Diagnostics.Process]::Start($start)
} catch {
  [Console]::Error.WriteLine($_.Exception.Message)
  exit 257
}
$output = $process.StandardOutput.ReadToEndAsync()
$process.StandardInput.Write($env:TURBOMODE_ANSWER)
$process.StandardInput.Close()
$limit = [int]$env:TURBOMODE_TIMEOUT
if (-not $process.WaitForExit($(if ($limit -gt 0) { $limit * 1000 } else { -1 }))) {
  $process.Kill()
  $process.WaitForExit()
  exit 258
}
$process.WaitForExit()
[Console]::Out.Write($output.Result)
exit $process.ExitCode
"""


def load_options():
    """The options of the role's entry point main, as ansible-doc and ansible-core's check of a role read them."""
    return DataLoader().load_from_file(OPTIONS_FILE)["argument_specs"]["main"]["options"]


def role_variables():
    """The role's variable behind each of the module's options, as the role's task passes them."""
    task = DataLoader().load_from_file(ROLE_TASKS)[0]
    return {option: re.match(r"\{\{\s*(\w+)", str(value)).group(1) for option, value in task["turbomode.fleet.turbomode_set"].items()}


def python_floor():
    """The oldest target Python that both the module and this ansible-core's module code run on: ansible-core
    states its own in module_utils.basic from 2.17 on (before, as a flag)."""
    from ansible.module_utils import basic
    own = getattr(basic, "_PY_MIN", None)
    return max(MODULE_PYTHON, tuple(own)) if isinstance(own, tuple) else MODULE_PYTHON


def windows_mode(key):
    """What a win_reg_stat result of the driver's key holds: FAST, TURBO, absent, or another type or value.
    The registry matches names without regard to case; so does this."""
    found = [v for name, v in (key.get("properties") or {}).items() if name.lower() == VALUE_NAME.lower()]
    if not found:
        return "absent"
    value = found[0]
    if value.get("type") != "REG_DWORD" or not isinstance(value.get("value"), int):
        return "another type or value"
    return WINDOWS_VALUES.get(value["value"], "another type or value")


def broken(result):
    """A module's result that is not the module's answer: the host unreachable, or output that could not be
    parsed (ansible-core then still gives an rc, which is not turbomode's)."""
    return result.get("unreachable") or result.get("_ansible_parsed") is False


class ActionModule(ActionBase):
    def run(self, tmp=None, task_vars=None):
        self._supports_check_mode = True
        result = super(ActionModule, self).run(tmp, task_vars)
        task_vars = task_vars or {}
        params, errors = self.check_options()
        if errors:
            result.update(failed=True, argument_errors=errors, msg="Validation of arguments failed:\n" + "\n".join(errors))
            return result
        texts = shared.TEXTS
        # Told from the connection: by the role as its task's become is
        # (vars/main.yml), else from the connection's shell.
        if "__turbomode_windows" in task_vars:
            windows = boolean(self._templar.template(task_vars["__turbomode_windows"]), strict=False)
        else:
            windows = getattr(self._connection._shell, "SHELL_FAMILY", "") in ("powershell", "cmd")
        try:
            if windows:
                result.update(self.run_windows(params, texts, task_vars))
            else:
                result.update(self._execute_module(
                    module_name="turbomode.fleet.turbomode_set", task_vars=task_vars,
                    module_args=dict(params, program=params["program"] or LINUX_PROGRAM)))
                if broken(result) and not result.get("unreachable"):
                    result.update(self.python_refused(task_vars))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    def check_options(self):
        """(the task's options checked against the module's and converted, as ansible-core's own check of a
        module converts them: a string environment becomes the mapping that is used; the errors). In the role's
        task each option is named by the role's variable behind it."""
        names = {option: option for option in shared.ARGUMENT_SPEC}
        role = getattr(self._task, "_role", None)
        if role is not None and role.get_name() == ROLE:
            names = role_variables()
        spec = {names[option]: entry for option, entry in shared.ARGUMENT_SPEC.items()}
        checked = ArgumentSpecValidator(spec).validate({names.get(k, k): v for k, v in self._task.args.items()})
        if checked.error_messages:
            # Worded as AnsibleModule words them.
            return None, ["Unsupported parameters for (turbomode.fleet.turbomode_set) module: " + error.msg
                          if isinstance(error, UnsupportedError) else error.msg for error in checked.errors]
        params = {option: checked.validated_parameters[name] for option, name in names.items()}
        refused = shared.timeout_refused(params["timeout"], names["timeout"])
        return params, [refused] if refused else []

    def python_refused(self, task_vars):
        """Where the module's output could not be read: if the host's Python is older than the floor, a failure
        that names it, in place of the traceback's. One more command, on such a failure only."""
        interpreter = self._templar.template(task_vars.get("ansible_python_interpreter")) \
            or getattr(self, "_discovered_interpreter", None) or "/usr/bin/python3"
        probe = self._low_level_execute_command(
            "%s -c %s" % (shlex.quote(interpreter), shlex.quote("import sys; print('%d.%d' % sys.version_info[:2])")))
        found = re.match(r"^(\d+)\.(\d+)$", (probe.get("stdout") or "").strip())
        floor = python_floor()
        if probe.get("rc") != 0 or not found or tuple(int(n) for n in found.groups()) >= floor:
            return {}
        return dict(msg=shared.TEXTS["python_floor"] % (floor + (ansible_version, interpreter, found.group(0))))

    def windows_module(self, name, args, task_vars):
        return self._execute_module(module_name="ansible.windows." + name, module_args=args, task_vars=task_vars)

    def run_windows(self, params, texts, task_vars):
        """Windows: the value read with win_reg_stat, the program looked for with win_stat (which expands
        %ProgramFiles%), turbomode.exe run by win_shell, and the value read again after a run."""
        key = self.windows_module("win_reg_stat", dict(path=WINDOWS_KEY), task_vars)
        if key.get("failed") or broken(key):
            return key
        before = windows_mode(key)
        after = params["mode"].upper()
        # store: where the value is, under the key the Linux module reports its registry root by.
        result = dict(changed=False, before=before, after=after, store=WINDOWS_KEY)
        check = self._task.check_mode
        if before == after and not params["force"]:
            return dict(result, msg=("would stay: " if check else "stays: ") + before)

        program = params["program"] or WINDOWS_PROGRAM
        exe = self.windows_module("win_stat", dict(path=program, get_checksum=False), task_vars)
        if exe.get("failed") or broken(exe):
            return exe
        if not exe["stat"]["exists"]:
            return dict(result, failed=True, msg=texts["not_found"] % program)
        if exe["stat"].get("isdir"):
            return dict(result, failed=True, msg=texts["not_executable"] % program)
        diff = dict(before=before + "\n", after=after + "\n")
        if check:
            if not key["exists"]:
                return dict(result, failed=True, msg=shared.failure(1, texts["key_missing"]))
            return dict(result, changed=True, diff=diff, msg="would change: %s -> %s" % (before, after))

        # The inputs travel as environment variables, beside the operator's
        # own; marked unsafe, so that no value is taken for a template.
        environment = dict(params["env"], TURBOMODE_PROGRAM=exe["stat"]["path"],
                           TURBOMODE_ANSWER=ANSWERS[params["mode"]], TURBOMODE_TIMEOUT=str(params["timeout"]))
        own = self._task.environment
        inherited = own if isinstance(own, list) else [own] if own else []
        self._task.environment = inherited + [wrap_var({str(k): str(v) for k, v in environment.items()})]
        try:
            run = self.windows_module("win_shell", dict(_raw_params=WINDOWS_RUN), task_vars)
        finally:
            self._task.environment = own
        if broken(run) or "rc" not in run:
            return run
        status, out = run["rc"], run.get("stdout") or ""
        said = (out.strip().splitlines() or [""])[-1].strip()
        result.update(rc=status, stdout=out, stderr=run.get("stderr") or "")
        if status == NOT_STARTED:
            return dict(result, failed=True, msg=texts["not_executable"] % program + ": " + result["stderr"].strip())
        if status == WAIT_TIMEOUT:
            return dict(result, failed=True, msg=texts["timed_out"] % params["timeout"])
        if status != 0:
            return dict(result, failed=True, msg=shared.failure(status, None, said))
        # Reported changed only where the value now holds the mode.
        key = self.windows_module("win_reg_stat", dict(path=WINDOWS_KEY), task_vars)
        if key.get("failed") or broken(key):
            return key
        found = windows_mode(key)
        if found != after:
            return dict(result, failed=True, msg=texts["not_held"] % (found, WINDOWS_KEY + "\\" + VALUE_NAME))
        return dict(result, changed=True, diff=diff, msg="changed: %s -> %s" % (before, after))
