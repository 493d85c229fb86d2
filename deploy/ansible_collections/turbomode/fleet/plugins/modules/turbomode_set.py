#!/usr/bin/python
# The role's whole work on a Linux host, in one task: finds the driver's
# value in the stand-in registry as turbomode finds it, decides, and runs
# turbomode with the answer on standard input under a time limit, or in
# check mode says what a run would do and why it would fail.
# The lookup rules live here and nowhere else; the key, the value's bytes
# and the messages in module_utils/turbomode.py, shared with Windows.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: turbomode_set
author: The turbomode developers (!UNKNOWN)
short_description: Sets the KELMORAX controller's mode with turbomode, on a Linux host
description:
  - The role's own module; the role's variables are in meta/argument_specs.yml.
  - Reads the value from the stand-in registry under REGISTRY_ROOT (from O(env), else the module's environment,
    else /var/lib/turbomode/registry), found as turbomode finds it; runs turbomode only where the value does not
    hold the mode (or when forced), answering its question on standard input, and stops it after O(timeout) seconds.
options:
  mode: {type: str, required: true, choices: [turbo, fast], description: The mode to store.}
  program: {type: str, default: /usr/sbin/turbomode, description: turbomode's path.}
  env: {type: dict, default: {}, description: Environment variables for the run; REGISTRY_ROOT names the store.}
  force: {type: bool, default: false, description: Run even where the value holds the mode.}
  timeout: {type: int, default: 60, description: Seconds before turbomode is stopped; 0 for no limit.}
attributes:
  check_mode: {support: full, description: "Says what a run would do, and the step at which it would fail."}
  diff_mode: {support: full, description: The mode before and after.}
notes:
  - Runs turbomode with subprocess, not run_command, which has no time limit and cannot kill the program's
    process group.
"""

EXAMPLES = r"""
- name: Set the mode FAST on a store of its own
  turbomode.fleet.turbomode_set:
    mode: fast
    env: {REGISTRY_ROOT: /srv/registry}
  become: true
"""

RETURN = r"""
before: {description: "The mode read before: FAST, TURBO, absent, or another type or value.", returned: always, type: str}
after: {description: The mode asked for (FAST or TURBO)., returned: always, type: str}
store: {description: The REGISTRY_ROOT read and given to turbomode., returned: always, type: str}
rc: {description: turbomode's exit status; null where it was stopped at the time limit., returned: when turbomode ran, type: int}
stdout: {description: "What turbomode wrote, its standard error included.", returned: when turbomode ran, type: str}
"""

import array
import fcntl
import os
import signal
import subprocess

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.turbomode.fleet.plugins.module_utils.turbomode import (
    ANSWERS, HIVE, KEY_NAMES, TEXTS, VALUE_BYTES, VALUE_ENTRY, failure)

DEFAULT_ROOT = "/var/lib/turbomode/registry"
DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
FS_IOC_GETFLAGS = 0x80086601
FS_IMMUTABLE_FL = 0x10
FS_APPEND_FL = 0x20


def find_spelling(directory, entry, want_directory):
    """The first entry, in the directory's own order, equal to entry but for ASCII case and of the kind
    wanted (a directory for a key, anything else for a value); None if there is none."""
    with os.scandir(directory) as entries:
        for found in entries:
            name = os.fsencode(found.name)
            if name.lower() != entry.lower():
                continue
            try:
                is_directory = found.is_dir(follow_symlinks=False)
            except OSError:
                continue  # gone since it was read
            if is_directory == want_directory:
                return name
    return None


def open_subkey(parent, name):
    """Opens a subkey as turbomode does: the exact spelling first, any case only where that is absent or no
    directory (a file or a link of that name is no key). Returns (descriptor, the spelling opened)."""
    try:
        return os.open(name, DIRECTORY_FLAGS, dir_fd=parent), name
    except (FileNotFoundError, NotADirectoryError):
        spelling = find_spelling(parent, name, True)
        if spelling is None:
            raise
        return os.open(spelling, DIRECTORY_FLAGS, dir_fd=parent), spelling


def find_value(root):
    """(key directory, value path) as turbomode opens and writes them, as bytes; (None, None) where there is
    no key. The root may be a link; nothing below it is followed."""
    try:
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None, None
    path = os.fsencode(root)
    try:
        for name in [HIVE] + KEY_NAMES:
            try:
                step, spelling = (os.open(name, DIRECTORY_FLAGS, dir_fd=fd), name) if name == HIVE else open_subkey(fd, name)
            except OSError:
                return None, None
            os.close(fd)
            fd, path = step, path + b"/" + spelling
        # The value under the spelling it already has: exact, else the first in another case.
        value = VALUE_ENTRY
        try:
            os.stat(VALUE_ENTRY, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            value = find_spelling(fd, VALUE_ENTRY, False) or VALUE_ENTRY
        return path, path + b"/" + value
    finally:
        os.close(fd)


def read_mode(value_path):
    """FAST, TURBO, absent (no file, or a directory), or another type or value (a link, other bytes)."""
    if os.path.isdir(value_path) and not os.path.islink(value_path):
        return "absent"
    try:
        fd = os.open(value_path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return "absent"
    except OSError:
        return "another type or value"
    try:
        data = os.read(fd, 64)
    finally:
        os.close(fd)
    return next((mode.upper() for mode, content in VALUE_BYTES.items() if data == content), "another type or value")


def directory_flags(path):
    """The directory's inode flags (chattr), 0 where the file system has none."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return 0
    try:
        buf = array.array("l", [0])
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, buf, True)
        return buf[0]
    except OSError:
        return 0
    finally:
        os.close(fd)


def why_it_fails(key_dir, value_path):
    """(exit status, reason) for the step at which turbomode would fail on this store, or None where nothing
    seen here stops it. The order is turbomode's: the key opened for setting values, then the value set."""
    if key_dir is None:
        return 1, TEXTS["key_missing"]
    shown = key_dir.decode(errors="replace")
    flags = directory_flags(key_dir)
    vfs = os.statvfs(key_dir)
    if vfs.f_flag & os.ST_RDONLY:
        return 1, "the key's file system is read-only: " + shown
    if flags & FS_IMMUTABLE_FL:
        return 1, "the key's directory is immutable: " + shown
    # Opening the key reads its directory and asks for writing and searching it.
    if not os.access(key_dir, os.R_OK | os.W_OK | os.X_OK, effective_ids=True):
        return 1, "the key's directory is not writable: " + shown
    if os.path.isdir(value_path) and not os.path.islink(value_path):
        return 2, "the value's path is a directory: " + value_path.decode(errors="replace")
    if flags & FS_APPEND_FL:
        return 2, "the key's directory is append-only: " + shown
    free_blocks = vfs.f_bfree if os.geteuid() == 0 else vfs.f_bavail
    if free_blocks == 0 or (vfs.f_files > 0 and vfs.f_ffree == 0):
        return 2, "the key's file system is full: " + shown
    return None


def run(program, answer, env, timeout):
    """(exit status or None after the time limit, output). The program gets its own process group, all of
    which is killed when the limit passes."""
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=env, start_new_session=True, close_fds=True)
    try:
        out, _ = process.communicate(answer, timeout=timeout or None)
        return process.returncode, out
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, _ = process.communicate()
        return None, out


def main():
    module = AnsibleModule(
        argument_spec=dict(
            mode=dict(type="str", required=True, choices=["turbo", "fast"]),
            program=dict(type="str", default="/usr/sbin/turbomode"),
            env=dict(type="dict", default={}),
            force=dict(type="bool", default=False),
            timeout=dict(type="int", default=60),
        ),
        supports_check_mode=True,
    )
    p = module.params
    texts = TEXTS
    env = dict(os.environ)
    env.update((str(k), str(v)) for k, v in p["env"].items())
    # The store turbomode is given is the store read here.
    env["REGISTRY_ROOT"] = root = env.get("REGISTRY_ROOT") or DEFAULT_ROOT
    key_dir, value_path = find_value(root)
    before = read_mode(value_path) if value_path else "absent"
    after = p["mode"].upper()
    result = dict(changed=False, before=before, after=after, store=root)
    if before == after and not p["force"]:
        module.exit_json(msg=("would stay: " if module.check_mode else "stays: ") + before, **result)

    try:
        st = os.stat(p["program"])
        runnable = os.path.isfile(p["program"]) and os.access(p["program"], os.X_OK)
    except OSError:
        st = None
    if st is None or not runnable:
        module.fail_json(msg=texts["not_found" if st is None else "not_executable"] % p["program"], **result)

    result.update(changed=True, diff=dict(before=before + "\n", after=after + "\n"))
    if module.check_mode:
        predicted = why_it_fails(key_dir, value_path)
        if predicted:
            result.update(changed=False)
            result.pop("diff")
            module.fail_json(msg=failure(predicted[0], predicted[1]), **result)
        module.exit_json(msg="would change: %s -> %s" % (before, after), **result)

    status, out = run(p["program"], ANSWERS[p["mode"]], env, p["timeout"])
    said = (out.decode(errors="replace").strip().splitlines() or [""])[-1].strip()
    result.update(rc=status, stdout=out.decode(errors="replace"))
    if status is None:
        result.update(changed=False)
        result.pop("diff")
        module.fail_json(msg=texts["timed_out"] % p["timeout"], **result)
    if status != 0:
        result.update(changed=False)
        result.pop("diff")
        # turbomode says which step failed; the store, looked at again, says why where it can.
        key_dir, value_path = find_value(root)
        predicted = why_it_fails(key_dir, value_path)
        reason = predicted[1] if predicted and predicted[0] == status else None
        module.fail_json(msg=failure(status, reason, said), **result)
    # Reported changed only where the value now holds the mode.
    key_dir, value_path = find_value(root)
    found = read_mode(value_path) if value_path else "absent"
    if found != after:
        result.update(changed=False)
        result.pop("diff")
        module.fail_json(msg=texts["not_held"] % (found, (value_path or os.fsencode(root)).decode(errors="replace")), **result)
    module.exit_json(msg="changed: %s -> %s" % (before, after), **result)


if __name__ == "__main__":
    main()
