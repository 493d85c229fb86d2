#!/usr/bin/env python3
"""The role's cost beside the floor play's (bench/fleet_floor.yml: one
command task per host that pipes the answer to turbomode), over SSH, side by
side: in every round, for each fleet size and with pipelining on and off,
the floor, a role run that changes every host and one that changes none, the
floor's place among them drawn at random from the printed seed. Prints the
medians and their ratios; asserts no time, but fails if a run fails or
changes other hosts than it should, with each failed host's own message
and ansible-playbook's standard error, whole. Says on standard error what
it runs as it goes.

    cost.py INVENTORY PLAYBOOK FLOOR ROUNDS GROUP:HOSTS...

For docs/fleet-tests.md's large fleets, from the environment:
    FLEET_COST_FORKS=5,hosts   the forks of each run: numbers, or hosts for
                               as many as the group has (50 by default)
    FLEET_COST_PIPELINING=on   with pipelining only (on and off by default)
    FLEET_COST_PSSH=1          also a parallel SSH of the floor's command, one
                               ssh per host, as many at a time as the forks
"""
import json
import os
import random
import shlex
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

inventory, playbook, floor, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
groups = [(g.split(":")[0], int(g.split(":")[1])) for g in sys.argv[5:]]
seed = int(os.environ.get("FLEET_COST_SEED") or random.SystemRandom().randrange(1 << 31))
draw = random.Random(seed)
times = {}  # (group, pipelining, kind) -> seconds of each run
bad = []
largest = max(size for _, size in groups)
# What each host's registry tree holds (a first run sets it): the groups are the
# first N hosts of one list, so a run on one changes the others' too.
stored = ["turbo"] * largest
forks_asked = os.environ.get("FLEET_COST_FORKS", "50").split(",")
pipelinings = (True,) if os.environ.get("FLEET_COST_PIPELINING") == "on" else (True, False)
pssh = os.environ.get("FLEET_COST_PSSH") == "1"
hostvars = json.loads(subprocess.run(["ansible-inventory", "-i", inventory, "--list"], capture_output=True, text=True,
                                     check=True).stdout) if pssh else {}


def forks_of(asked, group):
    return dict(groups)[group] if asked == "hosts" else int(asked)


def parallel_ssh(group, forks, mode):
    """The floor's command over plain ssh, forks at a time: seconds, or a failure noted."""
    names = hostvars[group]["hosts"]
    options = shlex.split(os.environ.get("ANSIBLE_SSH_ARGS", "")) + ["-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no"]

    def one(name):
        v = hostvars["_meta"]["hostvars"][name]
        argv = ["ssh"] + options + ["-o", "ControlPath=%s/pssh-%%C" % os.environ.get("ANSIBLE_SSH_CONTROL_PATH_DIR", "/tmp"),
                                    "-i", v["ansible_ssh_private_key_file"], "-p", str(v["ansible_port"]),
                                    "%s@%s" % (v["ansible_user"], v["ansible_host"]), "echo %s | sudo -n /usr/sbin/turbomode" % mode[0]]
        return subprocess.run(argv, capture_output=True).returncode

    start = time.monotonic()
    with ThreadPoolExecutor(forks) as pool:
        statuses = list(pool.map(one, names))
    seconds = time.monotonic() - start
    if any(statuses):
        bad.append("parallel ssh %s: %d of %d hosts failed" % (group, sum(1 for x in statuses if x), len(names)))
    return seconds


def play(group, pipelining, kind, book, mode, expect_changed, forks=50):
    env = dict(os.environ, ANSIBLE_PIPELINING="1" if pipelining else "0", ANSIBLE_STDOUT_CALLBACK="json")
    argv = ["ansible-playbook", "-i", inventory, "-f", str(forks), book, "-e", "turbomode_hosts=" + group,
            "-e", "turbomode_mode=" + mode, "-e", "answer=" + mode[0]]
    start = time.monotonic()
    out = subprocess.run(argv, env=env, capture_output=True, text=True)
    seconds = time.monotonic() - start
    try:
        stats = json.loads(out.stdout)["stats"]
    except (ValueError, KeyError):
        stats = {}
    changed = sum(1 for s in stats.values() if s["changed"] > 0)
    failed = sum(1 for s in stats.values() if s["failures"] or s["unreachable"])
    size = dict(groups)[group]
    print("  %s, %s, pipelining %s: %.2f s" % (kind, group, "on" if pipelining else "off", seconds),
          file=sys.stderr, flush=True)
    if out.returncode != 0 or failed or len(stats) != size or (
            expect_changed is not None and changed != (size if expect_changed else 0)):
        bad.append("%s %s pipelining=%d: exit %d, %d of %d hosts changed, %d failed%s%s" % (
            kind, group, pipelining, out.returncode, changed, len(stats), failed,
            "".join("\n    %s: %s" % m for m in host_messages(out.stdout)),
            "\n    standard error: " + out.stderr.strip() if out.stderr.strip() else ""))
    return seconds


def host_messages(report):
    """(host, message) of each failed or unreachable host in a JSON report."""
    try:
        plays = json.loads(report)["plays"]
    except (ValueError, KeyError):
        return []
    return sorted((host, str(r.get("msg", "")).replace("\n", " "))
                  for play in plays for task in play["tasks"] for host, r in task["hosts"].items()
                  if r.get("failed") or r.get("unreachable"))


# A first run per group, untimed, so that every registry tree holds a mode.
for group, _ in groups:
    play(group, True, "setup", playbook, "turbo", None)
    bad.clear()

for round_ in range(rounds):
    print("round %d of %d" % (round_ + 1, rounds), file=sys.stderr, flush=True)
    for group, size in groups:
        for asked in forks_asked:
            forks = forks_of(asked, group)
            for pipelining in pipelinings:
                # A larger group's runs left this one's hosts alike again, a
                # smaller one's did not: those are made alike first, untimed.
                if len(set(stored[:size])) > 1:
                    play(group, True, "align", playbook, stored[size - 1], None)
                    stored[:size] = [stored[size - 1]] * size
                held = stored[0]
                mode = "fast" if held == "turbo" else "turbo"
                steps = [("role, changes", playbook, mode, True), ("role, changes nothing", playbook, mode, False)]
                # The floor runs turbomode on every host whatever its registry
                # tree holds; its answer is what the tree holds at its turn, so
                # that it leaves the role's runs as they would be without it. So
                # does the parallel SSH, placed after the floor.
                place = draw.randrange(3)
                steps.insert(place, ("floor", floor, held if place == 0 else mode, True))
                if pssh:
                    steps.insert(place + 1, ("parallel ssh", None, held if place == 0 else mode, True))
                for kind, book, answer_mode, expect in steps:
                    key = (group, asked, pipelining, kind)
                    if book is None:
                        times.setdefault(key, []).append(parallel_ssh(group, forks, answer_mode))
                    else:
                        times.setdefault(key, []).append(play(group, pipelining, kind, book, answer_mode, expect, forks))
                stored[:size] = [mode] * size

print("seed %d (FLEET_COST_SEED=%d draws the same orders); %d rounds, medians in seconds:" % (seed, seed, rounds))
print("| hosts | forks | pipelining | floor | role, run that changes | role, run that changes nothing | within 1.3× |%s" % (
    " parallel ssh |" if pssh else ""))
print("|---|---:|---|---:|---:|---:|---|%s" % ("---:|" if pssh else ""))
for group, size in groups:
    for asked in forks_asked:
        for pipelining in pipelinings:
            f = statistics.median(times[(group, asked, pipelining, "floor")])
            cells, met = [], True
            for kind in ("role, changes", "role, changes nothing"):
                m = statistics.median(times[(group, asked, pipelining, kind)])
                cells.append("%.2f (%.2f×)" % (m, m / f))
                met = met and m / f <= 1.3
            extra = " %.2f |" % statistics.median(times[(group, asked, pipelining, "parallel ssh")]) if pssh else ""
            print("| %d | %d | %s | %.2f | %s | %s |%s" % (size, forks_of(asked, group), "on" if pipelining else "off", f,
                                                            " | ".join(cells), "yes" if met else "no", extra))
for b in bad:
    print("FAIL: cost: " + b)
sys.exit(1 if bad else 0)
