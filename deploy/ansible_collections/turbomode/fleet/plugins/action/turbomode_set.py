# The role's one task, on the controller: checks the role's variables
# against meta/argument_specs.yml, then sets the mode with the values it
# checked, on Linux through the module plugins/modules/turbomode_set.py, on
# Windows through ansible.windows modules. One task, so that a fleet pays one round
# of workers per host, whatever the platform.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import struct

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.parsing.dataloader import DataLoader
from ansible.plugins.action import ActionBase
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
    """The options of the role's entry point main, as ansible-doc and the role's own check read them."""
    return DataLoader().load_from_file(OPTIONS_FILE)["argument_specs"]["main"]["options"]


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
        options = load_options()
        # The role's variables as the host sees them, checked as ansible-core's
        # own check of a role's variables does (and converted by it: a string
        # environment becomes the mapping that is used).
        given = self._templar.template({name: task_vars[name] for name in options if name in task_vars})
        checked = ArgumentSpecValidator(options).validate(given, validate_role_argument_spec=True)
        if checked.error_messages:
            result.update(failed=True, argument_errors=checked.error_messages,
                          msg="Validation of arguments failed:\n" + "\n".join(checked.error_messages))
            return result
        params = checked.validated_parameters
        texts = shared.TEXTS
        # Told from the connection (vars/main.yml), as the task's become is.
        windows = boolean(self._templar.template(task_vars.get("__turbomode_windows", False)), strict=False)
        try:
            if windows:
                result.update(self.run_windows(params, texts, task_vars))
            else:
                result.update(self._execute_module(
                    module_name="turbomode.fleet.turbomode_set", task_vars=task_vars,
                    module_args=dict(mode=params["turbomode_mode"], program=params["turbomode_command"] or LINUX_PROGRAM,
                                     env=params["turbomode_environment"], force=params["turbomode_force"],
                                     timeout=params["turbomode_timeout"])))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result

    def windows_module(self, name, args, task_vars):
        return self._execute_module(module_name="ansible.windows." + name, module_args=args, task_vars=task_vars)

    def run_windows(self, params, texts, task_vars):
        """Windows: the value read with win_reg_stat, the program looked for with win_stat (which expands
        %ProgramFiles%), turbomode.exe run by win_shell, and the value read again after a run."""
        key = self.windows_module("win_reg_stat", dict(path=WINDOWS_KEY), task_vars)
        if key.get("failed") or broken(key):
            return key
        before = windows_mode(key)
        after = params["turbomode_mode"].upper()
        result = dict(changed=False, before=before, after=after, store=WINDOWS_KEY)
        check = self._task.check_mode
        if before == after and not params["turbomode_force"]:
            return dict(result, msg=("would stay: " if check else "stays: ") + before)

        program = params["turbomode_command"] or WINDOWS_PROGRAM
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
        environment = dict(params["turbomode_environment"], TURBOMODE_PROGRAM=exe["stat"]["path"],
                           TURBOMODE_ANSWER=ANSWERS[params["turbomode_mode"]], TURBOMODE_TIMEOUT=str(params["turbomode_timeout"]))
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
            return dict(result, failed=True, msg=texts["timed_out"] % params["turbomode_timeout"])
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
