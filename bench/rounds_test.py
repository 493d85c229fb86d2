"""Tests of bench/rounds.py: the orders it draws, and that a failing command
fails the run. run.sh runs them before it times anything."""
import collections
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds  # noqa: E402

ROUNDS_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rounds.py")


def run_plan(plan):
    return subprocess.run([sys.executable, ROUNDS_PY], input=json.dumps(plan), capture_output=True, text=True)


class Orders(unittest.TestCase):
    def test_every_round_runs_every_command_once(self):
        for order in rounds.draw_orders(4, 200, random.Random(1)):
            self.assertEqual(sorted(order), [0, 1, 2, 3])

    def test_the_seed_decides_the_orders(self):
        self.assertEqual(rounds.draw_orders(4, 50, random.Random(7)), rounds.draw_orders(4, 50, random.Random(7)))
        self.assertNotEqual(rounds.draw_orders(4, 50, random.Random(7)), rounds.draw_orders(4, 50, random.Random(8)))

    def test_no_command_keeps_the_same_neighbour(self):
        # Over the whole sequence of runs, as the machine sees it, each
        # command follows each of the others about equally often, and stands
        # at each place in a round about equally often.
        count, n_rounds = 4, 1200
        orders = rounds.draw_orders(count, n_rounds, random.Random(3))
        sequence = [i for order in orders for i in order]
        follows = collections.Counter(zip(sequence, sequence[1:]))
        places = collections.Counter((i, place) for order in orders for place, i in enumerate(order))
        for command in range(count):
            before = [follows[(other, command)] for other in range(count) if other != command]
            # About n_rounds / 4 each; a strict or shifted order gives 0 for some.
            self.assertGreater(min(before), n_rounds // 8, before)
            self.assertLess(max(before) - min(before), n_rounds // 8, before)
            at = [places[(command, place)] for place in range(count)]
            self.assertGreater(min(at), n_rounds // 8, at)


class Run(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.stdin = os.path.join(self.dir.name, "answer")
        with open(self.stdin, "w") as f:
            f.write("f\n")

    def tearDown(self):
        self.dir.cleanup()

    def plan(self, *commands, seed=5):
        return {"rounds": 3, "repeats": 2, "warmup": 1, "stdin": self.stdin, "seed": seed,
                "commands": [{"name": name, "argv": argv} for name, argv in commands]}

    def test_times_every_run_and_gives_its_seed(self):
        done = run_plan(self.plan(("a", ["true"]), ("b", ["cat"])))
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual(result["seed"], 5)
        self.assertIn("seed 5", done.stderr)
        self.assertEqual(len(result["repeats"]), 2)
        for times in result["repeats"]:
            self.assertEqual(sorted(times), ["a", "b"])
            self.assertTrue(all(len(t) == 3 and min(t) > 0 for t in times.values()), times)

    def test_the_same_seed_runs_the_same_orders(self):
        commands = [(name, ["true"]) for name in "abcd"]
        first, again, other = (run_plan(self.plan(*commands, seed=seed)) for seed in (11, 11, 12))
        orders = [json.loads(done.stdout)["orders"] for done in (first, again, other)]
        self.assertEqual(orders[0], orders[1])
        self.assertNotEqual(orders[0], orders[2])
        self.assertEqual([sorted(ran) for ran in orders[0]], [sorted("abcd" * 3)] * 2)

    def test_without_a_seed_one_is_drawn_and_printed(self):
        plan = self.plan(("a", ["true"]))
        del plan["seed"]
        done = run_plan(plan)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("seed %d" % json.loads(done.stdout)["seed"], done.stderr)

    def test_a_failing_command_fails_the_run_and_is_named(self):
        done = run_plan(self.plan(("fine", ["true"]), ("broken", ["false"])))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("broken exited with 1", done.stderr)
        self.assertEqual(done.stdout, "")

    def test_the_command_reads_the_plans_standard_input(self):
        # The answer file is each run's standard input: grep fails without it.
        done = run_plan(self.plan(("reads", ["grep", "-qx", "f"])))
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
