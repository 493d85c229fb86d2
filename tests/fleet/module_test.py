#!/usr/bin/env python3
"""The role's Linux module against the stand-in itself: on each store of a
table, what the module predicts in check mode (would stay, would change, or
the exit status it would fail with) must be what turbomode then does, run
as the same user, and after turbomode's run the module must read the value
turbomode wrote. Every store goes through the module under the system's
Python and under the oldest Python at hand (the image's pyenv 3.6). Also
real runs, a hanging program killed with its children, a string
environment, and the key swapped for a link once the module has opened it.
Run as root in a mount namespace of its own (file systems are mounted for
it; some rows run as the unprivileged uid 65534, as a run without become).

    module_test.py TURBOMODE COLLECTION     COLLECTION: .../ansible_collections/turbomode/fleet
"""
import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

turbomode_built, collection = sys.argv[1:3]
module_file = os.path.join(collection, "plugins", "modules", "turbomode_set.py")
CI = os.environ.get("CI") == "true"
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]


# The key, the value's file and its bytes, and the messages, from the tests'
# one list of facts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
import facts  # noqa: E402

(KEY, VALUE_FILE, FAST, TURBO, OPEN_KEY_FAILED, ROLE_FAILED_1, ROLE_KEY_MISSING, ROLE_TIMED_OUT, ROLE_NOT_HELD,
 ROLE_NOT_EXECUTABLE) = facts.read(
    "STORE_KEY_PATH", "STORE_VALUE_FILE", "VALUE_FILE_FAST", "VALUE_FILE_TURBO", "OPEN_KEY_FAILED", "ROLE_FAILED_1",
    "ROLE_KEY_MISSING", "ROLE_TIMED_OUT", "ROLE_NOT_HELD", "ROLE_NOT_EXECUTABLE")
FAST, TURBO = bytes.fromhex(FAST), bytes.fromhex(TURBO)
failures = []
not_run = []  # what could not be run here, and why
mounted = []
os.umask(0o022)
work = tempfile.mkdtemp()
os.chmod(work, 0o755)  # the unprivileged rows reach their stores, programs and arguments here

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
    on these hosts, and the oldest Python 3 of the image's pyenv tree, bound where uid 65534 reaches it. Also
    the newest interpreter older than 3.6 there, or None. Where a pyenv tree is present, its 3.6 (or the oldest
    this ansible-core takes, if later) must be in it;
    where none is, the module runs under the system's Python alone (said, not failed, under CI too)."""
    found = [("system", "/usr/bin/python3", "/usr/bin/python3", {})]
    versions = os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"), "versions")
    if not os.path.isdir(versions):
        print("NOTE: no pyenv tree at %s: the module runs under the system's Python only" % versions)
        return found, None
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
    older = [entry for entry in at_hand if entry[0] < (3, 6)]  # for the module's own refusal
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
    too_old = max(older) if older else None
    return found, too_old and ("%d.%d" % too_old[0], too_old[2], too_old[2], {})


PYTHONS, TOO_OLD = pythons()
calls = [0]


def call(args, check=False, python=PYTHONS[0], user=None, argv=None):
    """Runs the module as Ansible would, with args, under the interpreter python, as uid 65534 where user
    is set; returns its JSON result. argv: a driver to run in the module's place."""
    calls[0] += 1
    path = os.path.join(work, "args%d.json" % calls[0])
    payload = dict(args, _ansible_check_mode=check, _ansible_diff=True)
    json.dump({"ANSIBLE_MODULE_ARGS": payload}, open(path, "w"))
    name, as_root, as_user, python_env = python
    env = dict(os.environ, PYTHONPATH=stub, **(python_env if user else {}))
    command = (AS_NOBODY + [as_user] if user else [as_root]) + (argv or [module]) + [path]
    try:
        out = subprocess.run(command, capture_output=True, text=True, timeout=600, env=env)
    except subprocess.TimeoutExpired:
        return {"failed": True, "msg": "the module did not return within 600 s"}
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
                seen[path] = open(path, "rb").read()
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
    """A store this machine cannot make (no loop device, say)."""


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


def users_key(mode, value_owner=None):
    """The key owned by uid 65534 with the given mode; a value file TURBO owned by value_owner, 0600."""
    def make(root):
        key(root)
        path = os.path.join(root, KEY)
        if value_owner is not None:
            write(root, KEY + "/" + VALUE_FILE, TURBO)
            os.chown(os.path.join(path, VALUE_FILE), value_owner, value_owner)
            os.chmod(os.path.join(path, VALUE_FILE), 0o600)
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, mode)
    return make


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
    """The store at the module's built-in root, on a tmpfs of this namespace over the nearest directory of it
    that exists."""
    top = root
    while not os.path.isdir(top):
        top = os.path.dirname(top)
    if top == "/":
        raise Unavailable("no directory of %s to mount over but /" % root)
    mount("-t", "tmpfs", "tmpfs", top)
    key(root)
    write(root, KEY + "/" + VALUE_FILE, TURBO)


# Each case: name, how the store is made (in root), the mode asked, and
# options: as=uid 65534 (a run without become), root=another root than the
# case's own directory, env=the REGISTRY_ROOT given, reason=what the
# prediction must say (where the key is there, but refused, "the key is
# missing" would mislead). The module's verdict and turbomode's exit status
# must agree.
BUILTIN = "/var/lib/turbomode/registry"  # the module's, and the build's unless it chose another
KELVIN = SERVICES + "/\u212aELMORAX"  # the Kelvin sign: K by Unicode's folding, no ASCII letter
CASES = [
    ("empty key", lambda r: key(r), "fast"),
    ("FAST already", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST)), "fast"),
    ("TURBO to FAST", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, TURBO)), "fast"),
    ("another type", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, b"REGV\x01\x00\x00\x00\x00\x00\x00\x00")), "fast"),
    ("short file", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST[:11])), "fast"),
    ("longer file", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST + b"\0")), "fast"),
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
    ("exact value a directory", lambda r: key(r, VALUE_FILE), "fast"),
    ("value a link", lambda r: (key(r), write(r, "elsewhere", FAST), os.symlink(os.path.join(r, "elsewhere"), os.path.join(r, KEY, VALUE_FILE))), "fast"),
    ("value a FIFO", lambda r: (key(r), os.mkfifo(os.path.join(r, KEY, VALUE_FILE))), "fast"),
    ("value spelled otherwise a FIFO", lambda r: (key(r), os.mkfifo(os.path.join(r, KEY, VALUE_FILE.lower()))), "fast"),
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
    ("without become: only root's reserved blocks left", reserved_left(NOBODY), "fast", {"as": NOBODY}),
    ("without become: the caller's key, 0700", users_key(0o700), "fast", {"as": NOBODY}),
    ("without become: the caller's key, 0600", users_key(0o600), "fast", {"as": NOBODY, "reason": "the key's directory is not writable"}),
    ("without become: the caller's key, 0300", users_key(0o300), "fast", {"as": NOBODY, "reason": "the key cannot be opened"}),
    ("without become: the caller's key, 0000", users_key(0o000), "fast", {"as": NOBODY, "reason": "the key cannot be opened"}),
    ("without become: root's key", lambda r: key(r), "fast", {"as": NOBODY}),
    ("without become: root's value, unreadable", users_key(0o700, value_owner=0), "fast", {"as": NOBODY}),
]


def verdict(result):
    """The module's check-mode verdict: stay, change, or the exit status it predicts."""
    if not result.get("failed"):
        return "change" if result.get("changed") else "stay"
    msg = result.get("msg", "")
    for status in ("1", "2", "4", "5"):
        if "(exit status %s)" % status in msg:
            return "status " + status
    return "failed: " + msg


def unavailable(what, why):
    if CI:
        failures.append("%s: cannot be run here: %s (under CI=true nothing may be skipped)" % (what, why))
    else:
        not_run.append("%s: %s" % (what, why))


def as_user(user):
    return AS_NOBODY if user else []


for index, case in enumerate(CASES):
    name, make, mode = case[:3]
    options = case[3] if len(case) > 3 else {}
    root = options.get("root", os.path.join(work, "store%d" % index))
    given = options.get("env", root)
    user = options.get("as")
    if user and not shutil.which("setpriv"):
        unavailable(name, "setpriv, to run as uid %d" % NOBODY)
        continue
    try:
        make(root)
    except Unavailable as why:
        unavailable(name, why)
        continue
    args = dict(mode=mode, program=turbomode, env={"REGISTRY_ROOT": given})
    made = snapshot(root)
    got = {}
    for python in PYTHONS:
        predicted = call(args, check=True, python=python, user=user)
        got[python[0]] = verdict(predicted)
        now = snapshot(root)
        if now != made:
            changed = sorted(path for path in set(now) | set(made) if now.get(path) != made.get(path))
            failures.append("%s: the store changed in check mode (Python %s), wanted as it was: %s" % (name, python[0], changed))
        if options.get("reason") and options["reason"] not in predicted.get("msg", ""):
            failures.append("%s: the prediction says %r (Python %s), wanted it to name %r" % (name, predicted.get("msg"), python[0], options["reason"]))
        if predicted.get("before") is None:
            failures.append("%s: no before in %s (Python %s)" % (name, predicted, python[0]))
    answer = b"f\n" if mode == "fast" else b"t\n"
    status = subprocess.run(as_user(user) + [turbomode], input=answer, capture_output=True, env={"REGISTRY_ROOT": given},
                            timeout=600).returncode
    # A value that already holds the mode is rewritten by turbomode with the
    # same bytes, in the same file: the store looks the same afterwards.
    effect = "status %d" % status if status else "stay" if snapshot(root) == made else "change"
    for python, predicted in got.items():
        if predicted != effect:
            failures.append("%s: the module under Python %s predicts %s, turbomode did %s" % (name, python, predicted, effect))
    if status == 0:
        # The module reads what turbomode wrote, and says so.
        for python in PYTHONS:
            again = call(args, check=True, python=python, user=user)
            if verdict(again) != "stay" or again.get("before") != mode.upper():
                failures.append("%s: after turbomode's run the module under Python %s reads %s (%s)" % (
                    name, python[0], again.get("before"), again.get("msg")))
    print("%-52s module: %-9s turbomode: %s" % (name, "/".join(sorted(set(got.values()))), effect))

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

    # The key swapped for a link to a directory outside the store, with the
    # value TURBO, right after the module has opened the key (its first
    # os.open of the key's name): the module still reads the key it opened,
    # FAST, and nothing outside the store.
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

# An interpreter older than the role promises: a failure that says so, no traceback.
if TOO_OLD:
    old = call(dict(mode="fast", program=turbomode, env={"REGISTRY_ROOT": missing}), python=TOO_OLD)
    if not old.get("failed") or TOO_OLD[0] not in old.get("msg", ""):
        failures.append("Python %s: %s" % (TOO_OLD[0], old.get("msg")))

for path in [os.path.join(work, "store%d" % i) for i in range(len(CASES))]:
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
