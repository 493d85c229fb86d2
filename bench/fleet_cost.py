#!/usr/bin/env python3
"""The role's cost beside the floor play's (bench/fleet_floor.yml: one
command task per host that pipes the answer to turbomode), over SSH, side by
side: in every round, for each fleet size and with pipelining on and off,
the floor, a role run that changes every host and one that changes none, the
floor's place among them drawn at random from the printed seed. Prints the
medians and their ratios; asserts no time, but fails if a run fails or
changes other hosts than it should.

    cost.py INVENTORY PLAYBOOK FLOOR ROUNDS GROUP:HOSTS...
"""
import json
import os
import random
import statistics
import subprocess
import sys
import time

inventory, playbook, floor, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
groups = [(g.split(":")[0], int(g.split(":")[1])) for g in sys.argv[5:]]
seed = int(os.environ.get("FLEET_COST_SEED") or random.SystemRandom().randrange(1 << 31))
draw = random.Random(seed)
times = {}  # (group, pipelining, kind) -> seconds of each run
bad = []
stored = {group: "turbo" for group, _ in groups}  # what the stores hold (a first run sets it)


def play(group, pipelining, kind, book, mode, expect_changed):
    env = dict(os.environ, ANSIBLE_PIPELINING="1" if pipelining else "0", ANSIBLE_STDOUT_CALLBACK="json")
    argv = ["ansible-playbook", "-i", inventory, "-f", "50", book, "-e", "turbomode_hosts=" + group,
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
    if out.returncode != 0 or failed or len(stats) != size or changed != (size if expect_changed else 0):
        bad.append("%s %s pipelining=%d: exit %d, %d of %d hosts changed, %d failed: %s" % (
            kind, group, pipelining, out.returncode, changed, len(stats), failed, out.stderr[-300:]))
    return seconds


# A first run per group, untimed, so that every store holds a mode.
for group, _ in groups:
    play(group, True, "setup", playbook, "turbo", None)
    bad.clear()

for round_ in range(rounds):
    for group, _ in groups:
        for pipelining in (True, False):
            mode = "fast" if stored[group] == "turbo" else "turbo"
            steps = [("role, changes", playbook, mode, True), ("role, changes nothing", playbook, mode, False)]
            # The floor runs turbomode on every host whatever the store holds;
            # its answer is what the store holds at its turn, so that it
            # leaves the role's runs as they would be without it.
            place = draw.randrange(3)
            steps.insert(place, ("floor", floor, stored[group] if place == 0 else mode, True))
            for kind, book, answer_mode, expect in steps:
                times.setdefault((group, pipelining, kind), []).append(play(group, pipelining, kind, book, answer_mode, expect))
            stored[group] = mode

print("seed %d (FLEET_COST_SEED=%d draws the same orders); %d rounds, medians in seconds:" % (seed, seed, rounds))
print("| hosts | pipelining | floor | role, run that changes | role, run that changes nothing | within 1.3× |")
print("|---|---|---:|---:|---:|---|")
for group, size in groups:
    for pipelining in (True, False):
        f = statistics.median(times[(group, pipelining, "floor")])
        cells, met = [], True
        for kind in ("role, changes", "role, changes nothing"):
            m = statistics.median(times[(group, pipelining, kind)])
            cells.append("%.2f (%.2f×)" % (m, m / f))
            met = met and m / f <= 1.3
        print("| %d | %s | %.2f | %s | %s |" % (size, "on" if pipelining else "off", f, " | ".join(cells), "yes" if met else "no"))
for b in bad:
    print("FAIL: cost: " + b)
sys.exit(1 if bad else 0)
