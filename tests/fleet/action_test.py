#!/usr/bin/env python3
"""The module turbomode_set's action plugin on the controller, with a
recording fake in place of the modules it runs: its check of a task's
options, as the role's task passes the role's variables and as a task that
names the module gives them, the module it chooses per platform, and the whole Windows path (no Windows host
is needed: each ansible.windows module gives a canned result). Each
module's arguments, and each of its results the plugin reads, are checked
against the module's own documentation (ansible-doc), and each module and
option against the minimum version in the requirements file.

    action_test.py COLLECTION     COLLECTION: .../ansible_collections/turbomode/fleet
"""
import json
import os
import re
import subprocess
import sys
import types
import warnings

# The action imported as ansible-core imports a collection's plugins:
# through its collection loader, with this collection's root alone on its
# path (and ansible-core's own), installed before the rest of ansible-core
# is imported, which would install it otherwise (and say so).
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

collection = os.path.abspath(sys.argv[1])
_AnsibleCollectionFinder(paths=[os.path.dirname(os.path.dirname(os.path.dirname(collection)))], scan_sys_paths=False)._install()
warnings.filterwarnings("ignore", "AnsibleCollectionFinder has already been configured")

from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.parsing.dataloader import DataLoader
from ansible.template import Templar

try:
    from ansible.template import trust_as_template
except ImportError:
    def trust_as_template(value):
        """Before ansible-core 2.19 every string is taken for a template."""
        return value
from ansible_collections.turbomode.fleet.plugins.action import turbomode_set as plugin

role, requirements = os.path.join(collection, "roles", "turbomode"), os.path.join(collection, "requirements.yml")

# What turbomode writes and what the role says, from the tests' one list of facts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
import facts  # noqa: E402

(DRIVER_KEY, MODE_VALUE, DIALOGUE, OPEN_KEY_FAILED, SET_VALUE_FAILED, ROLE_FAILED_1, ROLE_FAILED_2, ROLE_AFTER_2,
 ROLE_WOULD_FAIL_1, ROLE_KEY_MISSING, ROLE_OPEN_CAUSE, ROLE_NOT_FOUND, ROLE_NOT_EXECUTABLE, ROLE_TIMED_OUT,
 ROLE_NOT_HELD) = facts.read("DRIVER_KEY", "MODE_VALUE", "DIALOGUE", "OPEN_KEY_FAILED", "SET_VALUE_FAILED", "ROLE_FAILED_1",
                             "ROLE_FAILED_2", "ROLE_AFTER_2", "ROLE_WOULD_FAIL_1", "ROLE_KEY_MISSING", "ROLE_OPEN_CAUSE",
                             "ROLE_NOT_FOUND", "ROLE_NOT_EXECUTABLE", "ROLE_TIMED_OUT", "ROLE_NOT_HELD")


def windows_output(text):
    """text as turbomode.exe writes it, in text mode: each line end CR LF."""
    return text.replace("\n", "\r\n")


def load_role_file(*path):
    """A file of the role, loaded as ansible-core loads it: from 2.19 on its strings are marked trusted as
    templates (a string not so marked is never rendered); before, every string was."""
    try:
        return DataLoader().load_from_file(os.path.join(role, *path), trusted_as_template=True)
    except TypeError:
        return DataLoader().load_from_file(os.path.join(role, *path))


defaults = load_role_file("defaults", "main.yml")
# The unsafe marking, where this ansible-core has it (plugin.wrap_var is the
# action's own, a no-op where it has not).
wrap_var = plugin.wrap_var
failures = []
read_keys = {}  # module -> result keys the plugin read, as "key" or "key.subkey"


class Recorded(dict):
    """A module's result that notes which of its keys are read."""

    def __init__(self, module, data, prefix=""):
        super().__init__({k: Recorded(module, v, prefix + k + ".") if isinstance(v, dict) and k in ("stat",) else v
                          for k, v in data.items()})
        self.module, self.prefix = module, prefix

    def note(self, key):
        read_keys.setdefault(self.module, set()).add(self.prefix + key)

    def __getitem__(self, key):
        self.note(key)
        return super().__getitem__(key)

    def get(self, key, default=None):
        self.note(key)
        return super().get(key, default)

    def __contains__(self, key):
        self.note(key)
        return super().__contains__(key)


def reg(value=None, exists=True):
    """win_reg_stat of the driver's key: value is (name, type, data) or None."""
    props = {} if value is None else {value[0]: {"type": value[1], "value": value[2], "raw_value": value[2]}}
    return {"changed": False, "exists": exists, "properties": props if exists else {}}


def stat(exists=True, isdir=False):
    found = {"exists": True, "isdir": isdir, "path": "C:\\Program Files\\turbomode\\turbomode.exe"}
    return {"changed": False, "stat": found if exists else {"exists": False}}


def shell(rc, stdout="", stderr=""):
    return {"changed": True, "rc": rc, "stdout": stdout, "stderr": stderr, "failed": rc != 0}


def role_task_args(task_vars):
    """The role's task's options, templated with the host's variables as ansible-core templates them, an
    omitted one left out."""
    args = load_role_file("tasks", "main.yml")[0]["turbomode.fleet.turbomode_set"]
    omitted = "__omit_place_holder__test"
    got = Templar(loader=DataLoader(), variables=dict(task_vars, omit=omitted)).template(args)
    return {k: v for k, v in got.items() if v != omitted}


def play(variables, results, windows=True, check=False, play_environment=None, args=None):
    """Runs the plugin once; returns (result, calls). results: the canned results, in the order of the calls.
    args: a task naming the module with these options (the host's variables as variables, the platform told
    from the connection's shell); else the role's task."""
    task_vars = dict(defaults, **variables)
    if args is None:
        task_vars["__turbomode_windows"] = windows
        args, role = role_task_args(task_vars), types.SimpleNamespace(get_name=lambda: "turbomode.fleet.turbomode")
    else:
        role = None
    calls = []
    queue = list(results)
    action = plugin.ActionModule.__new__(plugin.ActionModule)
    shell = types.SimpleNamespace(tmpdir=None, env_prefix=lambda **kw: "", SHELL_FAMILY="powershell" if windows is True else "sh")
    plugin.ActionModule.__init__(
        action, types.SimpleNamespace(args=args, check_mode=check, async_val=0, action="turbomode_set",
                                      environment=play_environment, _role=role),
        types.SimpleNamespace(_shell=shell), None, DataLoader(), Templar(loader=DataLoader(), variables=task_vars), None)

    def execute_module(module_name=None, module_args=None, task_vars=None, **_):
        environment = {}
        action._compute_environment_string(environment)  # as ansible-core builds the module's environment
        calls.append((module_name, dict(module_args), environment))
        if not queue:
            failures.append("an unexpected call of %s" % module_name)
            return {"failed": True, "msg": "unexpected"}
        return Recorded(module_name, queue.pop(0))

    action._execute_module = execute_module
    action._remove_tmp_path = lambda path: None
    result = action.run(task_vars=task_vars)
    if queue:
        failures.append("%d canned results left unused" % len(queue))
    return result, calls


def expect(name, got, **want):
    for key, value in want.items():
        if got.get(key) != value:
            failures.append("%s: %s is %r, not %r (msg: %s)" % (name, key, got.get(key), value, got.get("msg")))


def modules(calls):
    return [c[0].rsplit(".", 1)[-1] for c in calls]


held_fast = (MODE_VALUE, "REG_DWORD", 0)
held_turbo = (MODE_VALUE, "REG_DWORD", 1)
fast = {"turbomode_mode": "fast"}
run_all = ["win_reg_stat", "win_stat", "win_shell", "win_reg_stat"]
opened = ROLE_FAILED_1 + ": " + ROLE_OPEN_CAUSE

# 1. Windows, a table: the canned results, the modules called, the verdict.
cases = [
    # name, variables, results, check mode, modules called, changed, failed, msg
    ("holds the mode", fast, [reg(held_fast)], False, ["win_reg_stat"], False, None, "stays: FAST"),
    ("holds it, spelled otherwise", fast, [reg(("QUENDALturbomode", "REG_DWORD", 0))], False, ["win_reg_stat"], False, None,
     "stays: FAST"),
    ("absent: run, then read again", fast, [reg(), stat(), shell(0, "Mode set.\r\n"), reg(held_fast)], False, run_all, True, None,
     "changed: absent -> FAST"),
    ("the other mode", fast, [reg(held_turbo), stat(), shell(0), reg(held_fast)], False, run_all, True, None,
     "changed: TURBO -> FAST"),
    ("another type", fast, [reg((MODE_VALUE, "REG_SZ", "0")), stat(), shell(0), reg(held_fast)], False, run_all, True, None,
     "changed: another type or value -> FAST"),
    ("another number", fast, [reg((MODE_VALUE, "REG_DWORD", 7)), stat(), shell(0), reg(held_fast)], False, run_all, True, None,
     "changed: another type or value -> FAST"),
    ("forced", dict(fast, turbomode_force=True), [reg(held_fast), stat(), shell(0), reg(held_fast)], False, run_all, True, None,
     "changed: FAST -> FAST"),
    ("program missing", fast, [reg(), stat(False)], False, ["win_reg_stat", "win_stat"], False, True,
     ROLE_NOT_FOUND % plugin.WINDOWS_PROGRAM),
    ("key missing", fast, [reg(exists=False), stat(), shell(1, windows_output(DIALOGUE + OPEN_KEY_FAILED))], False, run_all[:3],
     False, True, opened + facts.role_said(OPEN_KEY_FAILED)),
    ("set failed", fast, [reg(), stat(), shell(2, windows_output(DIALOGUE + SET_VALUE_FAILED))], False, run_all[:3], False, True,
     ROLE_FAILED_2 + ROLE_AFTER_2 + facts.role_said(SET_VALUE_FAILED)),
    ("a status with no step", fast, [reg(), stat(), shell(7, "?")], False, run_all[:3], False, True,
     "turbomode: it ended with exit status 7; it said: ?"),
    ("timed out", dict(fast, turbomode_timeout=5), [reg(), stat(), shell(258)], False, run_all[:3], False, True,
     ROLE_TIMED_OUT % 5),
    ("exit 0, value not held", fast, [reg(), stat(), shell(0), reg(held_turbo)], False, run_all, False, True,
     ROLE_NOT_HELD % ("TURBO", plugin.WINDOWS_KEY + "\\" + MODE_VALUE)),
    ("check: would stay", fast, [reg(held_fast)], True, ["win_reg_stat"], False, None, "would stay: FAST"),
    ("check: would change", fast, [reg(held_turbo), stat()], True, ["win_reg_stat", "win_stat"], True, None,
     "would change: TURBO -> FAST"),
    ("check: key missing", fast, [reg(exists=False), stat()], True, ["win_reg_stat", "win_stat"], False, True,
     ROLE_WOULD_FAIL_1 + ": " + ROLE_KEY_MISSING),
    ("check: program missing", fast, [reg(), stat(False)], True, ["win_reg_stat", "win_stat"], False, True,
     ROLE_NOT_FOUND % plugin.WINDOWS_PROGRAM),
    ("unreachable", fast, [{"unreachable": True, "msg": "no route"}], False, ["win_reg_stat"], None, None, "no route"),
    ("program is a directory", fast, [reg(), stat(isdir=True)], False, ["win_reg_stat", "win_stat"], False, True,
     ROLE_NOT_EXECUTABLE % plugin.WINDOWS_PROGRAM),
    ("program cannot be started", fast, [reg(), stat(), shell(257, "", "The specified executable is not a valid application.\r\n")],
     False, run_all[:3], False, True,
     ROLE_NOT_EXECUTABLE % plugin.WINDOWS_PROGRAM + ": The specified executable is not a valid application."),
    # ansible-core gives an rc even where it could not parse a module's output: not turbomode's status.
    ("win_shell's output unparsed", fast, [reg(), stat(), {"failed": True, "_ansible_parsed": False, "rc": 1, "msg": "MODULE FAILURE",
                                                          "module_stderr": "boom"}], False, run_all[:3], None, True, "MODULE FAILURE"),
    ("win_reg_stat's output unparsed", fast, [{"failed": True, "_ansible_parsed": False, "rc": 0, "msg": "MODULE FAILURE"}], False,
     ["win_reg_stat"], None, True, "MODULE FAILURE"),
    ("not forced, spelled as a string", dict(fast, turbomode_force="no"), [reg(held_fast)], False, ["win_reg_stat"], False, None,
     "stays: FAST"),
    ("the number of FAST in another type", fast, [reg((MODE_VALUE, "REG_QWORD", 0)), stat(), shell(0), reg(held_fast)], False,
     run_all, True, None, "changed: another type or value -> FAST"),
    ("the program's stat failed", fast, [reg(), {"failed": True, "msg": "access denied"}], False, ["win_reg_stat", "win_stat"], None,
     True, "access denied"),
    ("the read after the run failed", fast, [reg(), stat(), shell(0), {"failed": True, "msg": "read denied"}], False, run_all, None,
     True, "read denied"),
]
for name, variables, results, check, called, changed, failed, msg in cases:
    result, calls = play(variables, results, check=check)
    if modules(calls) != called:
        failures.append("%s: called %s, not %s" % (name, modules(calls), called))
    expect(name, result, changed=changed, failed=failed, msg=msg)
    if changed and result.get("diff", {}).get("after") != "FAST\n":
        failures.append("%s: no diff: %r" % (name, result.get("diff")))

# The key read, and the value looked for, are the ones the tests' facts name.
_, calls = play(fast, [reg(), stat(), shell(0), reg((MODE_VALUE, "REG_DWORD", 0))])
want_key = "HKLM:" + DRIVER_KEY[len("HKEY_LOCAL_MACHINE"):]
if [c[1].get("path") for c in calls if c[0].endswith("win_reg_stat")] != [want_key, want_key]:
    failures.append("the key read is not %s: %r" % (want_key, [c[1] for c in calls]))

# 2. What turbomode.exe is given: the path win_stat found, the answer, the
# limit, the operator's environment (a string, converted) and the play's.
# Values marked unsafe (as !unsafe marks them) are never taken for a
# template on the way.
result, calls = play({"turbomode_mode": "turbo", "turbomode_command": wrap_var("D:\\t\\{{ x }}.exe"), "turbomode_timeout": "30",
                      "turbomode_environment": wrap_var("A=1,B={{not_a_template}}")},
                     [reg(), stat(), shell(0), reg(held_turbo)], play_environment=[{"PLAY": "yes"}])
expect("the run's inputs", result, changed=True)
if calls[1][1]["path"] != "D:\\t\\{{ x }}.exe":
    failures.append("win_stat looked at %r" % calls[1][1]["path"])
want = {"PLAY": "yes", "A": "1", "B": "{{not_a_template}}", "TURBOMODE_PROGRAM": stat()["stat"]["path"],
        "TURBOMODE_ANSWER": "t", "TURBOMODE_TIMEOUT": "30"}
if calls[2][2] != want:
    failures.append("the run's environment is %r, not %r" % (calls[2][2], want))
for n in (0, 3):
    if calls[n][2] != {"PLAY": "yes"}:
        failures.append("read %d's environment is %r" % (n, calls[n][2]))

# 3. Linux: the role's module, with the checked (converted) values.
result, calls = play({"turbomode_mode": "fast", "turbomode_environment": "REGISTRY_ROOT=/srv/reg", "turbomode_force": "yes"},
                     [{"changed": True, "msg": "changed: TURBO -> FAST"}], windows=False)
want = dict(mode="fast", program="/usr/sbin/turbomode", env={"REGISTRY_ROOT": "/srv/reg"}, force=True, timeout=60)
if [c[:2] for c in calls] != [("turbomode.fleet.turbomode_set", want)]:
    failures.append("Linux: called %r" % [c[:2] for c in calls])
expect("Linux", result, changed=True)
_, calls = play({"turbomode_mode": "turbo", "turbomode_command": "/opt/tm"}, [{"changed": False}], windows="False")
if calls[0][1]["program"] != "/opt/tm":
    failures.append("Linux: turbomode_command not used: %r" % calls[0][1])

# The force and the time limit as the check reads them, on both platforms:
# a string "no" is false, a templated number is its value, 0 is no limit
# (the Windows script's, and the module's, reading of 0). The template as
# ansible-core takes an extra variable's: trusted.
for variables, force, timeout in [({"turbomode_force": "no", "turbomode_timeout": trust_as_template("{{ 10 * 3 }}")}, False, 30),
                                  ({"turbomode_force": "true", "turbomode_timeout": 0}, True, 0),
                                  ({"turbomode_timeout": "0"}, False, 0)]:
    _, calls = play(dict(fast, **variables), [{"changed": False}], windows=False)
    got = {name: calls[0][1][name] for name in ("force", "timeout")} if calls else None
    if got != {"force": force, "timeout": timeout}:
        failures.append("Linux, %r: the module is given %r" % (variables, got))
    results = [reg(held_fast), stat(), shell(0), reg(held_fast)] if force else [reg(), stat(), shell(0), reg(held_fast)]
    _, calls = play(dict(fast, **variables), results)
    if len(calls) != 4 or calls[2][2].get("TURBOMODE_TIMEOUT") != str(timeout):
        failures.append("Windows, %r: called %s, the run given %r" % (variables, modules(calls), calls[2][2] if len(calls) > 2 else None))

# 4. Values the role's declared options refuse: no module is run on either platform.
for name, variables in [("no mode", {}), ("a mode not offered", {"turbomode_mode": "slow"}),
                        ("a time limit that is no number", dict(fast, turbomode_timeout="soon")),
                        ("an environment that is no mapping", dict(fast, turbomode_environment="REGISTRY_ROOT")),
                        ("an unknown flag", dict(fast, turbomode_force="perhaps"))]:
    for windows in (True, False):
        result, calls = play(variables, [], windows=windows)
        if calls or not result.get("failed") or not result.get("msg", "").startswith("Validation of arguments failed"):
            failures.append("%s (windows=%s): %r, calls %r" % (name, windows, result.get("msg"), modules(calls)))

# 5. A task that names the module: its own options, whatever the host's
# role variables say (a mode fast and a registry tree B in the inventory), on both
# platforms; refused as the module's options refuse them, naming the option,
# with no module run. The role's task, likewise, naming the role's variable.
inventory = {"turbomode_mode": "fast", "turbomode_environment": {"REGISTRY_ROOT": "B"}, "turbomode_timeout": 5}
module_default = dict(program="/usr/sbin/turbomode", env={}, force=False, timeout=60)
for args, want in [({"mode": "turbo"}, dict(module_default, mode="turbo")),
                   ({"mode": "turbo", "env": {"REGISTRY_ROOT": "A"}}, dict(module_default, mode="turbo", env={"REGISTRY_ROOT": "A"})),
                   ({"mode": "fast", "program": "/opt/tm", "env": "REGISTRY_ROOT=A", "force": "yes", "timeout": "0"},
                    dict(mode="fast", program="/opt/tm", env={"REGISTRY_ROOT": "A"}, force=True, timeout=0)),
                   ({"mode": "fast", "timeout": plugin.shared.MAX_TIMEOUT}, dict(module_default, mode="fast", timeout=plugin.shared.MAX_TIMEOUT))]:
    result, calls = play(inventory, [{"changed": True}], windows=False, args=args)
    if [c[:2] for c in calls] != [("turbomode.fleet.turbomode_set", want)]:
        failures.append("a task with %r, Linux: called %r, wanted the module with %r" % (args, [c[:2] for c in calls], want))
    # Windows: the answer, the limit and the environment are the task's.
    result, calls = play(inventory, [reg(held_turbo if want["mode"] == "fast" else held_fast), stat(), shell(0),
                                     reg(held_fast if want["mode"] == "fast" else held_turbo)], args=args)
    run_env = calls[2][2] if len(calls) == 4 else {}
    got = (run_env.get("TURBOMODE_ANSWER"), run_env.get("TURBOMODE_TIMEOUT"), run_env.get("REGISTRY_ROOT"))
    if got != (want["mode"][0], str(want["timeout"]), want["env"].get("REGISTRY_ROOT")) or not result.get("changed"):
        failures.append("a task with %r, Windows: called %s, the run given %r (%s)" % (args, modules(calls), run_env, result.get("msg")))
too_long = plugin.shared.MAX_TIMEOUT + 1
for args, named in [({"mdoe": "turbo", "bogus": 1}, ["mdoe", "bogus"]), ({}, ["mode"]), ({"mode": "slow"}, ["mode"]),
                    ({"mode": "fast", "timeout": -1}, ["timeout"]), ({"mode": "fast", "timeout": too_long}, ["timeout"]),
                    ({"mode": "fast", "timeout": "99999999999999999999"}, ["timeout"]), ({"mode": "fast", "timeout": True}, ["timeout"]),
                    ({"mode": "fast", "env": "REGISTRY_ROOT"}, ["env"]), ({"mode": "fast", "force": "perhaps"}, ["force"])]:
    for windows in (True, False):
        result, calls = play(inventory, [], windows=windows, args=args)
        msg = result.get("msg", "")
        if calls or not result.get("failed") or not msg.startswith("Validation of arguments failed") or \
                not all(re.search(r"\b%s\b" % name, msg) for name in named) or \
                any(variable in msg for variable in plugin.role_variables().values()):
            failures.append("a task with %r (windows=%s): %r, calls %r; wanted refused naming %s" % (args, windows, msg, modules(calls), named))
for value in (-1, too_long, "99999999999999999999", True):
    for windows in (True, False):
        result, calls = play(dict(fast, turbomode_timeout=value), [], windows=windows)
        if calls or not result.get("failed") or "turbomode_timeout" not in result.get("msg", ""):
            failures.append("turbomode_timeout %r (windows=%s): %r, calls %r" % (value, windows, result.get("msg"), modules(calls)))

# The role's variables behind the module's options: declared as the options
# are (type, choices, required), with the module's defaults (an empty
# program is the module's unset one).
declared = plugin.load_options()
for option, name in plugin.role_variables().items():
    spec, role_spec = plugin.shared.ARGUMENT_SPEC[option], declared[name]
    for field in ("type", "choices", "required"):
        if spec.get(field) != role_spec.get(field):
            failures.append("%s and the module's %s differ in %s: %r, %r" % (name, option, field, role_spec.get(field), spec.get(field)))
    if (spec.get("default") or None) != (defaults.get(name) or None):
        failures.append("%s defaults to %r, the module's %s to %r" % (name, defaults.get(name), option, spec.get("default")))
if sorted(plugin.role_variables()) != sorted(plugin.shared.ARGUMENT_SPEC):
    failures.append("the role's task passes %s, the module has %s" % (sorted(plugin.role_variables()), sorted(plugin.shared.ARGUMENT_SPEC)))

# 6. Each module's arguments and the results read, against ansible-doc; each
# module and option against the declared minimum of ansible.windows.
want = DataLoader().load_from_file(requirements)["collections"]
minimum = tuple(int(n) for n in re.search(r">=\s*([0-9.]+)", want[0]["version"]).group(1).split("."))
used_args = {}
for _, variables, results, check, *_ in cases:
    for module, args, _ in play(variables, results, check=check)[1]:
        used_args.setdefault(module, set()).update(args)
for module, args in sorted(used_args.items()):
    doc = list(json.loads(subprocess.run(["ansible-doc", "-j", module], capture_output=True, check=True).stdout).values())[0]
    options, returns = doc["doc"]["options"], doc.get("return") or {}
    for arg in sorted(args):
        name = "free_form" if arg == "_raw_params" else arg
        if name not in options:
            failures.append("%s: no option %s" % (module, arg))
    for key in sorted(read_keys.get(module, ())):
        top, _, sub = key.partition(".")
        if top in ("failed", "unreachable", "msg", "_ansible_parsed"):  # ansible-core's own
            continue
        if top not in returns or (sub and sub not in returns[top].get("contains", {})):
            failures.append("%s: no result %s" % (module, key))
    for what, entry in [(module, doc["doc"])] + [(module + " " + a, options.get(a, {})) for a in args]:
        added = entry.get("version_added")
        if entry.get("version_added_collection") == "ansible.windows" and added:
            if tuple(int(n) for n in added.split(".")) > minimum:
                failures.append("%s came with ansible.windows %s, after the declared minimum" % (what, added))
if sorted(used_args) != ["ansible.windows.win_reg_stat", "ansible.windows.win_shell", "ansible.windows.win_stat"]:
    failures.append("the Windows modules used: %s" % sorted(used_args))

# 7. The task's become, from turbomode_become as the role's declared
# options read it: each spelling they take, on Linux; never on Windows.
task = load_role_file("tasks", "main.yml")[0]
become_option = plugin.load_options()["turbomode_become"]
for spelling in [True, False, "yes", "no", "y", "n", "t", "f", "true", "false", "on", "off", "1", "0", 1, 0]:
    wanted = ArgumentSpecValidator({"turbomode_become": become_option}).validate({"turbomode_become": spelling}).validated_parameters
    for windows in (False, True):
        got = Templar(loader=DataLoader(), variables={"turbomode_become": spelling, "__turbomode_windows": windows}).template(task["become"])
        if boolean(got) != (wanted["turbomode_become"] and not windows):
            failures.append("turbomode_become %r (windows=%s): become is %r" % (spelling, windows, got))

# 8. The task's own time limit, on both platforms: turbomode's limit and a
# minute more for the rest of the task; none where turbomode has none, nor
# where the action refuses the limit (a number that large would end the
# task's alarm in a traceback).
top = plugin.shared.MAX_TIMEOUT
for spelling, want in [(60, 120), (5, 65), ("5", 65), (trust_as_template("{{ 10 * 3 }}"), 90), (0, 0), ("0", 0), (top, top + 60),
                       (top + 1, 0), (-1, 0), ("99999999999999999999", 0)]:
    for windows in (False, True):
        got = Templar(loader=DataLoader(), variables={"turbomode_timeout": spelling, "__turbomode_windows": windows}).template(task["timeout"])
        if int(got) != want:
            failures.append("turbomode_timeout %r (windows=%s): the task's timeout is %r, not %d" % (spelling, windows, got, want))

for f in failures:
    print("FAIL:", f)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
