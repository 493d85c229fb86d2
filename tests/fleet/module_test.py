#!/usr/bin/env python3
"""The role's Linux module against the stand-in itself: on each registry
tree of a table, made once for root and once for the unprivileged uid 65534 (a run
without become), what the module predicts in check mode (would stay, would
change, the exit status it would fail with, or a failure to read) must be
what the module run for real as the same user then does, with the same
message, and that what turbomode does; after the run the module must read
the value turbomode wrote. Every registry tree goes through the module in check
mode under the system's Python and under the oldest Python at hand (the
image's pyenv 3.6). Also real runs, a hanging program killed with its
children, a string environment, and the key swapped for a link once the
module has opened it. Run as root in a mount namespace of its own (file
systems are mounted for it).

    module_test.py TURBOMODE COLLECTION     COLLECTION: .../ansible_collections/turbomode/fleet
"""
import errno
import glob
import hashlib
import itertools
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

turbomode_built, collection = sys.argv[1:3]
module_file = os.path.join(collection, "plugins", "modules", "turbomode_set.py")
CI = os.environ.get("CI") == "true"
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


# The key, the value's file and its bytes, and the messages, from the tests'
# one list of facts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
import facts  # noqa: E402

(KEY, VALUE_FILE, FAST, TURBO, OPEN_KEY_FAILED, SET_VALUE_FAILED, ROLE_FAILED_1, ROLE_FAILED_2, ROLE_AFTER_2,
 ROLE_WOULD_FAIL_1, ROLE_WOULD_FAIL_2, ROLE_KEY_MISSING, ROLE_TIMED_OUT, ROLE_NOT_HELD, ROLE_NOT_EXECUTABLE,
 ROLE_TREE_FAILED) = facts.read(
    "TREE_KEY_PATH", "TREE_VALUE_FILE", "VALUE_FILE_FAST", "VALUE_FILE_TURBO", "OPEN_KEY_FAILED", "SET_VALUE_FAILED",
    "ROLE_FAILED_1", "ROLE_FAILED_2", "ROLE_AFTER_2", "ROLE_WOULD_FAIL_1", "ROLE_WOULD_FAIL_2", "ROLE_KEY_MISSING",
    "ROLE_TIMED_OUT", "ROLE_NOT_HELD", "ROLE_NOT_EXECUTABLE", "ROLE_TREE_FAILED")
FAST, TURBO = bytes.fromhex(FAST), bytes.fromhex(TURBO)
failures = []
not_run = []  # what could not be run here, and why
mounted = []
os.umask(0o022)
work = tempfile.mkdtemp()
os.chmod(work, 0o755)  # the unprivileged rows reach their registry trees, programs and arguments here

# The programs where the unprivileged user reaches them, wherever the checkout is.
turbomode = os.path.join(work, "turbomode")
module = os.path.join(work, "turbomode_set.py")
shutil.copy(turbomode_built, turbomode)
shutil.copy(module_file, module)
# ansible's module_utils beside a stub package, as Ansible ships them to a
# host, so that any interpreter imports them and nothing else of Ansible's.
import ansible.module_utils  # noqa: E402  (only to find them)

stub = os.path.join(work, "pylib")
os.makedirs(os.path.join(stub, "ansible"))
open(os.path.join(stub, "ansible", "__init__.py"), "w").write(
    "from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n")
os.symlink(os.path.dirname(ansible.module_utils.__file__), os.path.join(stub, "ansible", "module_utils"))
# The collection's module_utils too, where the module imports them from, as
# Ansible packs them with it (a copy: uid 65534 may not reach the checkout).
shutil.copytree(os.path.join(collection, "plugins", "module_utils"),
                os.path.join(stub, "ansible_collections", "turbomode", "fleet", "plugins", "module_utils"),
                ignore=shutil.ignore_patterns("__pycache__"))


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)


def mount(*argv):
    sh("mount", *argv)
    mounted.append(argv[-1])


def python_version(path):
    out = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"], capture_output=True, text=True)
    return tuple(int(n) for n in out.stdout.split(".")) if out.returncode == 0 else None


def pythons():
    """[(name, path for root, path and environment for uid 65534)]: the system's Python 3, which Ansible uses
    on these hosts, and the oldest Python 3 of the image's pyenv tree, bound where uid 65534 reaches it (an
    older one is told the floor by the action: fleet_test.sh). Where a pyenv tree is present, its 3.6 (or the
    oldest this ansible-core takes, if later) must be in it;
    where none is, the module runs under the system's Python alone (said, not failed, under CI too)."""
    found = [("system", "/usr/bin/python3", "/usr/bin/python3", {})]
    versions = os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"), "versions")
    if not os.path.isdir(versions):
        print("NOTE: no pyenv tree at %s: the module runs under the system's Python only" % versions)
        return found
    at_hand = []
    for prefix in glob.glob(os.path.join(glob.escape(versions), "*")):
        for name in ("python3", "python"):
            path = os.path.join(prefix, "bin", name)
            version = python_version(path) if os.access(path, os.X_OK) else None
            if version:
                at_hand.append((version, prefix, path))
                break
    # The oldest the role's docs promise, 3.6, or the oldest this ansible-core's module_utils take, if later
    # (2.19's: 3.8; 2.14's name no version, only a flag).
    import ansible.module_utils.basic as basic
    floor = max((3, 6), basic._PY_MIN if isinstance(basic._PY_MIN, tuple) else (3, 6))
    newer = sorted(entry for entry in at_hand if entry[0] >= floor)
    if not newer or newer[0][0] != floor:
        why = "the pyenv tree at %s has no Python %d.%d, the oldest the role's docs promise with this ansible-core" % (
            (versions,) + floor)
        if CI:
            failures.append(why + " (under CI=true nothing may be skipped)")
        else:
            not_run.append(why)
    for version, prefix, path in newer[:1]:
        bound = os.path.join(work, "python%d.%d" % version)
        os.makedirs(bound)
        mount("--bind", prefix, bound)
        found.append(("%d.%d" % version, path, os.path.join(bound, os.path.relpath(path, prefix)),
                      {"LD_LIBRARY_PATH": os.path.join(bound, "lib")}))
    return found


PYTHONS = pythons()
calls = itertools.count(1)  # the rows run side by side: each call its own arguments' file


# Counts the bytes that the command's read calls returned, of whatever file
# and by whatever means: the kernel adds a reaped child's to the shell's.
COUNTING_READS = ["sh", "-c", '"$@"; s=$?; grep "^rchar:" /proc/$$/io >&2; exit $s', "sh"]


def call(args, check=False, python=PYTHONS[0], user=None, argv=None, reads=None):
    """Runs the module as Ansible would, with args, under the interpreter python, as uid 65534 where user
    is set; returns its JSON result. argv: a driver to run in the module's place. reads: a list, given the
    number of bytes the run read."""
    path = os.path.join(work, "args%d.json" % next(calls))
    payload = dict(args, _ansible_check_mode=check, _ansible_diff=True)
    json.dump({"ANSIBLE_MODULE_ARGS": payload}, open(path, "w"))
    name, as_root, as_user, python_env = python
    env = dict(os.environ, PYTHONPATH=stub, **(python_env if user else {}))
    command = ((AS_NOBODY if user else []) + (COUNTING_READS if reads is not None else []) +
               [as_user if user else as_root] + (argv or [module]) + [path])
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=600, env=env)
    except subprocess.TimeoutExpired:
        return {"failed": True, "msg": "the module did not return within 600 s"}
    if reads is not None:
        counted = [line.split()[1] for line in out.stderr.splitlines() if line.startswith("rchar:")]
        reads.append(int(counted[-1]) if counted else None)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return {"failed": True, "msg": "no JSON: " + out.stdout + out.stderr}


def snapshot(root):
    """Every entry below root, with a file's bytes (temporary files left out)."""
    seen = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            if name.startswith(".tmp."):
                continue
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                seen[path] = "link " + os.readlink(path)
            elif stat.S_ISREG(mode):
                try:
                    with open(path, "rb") as f:
                        data = f.read(1 << 16)
                        seen[path] = data if len(data) < 1 << 16 else hashlib.sha256(data + f.read()).digest()
                except OSError as error:  # the row of a read that fails
                    seen[path] = "unreadable: %s" % error.strerror
            else:
                seen[path] = "kind %o" % stat.S_IFMT(mode)
    return seen


def value(root, key=KEY):
    try:
        return open(os.path.join(root, key, VALUE_FILE), "rb").read()
    except OSError:
        return None


def write(root, rel, data):
    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
    open(os.path.join(root, rel), "wb").write(data)


class Unavailable(Exception):
    """A registry tree this machine cannot make (no loop device, say)."""


def key(root, *rel):
    os.makedirs(os.path.join(root, KEY, *rel), exist_ok=True)


def fill(root):  # a small file system of its own, filled up
    os.makedirs(root)
    mount("-t", "tmpfs", "-o", "size=64k,nr_inodes=64", "tmpfs", root)
    key(root)
    write(root, KEY + "/" + VALUE_FILE, TURBO)
    fill_blocks(root)
    fill_inodes(root)


def fill_blocks(root):
    try:
        with open(os.path.join(root, "filler"), "wb") as f:
            while True:
                f.write(b"x" * 4096)
                f.flush()
    except OSError:
        pass


def fill_inodes(root):
    n = 0
    while True:
        try:
            open(os.path.join(root, "f%d" % n), "wb").close()
            n += 1
        except OSError:
            break


def full_of(what):
    """A file system with only its blocks, or only its inodes, used up: either is full."""
    def make(root):
        os.makedirs(root)
        mount("-t", "tmpfs", "-o", "size=256k,nr_inodes=64" if what == "inodes" else "size=64k,nr_inodes=1000", "tmpfs", root)
        key(root)
        write(root, KEY + "/" + VALUE_FILE, TURBO)
        (fill_inodes if what == "inodes" else fill_blocks)(root)
        left = os.statvfs(root)
        if (left.f_bfree if what == "inodes" else left.f_ffree) == 0:
            raise RuntimeError("filling the %s of %s used up the rest too" % (what, root))
    return make


def read_only(root):
    os.makedirs(root)
    mount("-t", "tmpfs", "tmpfs", root)
    key(root)
    write(root, KEY + "/" + VALUE_FILE, TURBO)
    sh("mount", "-o", "remount,ro", root)


def ext4(root, reserved=5):
    """An ext4 file system of its own at root, in an image through a loop device: chattr's flags on files and
    root's reserved blocks are ext4's (tmpfs has no reserved blocks)."""
    image = root + ".img"
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    os.makedirs(root)
    try:
        sh("mkfs.ext4", "-q", "-F", "-m", str(reserved), image)
        mount("-o", "loop", image, root)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Unavailable("an ext4 image on a loop device: %s" % error)


def chattr_value(flag):
    def make(root):
        ext4(root)
        key(root)
        write(root, KEY + "/" + VALUE_FILE, TURBO)
        sh("chattr", flag, os.path.join(root, KEY, VALUE_FILE))
    return make


def reserved_left(owner):
    """An ext4 whose free blocks are all reserved for root, the key owned by owner."""
    def make(root):
        ext4(root, reserved=50)
        key(root)
        write(root, KEY + "/" + VALUE_FILE, TURBO)
        os.chown(os.path.join(root, KEY), owner, owner)
        with open(os.path.join(root, "filler"), "wb") as f:
            while os.statvfs(root).f_bavail > 0:
                f.write(b"x" * 4096)
                f.flush()
        if os.statvfs(root).f_bfree < 64:
            raise RuntimeError("no reserved blocks left on %s" % root)
    return make


def owned_key(key_owner, mode, value_owner=None, value_mode=0o600, entry=VALUE_FILE):
    """The key owned by key_owner with the given mode; a value file TURBO at entry owned by value_owner (none
    where None), of value_mode."""
    def make(root):
        key(root)
        path = os.path.join(root, KEY)
        if value_owner is not None:
            write(root, KEY + "/" + entry, TURBO)
            os.chown(os.path.join(path, entry), value_owner, value_owner)
            os.chmod(os.path.join(path, entry), value_mode)
        os.chown(path, key_owner, key_owner)
        os.chmod(path, mode)
    return make


def users_key(mode, value_owner=None):
    """The key owned by uid 65534 with the given mode; a value file TURBO owned by value_owner, 0600."""
    return owned_key(NOBODY, mode, value_owner)


def searched_only(mode):
    """The key uid 65534's, the directory above it of the given mode: one that lets others search it but not
    list it (0711) is passed by turbomode's open of the exact spelling."""
    def make(root):
        users_key(0o700)(root)
        os.chmod(os.path.dirname(os.path.join(root, KEY)), mode)
    return make


def sticky_key(key_owner, value_owner, value_mode=0o644, entry=VALUE_FILE):
    """The key of mode 1777 owned by key_owner; a value file TURBO at entry owned by value_owner (none where
    None), of value_mode."""
    return owned_key(key_owner, 0o1777, value_owner, value_mode, entry)


def value_mounted(root):
    """A file of the same file system bound over the value file, in a key that anyone may write."""
    key(root)
    os.chmod(os.path.join(root, KEY), 0o777)
    write(root, KEY + "/" + VALUE_FILE, TURBO)
    write(root, "bound", TURBO)
    mount("--bind", os.path.join(root, "bound"), os.path.join(root, KEY, VALUE_FILE))


def huge_value(size):
    """A sparse value file of size bytes, FAST's bytes first: to be read no further than tells it apart."""
    def make(root):
        key(root)
        write(root, KEY + "/" + VALUE_FILE, FAST)
        os.truncate(os.path.join(root, KEY, VALUE_FILE), size)
    return make


def value_read_fails(root):
    """A value file whose read fails with EIO, on btrfs in an image: its data block, FAST, altered in the
    image so that its checksum no longer holds (and the bytes would read TURBO)."""
    image = root + ".img"
    with open(image, "wb") as f:
        f.truncate(128 << 20)
    os.makedirs(root)
    try:
        sh("mkfs.btrfs", "-q", image)
        sh("mount", "-o", "loop,max_inline=0", image, root)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Unavailable("a btrfs image on a loop device: %s" % error)
    key(root)
    os.chmod(os.path.join(root, KEY), 0o777)
    write(root, KEY + "/" + VALUE_FILE, FAST)
    sh("umount", root)
    with open(image, "r+b") as f:
        data = f.read()
        if data.count(FAST) != 1:
            raise RuntimeError("the image %s holds FAST's bytes %d times, wanted once" % (image, data.count(FAST)))
        f.seek(data.index(FAST))
        f.write(TURBO)
    mount("-o", "loop", image, root)
    try:
        open(os.path.join(root, KEY, VALUE_FILE), "rb").read()
        raise RuntimeError("the value on %s reads, wanted EIO" % image)
    except OSError as error:
        if error.errno != errno.EIO:
            raise


def spellings(name, count=8):
    """ASCII-case spellings of name, the name itself not among them."""
    found = []
    for bits in range(1, 1 << 12):
        spelled = "".join(c.upper() if bits >> (i % 12) & 1 else c.lower() for i, c in enumerate(name))
        if spelled != name and spelled not in found:
            found.append(spelled)
        if len(found) == count:
            break
    return found


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def listed_first(directory, name, first, second):
    """Makes first(path) and second(path) in directory under two spellings of name other than name, so that
    the directory lists first's before second's. The order is the file system's own, so spellings and the
    order of making are tried until it holds."""
    os.makedirs(directory, exist_ok=True)
    for a in spellings(name):
        for b in spellings(name):
            if a == b:
                continue
            for order in [((first, a), (second, b)), ((second, b), (first, a))]:
                for make, spelled in order:
                    make(os.path.join(directory, spelled))
                listed = os.listdir(directory)
                if listed.index(a) < listed.index(b):
                    return
                remove(os.path.join(directory, a))
                remove(os.path.join(directory, b))
    raise RuntimeError("%s never lists the first entry first" % directory)


def link_to(target):
    return lambda path: os.symlink(target, path)


SERVICES = os.path.dirname(KEY)


def link_before_key(root):
    """A link spelled otherwise, to a directory, listed before the key spelled otherwise: no key, passed."""
    os.makedirs(os.path.join(root, "elsewhere"))
    listed_first(os.path.join(root, SERVICES), os.path.basename(KEY), link_to(os.path.join(root, "elsewhere")), os.makedirs)


def link_before_value(root):
    """A link spelled otherwise, to a directory, listed before a value file spelled otherwise holding FAST:
    the link is the value's entry, and is replaced."""
    key(root)
    os.makedirs(os.path.join(root, "elsewhere"))
    listed_first(os.path.join(root, KEY), VALUE_FILE, link_to(os.path.join(root, "elsewhere")),
                 lambda path: open(path, "wb").write(FAST))


def at_builtin_root(root):
    """The registry tree at the module's built-in root, on a tmpfs of this namespace over the nearest directory of it
    that exists."""
    top = root
    while not os.path.isdir(top):
        top = os.path.dirname(top)
    if top == "/":
        raise Unavailable("no directory of %s to mount over but /" % root)
    mount("-t", "tmpfs", "tmpfs", top)
    key(root)
    write(root, KEY + "/" + VALUE_FILE, TURBO)


# Each case: name, how the registry tree is made (in root), the mode asked, and
# options: root=another root than the case's own directory, env=the
# REGISTRY_ROOT given, reason=what the prediction must say (where the key is
# there, but refused, "the key is missing" would mislead), before=the mode
# the module must read, message=the failure it must end with where
# turbomode is not run, reads=the most bytes a run may read. A reason, a
# before or a message is for both callers, or a dict of them by caller
# (ROOT, NOBODY). Each registry tree is made twice, for root and for uid 65534 (a
# run without become); each caller's check-mode verdict, under each Python,
# must be what the module run for real then does, and that turbomode's.
ROOT = None
BUILTIN = "/var/lib/turbomode/registry"  # the module's, and the build's unless it chose another
KELVIN = SERVICES + "/\u212aELMORAX"  # the Kelvin sign: K by Unicode's folding, no ASCII letter
HUGE = 64 << 20
NOT_WRITABLE = "the key's directory is not writable"
STICKY = "the key's directory is sticky and the value's file another user's"
EIO = (ROLE_TREE_FAILED % ("reading the value", ""), os.strerror(errno.EIO))  # how it starts, what it names
CASES = [
    ("empty key", lambda r: key(r), "fast"),
    ("FAST already", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST)), "fast", {"before": "FAST"}),
    ("TURBO to FAST", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, TURBO)), "fast", {"before": "TURBO"}),
    ("another type", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, b"REGV\x01\x00\x00\x00\x00\x00\x00\x00")), "fast"),
    ("short file", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST[:11])), "fast"),
    ("longer file", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST + b"\0")), "fast",
     {"before": "another type or value"}),
    ("a sparse value of 64 MiB, FAST's bytes first", huge_value(HUGE), "fast",
     {"before": "another type or value", "reads": HUGE // 4}),
    ("key in lower case", lambda r: os.makedirs(os.path.join(r, KEY.lower().replace("hkey_local_machine", "HKEY_LOCAL_MACHINE"))), "fast"),
    ("value in lower case, right", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE.lower(), FAST)), "fast"),
    ("value in lower case, wrong", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE.lower(), TURBO)), "fast"),
    ("exact key beside another spelling", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST),
                                                     write(r, KEY[:-8] + "kelmorax/" + VALUE_FILE, TURBO)), "fast"),
    ("two other spellings", lambda r: [os.makedirs(os.path.join(r, SERVICES, k)) for k in ("kelmorax", "Kelmorax", "KELMORAx")], "turbo"),
    ("key spelled with the Kelvin sign", lambda r: os.makedirs(os.path.join(r, KELVIN)), "fast"),
    ("a link listed before the key spelled otherwise", link_before_key, "fast"),
    ("a link listed before the value spelled otherwise", link_before_value, "fast"),
    ("value a directory, another spelling a file", lambda r: (key(r, VALUE_FILE.upper()), write(r, KEY + "/" + VALUE_FILE.lower(), FAST)), "fast"),
    ("exact value a directory", lambda r: key(r, VALUE_FILE), "fast", {"before": "absent"}),
    ("value a link", lambda r: (key(r), write(r, "elsewhere", FAST), os.symlink(os.path.join(r, "elsewhere"), os.path.join(r, KEY, VALUE_FILE))), "fast",
     {"before": "another type or value"}),
    ("value a FIFO", lambda r: (key(r), os.mkfifo(os.path.join(r, KEY, VALUE_FILE))), "fast", {"before": "another type or value"}),
    ("value spelled otherwise a FIFO", lambda r: (key(r), os.mkfifo(os.path.join(r, KEY, VALUE_FILE.lower()))), "fast"),
    ("value a mount point", value_mounted, "fast", {"reason": "the value's file is a mount point"}),
    ("value's read fails (EIO)", value_read_fails, "fast", {"message": EIO}),
    ("key missing", lambda r: os.makedirs(os.path.join(r, SERVICES)), "fast"),
    ("key a link", lambda r: (os.makedirs(os.path.join(r, SERVICES)), os.makedirs(os.path.join(r, "real")),
                              os.symlink(os.path.join(r, "real"), os.path.join(r, KEY))), "fast"),
    ("key a file", lambda r: write(r, KEY, b""), "fast"),
    ("key a file, the key spelled otherwise beside it", lambda r: (write(r, KEY, b""), write(r, KEY[:-8] + "kelmorax/" + VALUE_FILE, TURBO)), "fast"),
    ("hive in lower case", lambda r: os.makedirs(os.path.join(r, KEY.replace("HKEY_LOCAL_MACHINE", "hkey_local_machine"))), "fast"),
    ("root missing", lambda r: None, "fast"),
    ("root a FIFO", lambda r: os.mkfifo(r), "fast"),
    ("REGISTRY_ROOT empty: the built-in root", at_builtin_root, "fast", {"root": BUILTIN, "env": ""}),
    ("key immutable", lambda r: (key(r), sh("chattr", "+i", os.path.join(r, KEY))), "fast"),
    ("key append-only", lambda r: (key(r), sh("chattr", "+a", os.path.join(r, KEY))), "fast"),
    ("value immutable", chattr_value("+i"), "fast"),
    ("value append-only", chattr_value("+a"), "fast"),
    ("read-only file system", read_only, "fast"),
    ("full file system", fill, "fast"),
    ("no block left", full_of("blocks"), "fast"),
    ("no inode left", full_of("inodes"), "fast"),
    ("only root's reserved blocks left", reserved_left(0), "fast"),
    ("only root's reserved blocks left, the key uid 65534's", reserved_left(NOBODY), "fast"),
    ("uid 65534's key, 0700", users_key(0o700), "fast"),
    ("uid 65534's key, 0600", users_key(0o600), "fast", {"reason": {NOBODY: NOT_WRITABLE}}),
    ("uid 65534's key, 0300", users_key(0o300), "fast", {"reason": {NOBODY: "the key cannot be opened"}}),
    ("uid 65534's key, 0000", users_key(0o000), "fast", {"reason": {NOBODY: "the key cannot be opened"}}),
    ("uid 65534's key, root's value unreadable", users_key(0o700, value_owner=0), "fast", {"before": {NOBODY: "unreadable"}}),
    ("root's key", lambda r: key(r), "fast", {"reason": {NOBODY: NOT_WRITABLE}}),
    ("uid 65534's key below a directory others may search, not list (0711)", searched_only(0o711), "fast"),
    ("uid 65534's key below a directory others may not search (0700)", searched_only(0o700), "fast",
     {"reason": {NOBODY: "the key cannot be opened"}}),
    ("sticky key, root's value", sticky_key(0, 0), "fast", {"reason": {NOBODY: STICKY}, "before": "TURBO"}),
    ("sticky key, root's value unreadable", sticky_key(0, 0, 0o600), "fast", {"reason": {NOBODY: STICKY}, "before": {NOBODY: "unreadable"}}),
    ("sticky key, root's value spelled otherwise", sticky_key(0, 0, entry=VALUE_FILE.lower()), "fast", {"reason": {NOBODY: STICKY}}),
    ("sticky key, root's value a link", lambda r: (sticky_key(0, None)(r), os.symlink("elsewhere", os.path.join(r, KEY, VALUE_FILE))),
     "fast", {"reason": {NOBODY: STICKY}}),
    ("sticky key, uid 65534's value", sticky_key(0, NOBODY), "fast"),
    ("sticky key uid 65534's, root's value", sticky_key(NOBODY, 0), "fast"),
    ("sticky key, no value", sticky_key(0, None), "fast"),
]


def verdict(result):
    """The module's verdict: stay, change, the exit status it predicts or met, or its failure's message."""
    if not result.get("failed"):
        return "change" if result.get("changed") else "stay"
    msg = result.get("msg", "")
    for status in ("1", "2", "4", "5"):
        if "(exit status %s)" % status in msg:
            return "status " + status
    return "failed: " + msg


# Status N's messages: in check mode, and after the run with turbomode's own line.
WOULD_FAIL = {"status 1": ROLE_WOULD_FAIL_1, "status 2": ROLE_WOULD_FAIL_2}
FAILED = {"status 1": ROLE_FAILED_1 + ": %s" + facts.role_said(OPEN_KEY_FAILED),
          "status 2": ROLE_FAILED_2 + ": %s" + ROLE_AFTER_2 + facts.role_said(SET_VALUE_FAILED)}


def for_caller(option, user):
    return option.get(user) if isinstance(option, dict) else option


def unavailable(what, why):
    if CI:
        failures.append("%s: cannot be run here: %s (under CI=true nothing may be skipped)" % (what, why))
    else:
        not_run.append("%s: %s" % (what, why))


def check_prediction(label, predicted, options, user):
    """What a check-mode result must be, whatever the run does: a failure changed nothing and has no diff, a
    change has the diff; the reason, the mode read, a failure's message, and the bytes read as the row says."""
    want = verdict(predicted)
    if predicted.get("failed") and (predicted.get("changed") or "diff" in predicted):
        failures.append("%s: a predicted failure came back changed %s, diff %s: wanted changed false and no diff" % (
            label, predicted.get("changed"), predicted.get("diff")))
    if want == "change" and predicted.get("diff") != {"before": "%s\n" % predicted.get("before"), "after": "%s\n" % predicted.get("after")}:
        failures.append("%s: would change, with the diff %s" % (label, predicted.get("diff")))
    msg = predicted.get("msg", "")
    reason, message = for_caller(options.get("reason"), user), for_caller(options.get("message"), user)
    if reason and reason not in msg:
        failures.append("%s: the prediction says %r, wanted it to name %r" % (label, msg, reason))
    if message and not (msg.startswith(message[0]) and message[1] in msg):
        failures.append("%s: the module says %r, wanted %r, naming %r" % (label, msg, message[0] + "...", message[1]))
    if want.startswith("failed: ") and not message:
        failures.append("%s: the module failed: %s" % (label, msg))
    before = for_caller(options.get("before"), user)
    if predicted.get("before") is None or before and predicted.get("before") != before:
        failures.append("%s: read before %r, wanted %r" % (label, predicted.get("before"), before or "a mode read"))


def run_row(index):
    """Makes the row's registry tree for each caller in turn and holds the module to it; returns the lines to print."""
    lines = []
    name, make, mode = CASES[index][:3]
    options = CASES[index][3] if len(CASES[index]) > 3 else {}
    for user in (ROOT, NOBODY):
        who = "uid %d" % NOBODY if user else "root"
        label = "%s, as %s" % (name, who)
        root = options.get("root", os.path.join(work, "tree%d-%s" % (index, "user" if user else "root")))
        given = options.get("env", root)
        if user and not shutil.which("setpriv"):
            unavailable(label, "setpriv, to run as uid %d" % NOBODY)
            continue
        try:
            make(root)
        except Unavailable as why:
            unavailable(label, why)
            continue
        args = dict(mode=mode, program=turbomode, env={"REGISTRY_ROOT": given})
        made = snapshot(root)
        got = {}
        for python in PYTHONS:
            reads = [] if options.get("reads") else None
            predicted = call(args, check=True, python=python, user=user, reads=reads)
            got[python[0]] = predicted
            check_prediction("%s (Python %s)" % (label, python[0]), predicted, options, user)
            if reads is not None and (reads[0] is None or reads[0] > options["reads"]):
                failures.append("%s (Python %s): the module read %s bytes, wanted at most %d" % (label, python[0], reads[0], options["reads"]))
            now = snapshot(root)
            if now != made:
                changed = sorted(path for path in set(now) | set(made) if now.get(path) != made.get(path))
                failures.append("%s: the registry tree changed in check mode (Python %s), wanted as it was: %s" % (label, python[0], changed))
        # The run for real, as the same caller; its verdict is turbomode's
        # where it ran turbomode, and turbomode is run where it did not.
        real = call(args, user=user)
        effect = verdict(real)
        if effect.startswith("status ") and real.get("rc") != int(effect.split()[1]):
            failures.append("%s: the run reports %s, but turbomode exited %s" % (label, effect, real.get("rc")))
        if effect == "stay":
            # A value that already holds the mode is rewritten by turbomode
            # with the same bytes, in the same file: the registry tree looks the same.
            # Run as root, who may write it: the mode read is the same for all.
            answer = b"f\n" if mode == "fast" else b"t\n"
            status = subprocess.run([turbomode], input=answer, capture_output=True, env={"REGISTRY_ROOT": given},
                                    timeout=600).returncode
            if status or snapshot(root) != made:
                failures.append("%s: the module stays, but turbomode %s" % (label, "exited %d" % status if status else "changed the registry tree"))
        elif effect != "change" and snapshot(root) != made:
            failures.append("%s: the run failed (%s) and changed the registry tree" % (label, effect))
        for python, predicted in got.items():
            if verdict(predicted) != effect or bool(predicted.get("changed")) != bool(real.get("changed")):
                failures.append("%s: the module under Python %s predicts %s (changed %s), the run did %s (changed %s): %s" % (
                    label, python, verdict(predicted), predicted.get("changed"), effect, real.get("changed"), real.get("msg")))
            elif effect in FAILED:
                said = predicted.get("msg", "")[len(WOULD_FAIL[effect]) + 2:]
                if predicted.get("msg") != WOULD_FAIL[effect] + ": " + said or real.get("msg") != FAILED[effect] % said:
                    failures.append("%s: the module under Python %s predicts %r, the run said %r, wanted %r" % (
                        label, python, predicted.get("msg"), real.get("msg"), FAILED[effect] % said))
        if effect == "change":
            # The module reads what turbomode wrote, and says so.
            for python in PYTHONS:
                again = call(args, check=True, python=python, user=user)
                if verdict(again) != "stay" or again.get("before") != mode.upper():
                    failures.append("%s: after the run the module under Python %s reads %s (%s)" % (
                        label, python[0], again.get("before"), again.get("msg")))
        lines.append("%-62s module: %-9s run: %s" % (label, "/".join(sorted(set(verdict(r) for r in got.values()))), effect))
    return lines


# Rows side by side, each on registry trees of its own (the two callers of a row in
# turn: the built-in root's is one place); reported in the table's order.
with ThreadPoolExecutor(max_workers=4) as pool:
    for lines in pool.map(run_row, range(len(CASES))):
        print("\n".join(lines))

# Real runs, under each interpreter: a first run on a key spelled otherwise,
# with no time limit, changed with the diff; then nothing to do; a string
# environment; a failure named with turbomode's own line; an exit 0 that
# leaves the value as it was; a program that cannot be started.
lower_key = KEY.replace("KELMORAX", "kelmorax")
exits_0 = os.path.join(work, "exits-0")
open(exits_0, "w").write("#!/bin/sh\nexit 0\n")
no_interpreter = os.path.join(work, "no-interpreter")
open(no_interpreter, "wb").write(b"\x7fELF not a program\n")
for program in (exits_0, no_interpreter):
    os.chmod(program, 0o755)
missing = os.path.join(work, "nokey")
os.makedirs(missing)
for python in PYTHONS:
    label = "real run (Python %s)" % python[0]
    root = os.path.join(work, "real-" + python[0])
    os.makedirs(os.path.join(root, lower_key))
    first = call(dict(mode="turbo", program=turbomode, env={"REGISTRY_ROOT": root}, timeout=0), python=python)
    if not first.get("changed") or first.get("diff") != {"before": "absent\n", "after": "TURBO\n"}:
        failures.append("%s, no time limit: %s, wanted changed with the diff absent -> TURBO" % (label, first))
    if value(root, lower_key) != TURBO:
        failures.append("%s: the value is %r, wanted TURBO's %r" % (label, value(root, lower_key), TURBO))
    second = call(dict(mode="turbo", program=turbomode, env={"REGISTRY_ROOT": root}), python=python)
    if second.get("changed") or second.get("failed"):
        failures.append("second %s: %s, wanted neither changed nor failed" % (label, second))
    as_string = call(dict(mode="fast", program=turbomode, env="REGISTRY_ROOT=" + root), python=python)
    if not as_string.get("changed") or value(root, lower_key) != FAST:
        failures.append("%s, environment as a string: %s, wanted changed to FAST" % (label, as_string))
    failed = call(dict(mode="fast", program=turbomode, env={"REGISTRY_ROOT": missing}), python=python)
    want = ROLE_FAILED_1 + ": " + ROLE_KEY_MISSING + facts.role_said(OPEN_KEY_FAILED)
    if failed.get("msg") != want:
        failures.append("%s, missing key: %r, wanted %r" % (label, failed.get("msg"), want))
    held = call(dict(mode="turbo", program=exits_0, env={"REGISTRY_ROOT": root}), python=python)
    want = ROLE_NOT_HELD % ("FAST", os.path.join(root, lower_key, VALUE_FILE))
    if not held.get("failed") or held.get("changed") or held.get("msg") != want:
        failures.append("%s, exit 0 with the value as it was: %s, wanted failed, not changed, %r" % (label, held, want))
    unstartable = call(dict(mode="turbo", program=no_interpreter, env={"REGISTRY_ROOT": root}), python=python)
    if not unstartable.get("failed") or not unstartable.get("msg", "").startswith(ROLE_NOT_EXECUTABLE % no_interpreter + ": "):
        failures.append("%s, a program that cannot be started: %s" % (label, unstartable))

    # A program that hangs, with a child of its own: stopped at the limit,
    # the child too, and named.
    hang = os.path.join(work, "hang")
    marker = "turbomode-module-test-%d" % os.getpid()
    open(hang, "w").write("#!/bin/bash\n(exec -a %s sleep 600) &\nexec -a %s sleep 600\n" % (marker, marker))
    os.chmod(hang, 0o755)
    hung = call(dict(mode="fast", program=hang, env={"REGISTRY_ROOT": root}, timeout=1, force=True), python=python)
    if hung.get("msg") != ROLE_TIMED_OUT % 1:
        failures.append("%s, hanging program: %r, wanted %r" % (label, hung.get("msg"), ROLE_TIMED_OUT % 1))
    left = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout.split()
    if left:
        failures.append("%s, hanging program: processes left: %s" % (label, left))
        for pid in left:  # the test's own, by their ids
            os.kill(int(pid), 9)

    # The key swapped for a link to a directory outside the registry tree, with the
    # value TURBO, right after the module has opened the key (its first
    # os.open of the key's name): the module still reads the key it opened,
    # FAST, and nothing outside the registry tree.
    root = os.path.join(work, "swapped-" + python[0])
    key(root)
    write(root, KEY + "/" + VALUE_FILE, FAST)
    secret = os.path.join(work, "secret-" + python[0])
    write(secret, VALUE_FILE, TURBO)
    os.chmod(secret, 0o700)
    driver = os.path.join(work, "swap_driver.py")
    open(driver, "w").write(r'''
import os, runpy, sys
# Imported first, so that Python 3.8's pathlib keeps the real os.open in its
# accessor class (the function below put there would be bound, and called
# with one argument too many): ansible-core 2.19's module_utils import it.
import pathlib  # noqa: F401
key, secret, module = sys.argv[1:4]
real_open = os.open

def swapping_open(path, flags, mode=0o777, *, dir_fd=None):
    fd = real_open(path, flags, mode, dir_fd=dir_fd)
    if os.fsencode(path) == os.fsencode(os.path.basename(key)) and not os.path.islink(key):
        os.rename(key, key + ".moved")
        os.symlink(secret, key)
    return fd

os.open = swapping_open
sys.argv = [module] + sys.argv[4:]
runpy.run_path(module, run_name="__main__")
''')
    swapped = call(dict(mode="fast", program=turbomode, env={"REGISTRY_ROOT": root}), check=True, python=python,
                   argv=[driver, os.path.join(root, KEY), secret, module])
    if not os.path.islink(os.path.join(root, KEY)):
        failures.append("%s, key swapped: the swap was never made: the module no longer opens the key by os.open (%s)" % (label, swapped.get("msg")))
    elif verdict(swapped) != "stay" or swapped.get("before") != "FAST":
        failures.append("%s, key swapped for a link once opened: %s, wanted stay with FAST before" % (label, swapped.get("msg")))

# The module's own checks, without its action: the time limit refused
# outside 0 to the longest wait (that one taken, turbomode run under it),
# naming the option; the env kept out of the result, the registry root (the result's store) not.
sys.path.insert(0, stub)
from ansible_collections.turbomode.fleet.plugins.module_utils.turbomode import MAX_TIMEOUT  # noqa: E402

root = os.path.join(work, "limits")
key(root)
for timeout, refused in [(-1, True), (MAX_TIMEOUT + 1, True), (10 ** 20, True), (MAX_TIMEOUT, False), (0, False)]:
    got = call(dict(mode="fast", program=turbomode, env={"REGISTRY_ROOT": root}, timeout=timeout, force=True))
    if refused != bool(got.get("failed")) or (refused and "timeout" not in got.get("msg", "")) or (not refused and not got.get("changed")):
        failures.append("timeout %d: %s, wanted %s" % (timeout, got.get("msg"), "refused naming timeout" if refused else "a run"))
secret = "not-for-the-log-4711"
got = call(dict(mode="turbo", program=turbomode, env={"REGISTRY_ROOT": root, "API_TOKEN": secret}))
if secret in json.dumps(got) or got.get("store") != root or not got.get("changed"):
    failures.append("env with an API_TOKEN: %s, wanted changed, the registry root %s reported as store and no token" % (got, root))

for path in glob.glob(os.path.join(glob.escape(work), "tree*")):
    subprocess.run(["chattr", "-R", "-i", "-a", path], capture_output=True)
for path in reversed(mounted):
    subprocess.run(["umount", "-l", path], capture_output=True)
shutil.rmtree(work, ignore_errors=True)
print("the module ran under Python %s" % ", ".join(python[0] for python in PYTHONS))
for n in not_run:
    print("NOT RUN: module: " + n)
for f in failures:
    print("FAIL: module: " + f)
sys.exit(1 if failures else 0)
