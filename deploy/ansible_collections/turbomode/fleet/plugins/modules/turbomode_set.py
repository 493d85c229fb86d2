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
  - The role turbomode's own module, and a task's too. Through its action (of the same name, on the controller)
    the task's options are checked against this module's before anything runs on the host; on a Windows host the
    action does the same work with ansible.windows modules.
  - Reads the value from the stand-in registry under REGISTRY_ROOT (from O(env), else the module's environment,
    else /var/lib/turbomode/registry), found as turbomode finds it; runs turbomode only where the value does not
    hold the mode (or when forced), answering its question on standard input, and stops it after O(timeout) seconds.
  - "Needs on the host Python 3.6 or later under ansible-core 2.14 (3.6 tested), and 3.8 or later under 2.19, whose
    module code needs it (3.8 tested); under the releases between, the newer of 3.6 and that release's own
    minimum, not tested here. On an older one the task fails saying which Python it needs."
options:
  mode: {type: str, required: true, choices: [turbo, fast], description: The mode to store.}
  program:
    type: str
    description:
      - turbomode's path. Unset or empty for /usr/sbin/turbomode on Linux and C(%ProgramFiles%\turbomode\turbomode.exe)
        on Windows, as the host expands it.
  env:
    type: dict
    default: {}
    description:
      - Environment variables for the run; REGISTRY_ROOT names the registry root, and is reported (RV(store)).
      - Kept out of the task's result and log (no_log), REGISTRY_ROOT's value but for that.
  force: {type: bool, default: false, description: Run even where the value holds the mode.}
  timeout:
    type: int
    default: 60
    description:
      - Seconds before turbomode is stopped; 0 for no limit. At most 2147483, the longest wait either platform takes;
        a negative or a longer one is refused before anything runs.
attributes:
  check_mode: {support: full, description: "Says what a run would do, and the step at which it would fail."}
  diff_mode: {support: full, description: The mode before and after.}
notes:
  - Runs turbomode with subprocess, not run_command, which has no time limit and cannot kill the program's
    process group.
"""

EXAMPLES = r"""
- name: Set the mode FAST on a registry tree of its own
  turbomode.fleet.turbomode_set:
    mode: fast
    env: {REGISTRY_ROOT: /srv/registry}
  become: true
"""

RETURN = r"""
before: {description: "The mode read before: FAST, TURBO, absent, another type or value, or unreadable.", returned: always, type: str}
after: {description: The mode asked for (FAST or TURBO)., returned: always, type: str}
store:
  description: The registry root (REGISTRY_ROOT) read and given to turbomode (the key keeps its name for the plays that read it).
  returned: always
  type: str
rc: {description: turbomode's exit status; null where it was stopped at the time limit., returned: when turbomode ran, type: int}
stdout: {description: "What turbomode wrote, its standard error included.", returned: when turbomode ran, type: str}
"""

import array
import errno
import fcntl
import os
import stat

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.turbomode.fleet.plugins.module_utils.turbomode import (
    ANSWERS, ARGUMENT_SPEC, HIVE, KEY_NAMES, TEXTS, VALUE_BYTES, VALUE_ENTRY, failure, timeout_refused)
from ansible_collections.turbomode.fleet.plugins.module_utils.timed_run import run

DEFAULT_ROOT = "/var/lib/turbomode/registry"
DEFAULT_PROGRAM = "/usr/sbin/turbomode"
# The registry tree is read as turbomode writes it: every open relative to the
# directory opened before it, no link below the root followed, nothing
# opened that could block (a FIFO), and no more read of a value than tells
# whether it holds a mode.
ROOT_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NONBLOCK | os.O_CLOEXEC
DIRECTORY_FLAGS = ROOT_FLAGS | os.O_NOFOLLOW
VALUE_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
# The directories on the way to the key in its exact spelling, as turbomode's
# one-call open passes them: searched, never read.
PASSING_FLAGS = os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
READ_LIMIT = len(VALUE_BYTES["fast"]) + 1
# Where an open fails so, there is no key, as turbomode takes it.
MISSING = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP, errno.ENAMETOOLONG)
FS_IOC_GETFLAGS = 0x80086601
FS_IMMUTABLE_FL = 0x10
FS_APPEND_FL = 0x20
CAP_FOWNER = 3


class KeyNotOpened(Exception):
    """turbomode's open of the key would fail; the argument says why."""


def shown(path):
    return path.decode(errors="replace")


def find_spelling(directory, entry, want_directory):
    """The first entry, in the directory's own order, equal to entry but for ASCII case (the stand-in's
    comparison: bytes, never Unicode's rules) and of the kind wanted (a directory for a key, anything else for a
    value), the kind of the entry itself and never of a link's target; None if there is none.
    os.listdir on a descriptor, since os.scandir takes one only from Python 3.7 on."""
    for name in os.listdir(directory):
        name = os.fsencode(name)
        if name.lower() != entry.lower():
            continue
        try:
            is_directory = stat.S_ISDIR(os.stat(name, dir_fd=directory, follow_symlinks=False).st_mode)
        except FileNotFoundError:
            continue  # gone since it was listed
        if is_directory == want_directory:
            return name
    return None


def open_subkey(parent, name, any_case=True):
    """Opens a subkey as turbomode does: the exact spelling first, any ASCII case only where that is absent or
    no directory (a file or a link of that name is no key). Returns (descriptor, the spelling opened)."""
    try:
        return os.open(name, DIRECTORY_FLAGS, dir_fd=parent), name
    except OSError as error:
        if not any_case or error.errno not in (errno.ENOENT, errno.ENOTDIR):
            raise
    spelling = find_spelling(parent, name, True)
    if spelling is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT))
    return os.open(spelling, DIRECTORY_FLAGS, dir_fd=parent), spelling


def why_not_opened(error, path):
    if error.errno in MISSING:
        return TEXTS["key_missing"]
    return "the key cannot be opened: %s: %s" % (shown(path), error.strerror)


def open_exact(root_fd, path):
    """The key's directory in its exact spelling, as turbomode's first open takes it: the directories on the
    way only searched, none of them a link. Returns (descriptor, path); raises OSError as that open fails."""
    fd = root_fd
    try:
        for name in [HIVE] + KEY_NAMES[:-1]:
            step = os.open(name, PASSING_FLAGS, dir_fd=fd)
            if fd != root_fd:
                os.close(fd)
            fd, path = step, path + b"/" + name
        return os.open(KEY_NAMES[-1], DIRECTORY_FLAGS, dir_fd=fd), path + b"/" + KEY_NAMES[-1]
    finally:
        if fd != root_fd:
            os.close(fd)


def open_key(root):
    """The key's directory, opened as turbomode opens it, and its path: (descriptor, path). The root may be a
    link; nothing below it is followed. Raises KeyNotOpened where turbomode's open would fail: the exact
    spelling first, where the directories on the way need only be searched; where that misses for another
    reason than a refusal, each name in turn, in any ASCII case, each directory read to be listed."""
    path = os.fsencode(root)
    try:
        fd = os.open(root, ROOT_FLAGS)
    except OSError as error:
        raise KeyNotOpened(why_not_opened(error, path))
    try:
        exact = open_exact(fd, path)
    except OSError as error:
        if error.errno == errno.EACCES:
            os.close(fd)
            raise KeyNotOpened(why_not_opened(error, path + b"/" + b"/".join([HIVE] + KEY_NAMES)))
    else:
        os.close(fd)
        return exact
    try:
        for name in [HIVE] + KEY_NAMES:
            try:
                step, spelling = open_subkey(fd, name, name != HIVE)
            except OSError as error:
                raise KeyNotOpened(why_not_opened(error, path + b"/" + name))
            os.close(fd)
            fd, path = step, path + b"/" + spelling
    except BaseException:
        os.close(fd)
        raise
    return fd, path


def inode_flags(fd):
    """The file's inode flags (chattr), 0 where the file system has none."""
    buf = array.array("l", [0])
    try:
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, buf, True)
    except OSError:
        return 0
    return buf[0]


def capable(capability):
    """Whether this process has the capability in effect; where /proc does not say, whether it is root."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> capability & 1)
    except (OSError, ValueError, IndexError):
        pass
    return os.geteuid() == 0


def mount_id(fd):
    """The id of the mount that the descriptor is on, None where /proc does not say."""
    try:
        with open("/proc/self/fdinfo/%d" % fd) as info:
            for line in info:
                if line.startswith("mnt_id:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def is_mount_point(directory, name):
    """Whether something is mounted on the entry name of the directory: a mount of the same file system (a bind
    mount) has the same device, so the mounts' ids are compared where /proc gives them."""
    try:
        fd = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
    except FileNotFoundError:
        return False
    try:
        inner, outer = mount_id(fd), mount_id(directory)
        if inner is not None and outer is not None:
            return inner != outer
        return os.fstat(fd).st_dev != os.fstat(directory).st_dev
    finally:
        os.close(fd)


class RegistryTree(object):
    """The registry tree as turbomode would find it, read by descriptor: the key's directory (key, None where
    turbomode's open would fail, refused saying why), the value's entry under the spelling turbomode would
    write, the mode it holds and the value file's inode flags. close() releases the key."""

    def __init__(self, root):
        self.key, self.path, self.refused = None, os.fsencode(root), None
        self.value, self.mode, self.flags = VALUE_ENTRY, "absent", 0
        try:
            self.key, self.path = open_key(root)
        except KeyNotOpened as why:
            self.refused = str(why)
            return
        try:
            self.value = self.value_entry()
            self.mode, self.flags = self.read_value()
        except PermissionError:
            self.mode = "unreadable"
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.key is not None:
            os.close(self.key)
            self.key = None

    def value_path(self):
        return self.path + b"/" + self.value

    def value_entry(self):
        """The exact name where an entry has it, else the first of another case that is no directory, else
        the exact name: the entry turbomode writes."""
        try:
            os.stat(VALUE_ENTRY, dir_fd=self.key, follow_symlinks=False)
            return VALUE_ENTRY
        except FileNotFoundError:
            return find_spelling(self.key, VALUE_ENTRY, False) or VALUE_ENTRY

    def read_value(self):
        """(FAST, TURBO, absent (no file, or a directory), or another type or value (a link, a FIFO, other
        bytes); the file's inode flags). Only a regular file is opened, without blocking, and read."""
        try:
            kind = os.stat(self.value, dir_fd=self.key, follow_symlinks=False).st_mode
        except FileNotFoundError:
            return "absent", 0
        if stat.S_ISDIR(kind):
            return "absent", 0
        if not stat.S_ISREG(kind):
            return "another type or value", 0
        try:
            fd = os.open(self.value, VALUE_FLAGS, dir_fd=self.key)
        except FileNotFoundError:
            return "absent", 0
        except PermissionError:
            raise
        except OSError:
            return "another type or value", 0  # replaced by a link since
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return "another type or value", 0  # replaced since
            data = b""
            while len(data) < READ_LIMIT:
                chunk = os.read(fd, READ_LIMIT - len(data))
                if not chunk:
                    break
                data += chunk
            flags = inode_flags(fd)
        finally:
            os.close(fd)
        mode = next((mode.upper() for mode, content in VALUE_BYTES.items() if data == content), "another type or value")
        return mode, flags


def why_it_fails(tree):
    """(exit status, reason) for the step at which turbomode would fail on this registry tree, or None where nothing
    seen here stops it. The order is turbomode's: the key opened for setting values, then the value set."""
    if tree.refused:
        return 1, tree.refused
    key, where = tree.key, shown(tree.path)
    vfs = os.fstatvfs(key)
    if vfs.f_flag & os.ST_RDONLY:
        return 1, "the key's file system is read-only: " + where
    flags = inode_flags(key)
    if flags & FS_IMMUTABLE_FL:
        return 1, "the key's directory is immutable: " + where
    # The key is opened for reading (done above, as the same user); then turbomode asks for writing and
    # searching it.
    if not os.access(".", os.W_OK | os.X_OK, dir_fd=key, effective_ids=True):
        return 1, "the key's directory is not writable: " + where
    try:
        entry = os.stat(tree.value, dir_fd=key, follow_symlinks=False)
    except FileNotFoundError:
        entry = None
    if entry and stat.S_ISDIR(entry.st_mode):
        return 2, "the value's path is a directory: " + shown(tree.value_path())
    if flags & FS_APPEND_FL:
        return 2, "the key's directory is append-only: " + where
    # The new file is renamed over the old, which such a file refuses.
    if tree.flags & FS_IMMUTABLE_FL:
        return 2, "the value's file is immutable: " + shown(tree.value_path())
    if tree.flags & FS_APPEND_FL:
        return 2, "the value's file is append-only: " + shown(tree.value_path())
    # In a sticky directory (mode 1777) only the owner of an entry or of the directory may replace it.
    directory = os.fstat(key)
    if entry and directory.st_mode & stat.S_ISVTX and not capable(CAP_FOWNER):
        if os.geteuid() not in (entry.st_uid, directory.st_uid):
            return 2, "the key's directory is sticky and the value's file another user's: " + shown(tree.value_path())
    # Nothing can be renamed over a mount point.
    if entry and is_mount_point(key, tree.value):
        return 2, "the value's file is a mount point: " + shown(tree.value_path())
    # Root may use the blocks and inodes reserved for it (by its uid, the file system's default, even without
    # CAP_SYS_RESOURCE); the file system is full for the caller when either runs out.
    root = os.geteuid() == 0
    blocks, inodes = (vfs.f_bfree, vfs.f_ffree) if root else (vfs.f_bavail, vfs.f_favail)
    if blocks == 0 or (vfs.f_files > 0 and inodes == 0):
        return 2, "the key's file system is full: " + where
    return None


def read_tree(module, texts, result, root, step):
    """The registry tree read at this step, or the task failed naming the step: never a traceback."""
    try:
        return RegistryTree(root)
    except OSError as error:
        module.fail_json(msg=texts["tree_failed"] % (step, error), **result)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True)
    p = module.params
    texts = TEXTS
    refused = timeout_refused(p["timeout"])
    if refused:
        module.fail_json(msg=refused)
    p["program"] = p["program"] or DEFAULT_PROGRAM
    env = dict(os.environ)
    env.update((str(k), str(v)) for k, v in p["env"].items())
    # The registry tree turbomode is given is the one read here; an empty
    # REGISTRY_ROOT is none, and turbomode takes its default.
    env["REGISTRY_ROOT"] = root = env.get("REGISTRY_ROOT") or DEFAULT_ROOT
    # env is no_log, but the registry root is no secret: the result names it
    # under the key store, kept so for the plays that read it.
    module.no_log_values.discard(root)
    after = p["mode"].upper()
    result = dict(changed=False, before="absent", after=after, store=root)
    tree = read_tree(module, texts, result, root, "reading the value")
    try:
        decide(module, texts, result, tree, env)
    finally:
        tree.close()


def decide(module, texts, result, tree, env):
    """Stays, or runs turbomode (under --check says what a run would do), and reports."""
    p = module.params
    root = env["REGISTRY_ROOT"]
    before, after = tree.mode, result["after"]
    result.update(before=before)
    if before == after and not p["force"]:
        module.exit_json(msg=("would stay: " if module.check_mode else "stays: ") + before, **result)

    try:
        st = os.stat(p["program"])
        runnable = os.path.isfile(p["program"]) and os.access(p["program"], os.X_OK)
    except OSError:
        st = None
    if st is None or not runnable:
        module.fail_json(msg=texts["not_found" if st is None else "not_executable"] % p["program"], **result)

    if module.check_mode:
        # A predicted failure, as a real one, changes nothing and has no diff.
        try:
            predicted = why_it_fails(tree)
        except OSError as error:
            module.fail_json(msg=texts["tree_failed"] % ("predicting the run", error), **result)
        if predicted:
            module.fail_json(msg=failure(predicted[0], predicted[1]), **result)
    result.update(changed=True, diff=dict(before=before + "\n", after=after + "\n"))
    if module.check_mode:
        module.exit_json(msg="would change: %s -> %s" % (before, after), **result)

    try:
        status, out = run(p["program"], ANSWERS[p["mode"]], env, p["timeout"])
    except OSError as error:  # it could not be started (no interpreter for a script, say)
        result.update(changed=False)
        result.pop("diff")
        module.fail_json(msg=texts["not_executable"] % p["program"] + ": " + error.strerror, **result)
    said = (out.decode(errors="replace").strip().splitlines() or [""])[-1].strip()
    result.update(rc=status, stdout=out.decode(errors="replace"))
    if status == 0:
        # Reported changed only where the value now holds the mode.
        again = read_tree(module, texts, result, root, "reading the value after the run")
        again.close()
        if again.mode == after:
            module.exit_json(msg="changed: %s -> %s" % (before, after), **result)
    result.update(changed=False)
    result.pop("diff")
    if status is None:
        module.fail_json(msg=texts["timed_out"] % p["timeout"], **result)
    if status == 0:
        module.fail_json(msg=texts["not_held"] % (again.mode, shown(again.path if again.refused else again.value_path())), **result)
    # turbomode says which step failed; the registry tree, looked at again, says why where it can.
    reason = None
    try:
        again = RegistryTree(root)
        try:
            predicted = why_it_fails(again)
        finally:
            again.close()
        reason = predicted[1] if predicted and predicted[0] == status else None
    except OSError:
        pass  # the step's general cause stands
    module.fail_json(msg=failure(status, reason, said), **result)


if __name__ == "__main__":
    main()
