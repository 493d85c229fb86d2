"""Times commands in strict rotation: one run of each command in turn, the
order shifted by one every round, so that no command always runs first or
last, where a shared machine's disk treats it differently. Every command
gets the same standard input and is started the same way (no shell).

Reads its plan as JSON on standard input:
  {"rounds": N, "repeats": R, "warmup": W, "stdin": PATH,
   "commands": [{"name": ..., "argv": [...], "env": {...}}, ...]}
and writes, as JSON, the times of every run in seconds, per repeat:
  [{"NAME": [t, ...], ...}, ...]   (one mapping per repeat)
"""
import json
import os
import subprocess
import sys
import time

plan = json.load(sys.stdin)
commands = plan["commands"]


def run(command):
    env = dict(os.environ, **command.get("env", {}))
    with open(plan["stdin"], "rb") as answer:
        start = time.perf_counter()
        done = subprocess.run(command["argv"], stdin=answer, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=env)
        elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s exited with %d" % (command["name"], done.returncode))
    return elapsed


for _ in range(plan.get("warmup", 0)):
    for command in commands:
        run(command)
repeats = []
for _ in range(plan["repeats"]):
    times = {command["name"]: [] for command in commands}
    for round_number in range(plan["rounds"]):
        shift = round_number % len(commands)
        for command in commands[shift:] + commands[:shift]:
            times[command["name"]].append(run(command))
    repeats.append(times)
json.dump(repeats, sys.stdout)
