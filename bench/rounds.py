"""Times commands in rounds: one run of each command per round, in an order
drawn at random for every round. A fixed order, or one shifted cyclically,
makes each command always follow the same one, and pay for what that one
left behind (an unsynced rename, a cold cache). The orders come from a seed:
the same seed draws the same orders. Every command gets the same standard
input and is started the same way (no shell); a command that fails ends the
whole run with an error.

Reads its plan as JSON on standard input:
  {"rounds": N, "repeats": R, "warmup": W, "stdin": PATH, "seed": S,
   "commands": [{"name": ..., "argv": [...], "env": {...}}, ...]}
("seed" may be left out: one is drawn, and printed on standard error), and
writes, as JSON, the seed, the times of every run in seconds per repeat, and
the names in the order they ran, per repeat:
  {"seed": S, "repeats": [{"NAME": [t, ...], ...}, ...], "orders": [[NAME, ...], ...]}
"""
import json
import os
import random
import subprocess
import sys
import time


def draw_orders(count, rounds, rng):
    """The order of each round: a permutation of range(count), drawn anew."""
    orders = []
    for _ in range(rounds):
        order = list(range(count))
        rng.shuffle(order)
        orders.append(order)
    return orders


def run(command, stdin_path):
    env = dict(os.environ, **command.get("env", {}))
    with open(stdin_path, "rb") as answer:
        start = time.perf_counter()
        done = subprocess.run(command["argv"], stdin=answer, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=env)
        elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit("%s exited with %d" % (command["name"], done.returncode))
    return elapsed


def main():
    plan = json.load(sys.stdin)
    commands = plan["commands"]
    seed = plan.get("seed")
    if seed is None:
        seed = random.SystemRandom().randrange(1 << 31)
    print("rounds.py: seed %d" % seed, file=sys.stderr)
    rng = random.Random(seed)
    for order in draw_orders(len(commands), plan.get("warmup", 0), rng):
        for i in order:
            run(commands[i], plan["stdin"])
    repeats, orders = [], []
    for _ in range(plan["repeats"]):
        times = {command["name"]: [] for command in commands}
        ran = []
        for order in draw_orders(len(commands), plan["rounds"], rng):
            for i in order:
                times[commands[i]["name"]].append(run(commands[i], plan["stdin"]))
                ran.append(commands[i]["name"])
        repeats.append(times)
        orders.append(ran)
    json.dump({"seed": seed, "repeats": repeats, "orders": orders}, sys.stdout)


if __name__ == "__main__":
    main()
