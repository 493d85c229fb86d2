#!/usr/bin/env python3
"""The role's Linux module against the stand-in itself: on each store of a
table, what the module predicts in check mode (would stay, would change, or
the exit status it would fail with) must be what turbomode then does, and
after turbomode's run the module must read the value turbomode wrote. Also
a real run, a hanging program killed with its children, and a string
environment. Run as root in a mount namespace of its own (read-only and
full file systems are mounted for it).

    module_test.py TURBOMODE MODULE TEXTS_YAML
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import yaml

turbomode, module, texts_file = sys.argv[1:4]
texts = yaml.safe_load(open(texts_file))["__turbomode_texts"]

# The key, the value's file and its bytes, and the messages, from the tests'
# one list of facts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
import facts  # noqa: E402

KEY, VALUE_FILE, FAST, TURBO, OPEN_KEY_FAILED, ROLE_FAILED_1, ROLE_KEY_MISSING, ROLE_TIMED_OUT = facts.read(
    "STORE_KEY_PATH", "STORE_VALUE_FILE", "VALUE_FILE_FAST", "VALUE_FILE_TURBO", "OPEN_KEY_FAILED", "ROLE_FAILED_1",
    "ROLE_KEY_MISSING", "ROLE_TIMED_OUT")
FAST, TURBO = bytes.fromhex(FAST), bytes.fromhex(TURBO)
failures = []
work = tempfile.mkdtemp()


def sh(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)


def call(args, check=False):
    """Runs the module as Ansible would, with args; returns its JSON result."""
    path = os.path.join(work, "args.json")
    payload = dict(args, texts=texts, _ansible_check_mode=check, _ansible_diff=True)
    json.dump({"ANSIBLE_MODULE_ARGS": payload}, open(path, "w"))
    try:
        out = subprocess.run(["/usr/bin/python3", module, path], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return {"failed": True, "msg": "the module did not return within 120 s"}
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
            if os.path.islink(path):
                seen[path] = "link " + os.readlink(path)
            elif os.path.isfile(path):
                seen[path] = open(path, "rb").read()
            else:
                seen[path] = "dir"
    return seen


def value(root):
    try:
        return open(os.path.join(root, KEY, VALUE_FILE), "rb").read()
    except OSError:
        return None


def write(root, rel, data):
    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
    open(os.path.join(root, rel), "wb").write(data)


# Each case: name, how the store is made (in root), the mode asked. The
# module's verdict and turbomode's exit status must agree.
def key(root, *rel):
    os.makedirs(os.path.join(root, KEY, *rel), exist_ok=True)


def fill(root):  # a small file system of its own, filled up
    os.makedirs(root)
    sh("mount", "-t", "tmpfs", "-o", "size=64k,nr_inodes=64", "tmpfs", root)
    key(root)
    write(root, KEY + "/" + VALUE_FILE, TURBO)
    try:
        with open(os.path.join(root, "filler"), "wb") as f:
            while True:
                f.write(b"x" * 4096)
                f.flush()
    except OSError:
        pass
    n = 0
    while True:  # the inodes too
        try:
            open(os.path.join(root, "f%d" % n), "wb").close()
            n += 1
        except OSError:
            break


def read_only(root):
    os.makedirs(root)
    sh("mount", "-t", "tmpfs", "tmpfs", root)
    key(root)
    write(root, KEY + "/" + VALUE_FILE, TURBO)
    sh("mount", "-o", "remount,ro", root)


CASES = [
    ("empty key", lambda r: key(r), "fast"),
    ("FAST already", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST)), "fast"),
    ("TURBO to FAST", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, TURBO)), "fast"),
    ("another type", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, b"REGV\x01\x00\x00\x00\x00\x00\x00\x00")), "fast"),
    ("short file", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST[:11])), "fast"),
    ("key in lower case", lambda r: os.makedirs(os.path.join(r, "HKEY_LOCAL_MACHINE/system/currentcontrolset/services/kelmorax")), "fast"),
    ("value in lower case, right", lambda r: (key(r), write(r, KEY + "/@quendalturbomode", FAST)), "fast"),
    ("value in lower case, wrong", lambda r: (key(r), write(r, KEY + "/@quendalturbomode", TURBO)), "fast"),
    ("exact key beside another spelling", lambda r: (key(r), write(r, KEY + "/" + VALUE_FILE, FAST),
                                                     write(r, KEY[:-8] + "kelmorax/@QuendalTurboMode", TURBO)), "fast"),
    ("two other spellings", lambda r: [os.makedirs(os.path.join(r, "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services", k)) for k in ("kelmorax", "Kelmorax", "KELMORAx")], "turbo"),
    ("value a directory, another spelling a file", lambda r: (key(r, "@QUENDALTURBOMODE"), write(r, KEY + "/@quendalturbomode", FAST)), "fast"),
    ("exact value a directory", lambda r: key(r, VALUE_FILE), "fast"),
    ("value a link", lambda r: (key(r), write(r, "elsewhere", FAST), os.symlink(os.path.join(r, "elsewhere"), os.path.join(r, KEY, VALUE_FILE))), "fast"),
    ("key missing", lambda r: os.makedirs(os.path.join(r, "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services")), "fast"),
    ("key a link", lambda r: (os.makedirs(os.path.join(r, "HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services")), os.makedirs(os.path.join(r, "real")),
                              os.symlink(os.path.join(r, "real"), os.path.join(r, KEY))), "fast"),
    ("key a file", lambda r: write(r, KEY, b""), "fast"),
    ("key a file, the key spelled otherwise beside it", lambda r: (write(r, KEY, b""), write(r, KEY[:-8] + "kelmorax/" + VALUE_FILE, TURBO)), "fast"),
    ("hive in lower case", lambda r: os.makedirs(os.path.join(r, "hkey_local_machine/System/CurrentControlSet/Services/KELMORAX")), "fast"),
    ("root missing", lambda r: None, "fast"),
    ("key immutable", lambda r: (key(r), sh("chattr", "+i", os.path.join(r, KEY))), "fast"),
    ("key append-only", lambda r: (key(r), sh("chattr", "+a", os.path.join(r, KEY))), "fast"),
    ("read-only file system", read_only, "fast"),
    ("full file system", fill, "fast"),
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


for index, (name, make, mode) in enumerate(CASES):
    root = os.path.join(work, "store%d" % index)
    make(root)
    args = dict(mode=mode, program=turbomode, env={"REGISTRY_ROOT": root})
    made = snapshot(root)
    predicted = call(args, check=True)
    got = verdict(predicted)
    now = snapshot(root)
    if now != made:
        changed = sorted(path for path in set(now) | set(made) if now.get(path) != made.get(path))
        failures.append("%s: the store changed in check mode, wanted as it was: %s" % (name, changed))
    if predicted.get("before") is None:
        failures.append("%s: no before in %s" % (name, predicted))
    answer = b"f\n" if mode == "fast" else b"t\n"
    status = subprocess.run([turbomode], input=answer, capture_output=True, env={"REGISTRY_ROOT": root}).returncode
    # A value that already holds the mode is rewritten by turbomode with the
    # same bytes, in the same file: the store looks the same afterwards.
    effect = "status %d" % status if status else "stay" if snapshot(root) == made else "change"
    if got != effect:
        failures.append("%s: the module predicts %s, turbomode did %s (%s)" % (name, got, effect, predicted.get("msg")))
    if status == 0:
        # The module reads what turbomode wrote, and says so.
        again = call(args, check=True)
        if verdict(again) != "stay" or again.get("before") != mode.upper():
            failures.append("%s: after turbomode's run the module reads %s (%s), wanted %s" % (name, again.get("before"), again.get("msg"),
                                                                                             mode.upper()))
    print("%-45s module: %-9s turbomode: %s" % (name, got, effect))

# A real run: changed with the diff, then nothing to do; a failure named
# with turbomode's own line; a string environment names the store.
root = os.path.join(work, "real")
key(root)
first = call(dict(mode="turbo", program=turbomode, env={"REGISTRY_ROOT": root}))
if not first.get("changed") or first.get("diff") != {"before": "absent\n", "after": "TURBO\n"}:
    failures.append("real run: %s, wanted changed with the diff absent -> TURBO" % first)
if value(root) != TURBO:
    failures.append("real run: the value is %r, wanted TURBO's %r" % (value(root), TURBO))
second = call(dict(mode="turbo", program=turbomode, env={"REGISTRY_ROOT": root}))
if second.get("changed") or second.get("failed"):
    failures.append("second real run: %s, wanted neither changed nor failed" % second)
as_string = call(dict(mode="fast", program=turbomode, env="REGISTRY_ROOT=" + root))
if not as_string.get("changed") or value(root) != FAST:
    failures.append("environment as a string: %s and the value %r, wanted changed to FAST's %r" % (as_string, value(root), FAST))
missing = os.path.join(work, "nokey")
os.makedirs(missing)
failed = call(dict(mode="fast", program=turbomode, env={"REGISTRY_ROOT": missing}))
want = ROLE_FAILED_1 + ": " + ROLE_KEY_MISSING + facts.role_said(OPEN_KEY_FAILED)
if failed.get("msg") != want:
    failures.append("missing key, real run: %r, wanted %r" % (failed.get("msg"), want))

# A program that hangs, with a child of its own: stopped at the limit, the
# child too, and named.
hang = os.path.join(work, "hang")
marker = "turbomode-module-test-%d" % os.getpid()
open(hang, "w").write("#!/bin/bash\n(exec -a %s sleep 600) &\nexec -a %s sleep 600\n" % (marker, marker))
os.chmod(hang, 0o755)
hung = call(dict(mode="fast", program=hang, env={"REGISTRY_ROOT": root}, timeout=1, force=True))
if hung.get("msg") != ROLE_TIMED_OUT % 1:
    failures.append("hanging program: %r, wanted %r" % (hung.get("msg"), ROLE_TIMED_OUT % 1))
left = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout.split()
if left:
    failures.append("hanging program: processes left: %s" % left)
    for pid in left:  # the test's own, by their ids
        os.kill(int(pid), 9)

for path in [os.path.join(work, "store%d" % i) for i in range(len(CASES))]:
    subprocess.run(["chattr", "-R", "-i", "-a", path], capture_output=True)
    subprocess.run(["umount", path], capture_output=True)
shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print("FAIL: module: " + f)
sys.exit(1 if failures else 0)
