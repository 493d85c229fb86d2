#!/usr/bin/env bash
# Benchmarks one run of turbomode side by side with the floor (bench/floor.c,
# the durable atomic replace alone), the sqlite3 CLI storing the same 4 bytes
# durably, and, under Wine, turbomode.exe against `wine reg add`; then the
# Ansible role on a fleet over SSH beside the floor play. Prints a
# Markdown table of medians, instruction counts and ratios with their
# spread over repeats. Every command runs in rounds (bench/rounds.py): one
# run of each per round, in an order drawn at random for every round, from
# a seed that is printed and can be given again.
#
#   bench/run.sh [--quick] [--seed N]
#     --quick   a few runs and a small registry tree, to show that it works
#     --seed N  draw the orders from N (the same N, the same orders)
#
# Builds into build-bench/linux and build-bench/windows, never into the
# presets' directories. Results go to build-bench/results.md as well.
# Registry trees live on disk under build-bench/work, not on a RAM file
# system, so that syncs cost what they cost.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages "cmake ninja-build g++ gcc python3: the builds and the rounds" "valgrind: instruction counts" \
  "sqlite3: the comparison with SQLite" "g++-mingw-w64-x86-64 wine64: the rounds under Wine" \
  "ansible openssh-server openssh-client sudo iproute2 dpkg-dev fakeroot: the fleet's rounds over SSH"

quick=0 seed=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --seed) seed=${2:?--seed needs a number}; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--seed N]" >&2; exit 2 ;;
  esac
  shift
done
case $seed in
  '') seed=$(python3 -c 'import random; print(random.SystemRandom().randrange(1 << 31))') ;;
  *[!0-9]*) echo "--seed takes a whole number" >&2; exit 2 ;;
esac
echo "seed $seed: bench/run.sh$([ $quick = 1 ] && echo ' --quick') --seed $seed draws the same orders" >&2
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Rounds per repeat (Linux, Wine); each ratio is reported over the repeats.
if [ $quick = 1 ]; then
  rounds=4 wine_rounds=3 repeats=3 warmup=1 siblings=200
else
  rounds=300 wine_rounds=30 repeats=5 warmup=5 siblings=10000
fi

out=$PWD/build-bench
work=$out/work
rm -rf "$work"
mkdir -p "$work"

# turbomode as it ships, and the floor linked the same way.
cmake -S . -B "$out/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTURBOMODE_TESTS=OFF >/dev/null
cmake --build "$out/linux" --target turbomode >/dev/null
turbomode=$out/linux/turbomode
# The floor's value bytes come from the tests' facts (tests/data/facts.sh).
bash tests/data/facts_h.sh tests/data/facts.sh "$out/facts.h"
gcc -O2 -I "$out" -Wl,--as-needed -Wl,-O1 -static-libgcc bench/floor.c -o "$out/floor"

# shellcheck source=tests/data/facts.sh
. tests/data/facts.sh
key_path=$TREE_KEY_PATH
small=$work/small
big=$work/big
mkdir -p "$small/$key_path" "$big/$key_path" "$work/floor"
printf 'f\n' >"$work/answer"
# The big registry tree: siblings beside KELMORAX and values in it.
(cd "$big/${key_path%/*}" &&
  seq -f 'Sibling%05g' 1 "$siblings" | xargs mkdir)
(cd "$big/$key_path" && seq -f '@Value%05g' 1 "$siblings" | xargs touch)
for tree in "$small" "$big"; do REGISTRY_ROOT=$tree "$turbomode" <"$work/answer" >/dev/null; done
"$out/floor" "$work/floor"
# The floor does the same work: it writes the very bytes turbomode writes.
cmp "$work/floor/$TREE_VALUE_FILE" "$small/$key_path/$TREE_VALUE_FILE"
# Let the file system write the new registry trees out before anything is timed.
sync

sqlite3 "$work/values.sqlite" 'CREATE TABLE value(name TEXT PRIMARY KEY, type INTEGER, data BLOB);'
# REPLACE, not ON CONFLICT DO UPDATE: SQLite skips an update that changes
# nothing, and writes nothing at all, where turbomode always writes.
upsert="PRAGMA synchronous=FULL; INSERT OR REPLACE INTO value VALUES('$MODE_VALUE', 4, x'00000000');"

# A plan for bench/rounds.py: NAME=ARGV... lines after the numbers, with
# REGISTRY_ROOT as an optional first word of the command. The plans stay in
# build-bench/work, for bench/rounds.py to run again by hand.
plan() {
  python3 -c '
import json, shlex, sys
rounds, repeats, warmup, stdin, seed = sys.argv[1:6]
commands = []
for line in sys.stdin.read().splitlines():
    name, command = line.split("=", 1)
    argv, env = shlex.split(command), {}
    if argv[0].startswith("REGISTRY_ROOT="):
        env["REGISTRY_ROOT"] = argv.pop(0).split("=", 1)[1]
    commands.append({"name": name, "argv": argv, "env": env})
print(json.dumps({"rounds": int(rounds), "repeats": int(repeats), "warmup": int(warmup),
                  "stdin": stdin, "seed": int(seed), "commands": commands}))
' "$@"
}

q() { printf '%q' "$1"; }
plan "$rounds" "$repeats" "$warmup" "$work/answer" "$seed" <<LINUX | tee "$work/linux-plan.json" | python3 bench/rounds.py >"$work/linux.json"
turbomode=REGISTRY_ROOT=$(q "$small") $(q "$turbomode")
floor=$(q "$out/floor") $(q "$work/floor")
sqlite3=sqlite3 $(q "$work/values.sqlite") $(q "$upsert")
turbomode-big=REGISTRY_ROOT=$(q "$big") $(q "$turbomode")
LINUX

# Instructions of a whole run: these repeat exactly, unlike times.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF; found = 1 } END { exit !found }'
}
turbomode_instructions=$(REGISTRY_ROOT=$small instructions "$turbomode" <"$work/answer")
floor_instructions=$(instructions "$out/floor" "$work/floor")

# turbomode.exe as the windows preset builds it, in a directory of the
# benchmark's own; under Wine, in a prefix of its own, made and stopped as
# the Wine tests make and stop theirs.
cmake -S . -B "$out/windows" -G Ninja --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTURBOMODE_TESTS=OFF >/dev/null
cmake --build "$out/windows" --target turbomode >/dev/null
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINE=$wine WINEPREFIX=$work/wineprefix WINEDEBUG=-all
win_key="HKLM\\$DRIVER_KEY_PATH"
# Every Wine process without address randomization, as in the Wine tests
# (tests/lib/harness.sh says why); the rounds' commands inherit it.
norand=(setarch "$(uname -m)" -R)
"${norand[@]}" true 2>/dev/null || { echo "note: setarch -R is refused here: Wine keeps address randomization" >&2; norand=(); }
# The prefix as tests/wine/prefix.sh makes and stops it.
"${norand[@]}" bash -c '. tests/wine/prefix.sh && prefix_setup'
trap '"${norand[@]}" bash -c ". tests/wine/prefix.sh && prefix_cleanup" >/dev/null 2>&1 || true' EXIT
"${norand[@]}" "$wine" reg add "$win_key" /f >/dev/null
plan "$wine_rounds" "$repeats" "$warmup" "$work/answer" "$seed" <<WINE | tee "$work/wine-plan.json" | "${norand[@]}" python3 bench/rounds.py >"$work/wine.json"
turbomode.exe=$(q "$wine") $(q "$out/windows/turbomode.exe")
wine reg add=$(q "$wine") reg add $(q "$win_key") /v $(q "$MODE_VALUE") /t REG_DWORD /d 0 /f
WINE
# Both wrote FAST.
"${norand[@]}" "$wine" reg query "$win_key" /v "$MODE_VALUE" | tr -d '\r' | grep -Eq "$MODE_VALUE +REG_DWORD +0x0\$"

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$work" "$turbomode_instructions" "$floor_instructions" "$siblings" "$quick" "$seed" \
  "$load_before" "$load_after" "$(nproc)" <<'EOF' | tee "$out/results.md"
import json, statistics, sys

work, t_ins, f_ins, siblings = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
quick, seed, load_before, load_after, cpus = sys.argv[5] == "1", sys.argv[6], sys.argv[7], sys.argv[8], sys.argv[9]
# Per repeat, each command's run times: the Linux rounds' and Wine's.
linux, wine = (json.load(open(work + name)) for name in ("/linux.json", "/wine.json"))
repeats = [dict(l, **w) for l, w in zip(linux["repeats"], wine["repeats"])]
rounds = {name: len(times) for name, times in linux["repeats"][0].items()}
rounds.update({name: len(times) for name, times in wine["repeats"][0].items()})
medians = [{name: statistics.median(t) for name, t in rep.items()} for rep in repeats]
overall = lambda name: statistics.median(t for rep in repeats for t in rep[name])


def ms(name):
    low, high = min(m[name] for m in medians), max(m[name] for m in medians)
    return f"{overall(name) * 1000:.2f} ms", f"{low * 1000:.2f} to {high * 1000:.2f}"


rows = [
    ("turbomode, answer f", "turbomode", f"{t_ins:,}"),
    ("floor (durable replace alone)", "floor", f"{f_ins:,}"),
    ("sqlite3 upsert (INSERT OR REPLACE), synchronous=FULL", "sqlite3", ""),
    (f"turbomode, {siblings} sibling keys and {siblings} values", "turbomode-big", ""),
    ("Wine: turbomode.exe", "turbomode.exe", ""),
    ("Wine: wine reg add", "wine reg add", ""),
]
time_ratios = [
    ("time, turbomode / floor", "turbomode", "floor", "<=", 1.10),
    ("time, sqlite3 / turbomode", "sqlite3", "turbomode", ">=", 2.2),
    ("time, big registry tree / near-empty one", "turbomode-big", "turbomode", "<=", 1.2),
    ("time under Wine, turbomode.exe / reg add", "turbomode.exe", "wine reg add", "<=", 0.5),
]
print(f"| run | median time | repeats' medians, ms | runs | instructions |")
print("|---|---:|---:|---:|---:|")
for label, name, ins in rows:
    print(f"| {label} | " + " | ".join(ms(name)) + f" | {len(repeats)} x {rounds[name]} | {ins} |")
print()
print(f"| ratio | median of {len(repeats)} repeats | range over the repeats (spread) | target | met |")
print("|---|---:|---:|---:|---|")
for label, a, b, op, target in time_ratios:
    values = [m[a] / m[b] for m in medians]
    value = statistics.median(values)
    met = value <= target if op == "<=" else value >= target
    spread = f"{min(values):.2f} to {max(values):.2f} ({max(values) - min(values):.2f})"
    print(f"| {label} | {value:.2f} | {spread} | {op} {target} | {'yes' if met else 'no'} |")
value = t_ins / f_ins
print(f"| instructions, turbomode / floor | {value:.2f} | exact, every run | <= 1.25 | {'yes' if value <= 1.25 else 'no'} |")
print(f"\nSeed {seed} (`bench/run.sh{' --quick' if quick else ''} --seed {seed}` runs the same orders);"
      f" load average (1, 5, 15 min) {load_before} before, {load_after} after, on {cpus} CPUs.")
if quick:
    print("\n(quick mode: a few runs and a small registry tree; these figures are not the benchmark's)")
EOF

# The fleet: the Ansible role beside the floor play (bench/fleet_floor.yml)
# over SSH, at 12 and 50 hosts, with and without pipelining
# (bench/fleet_hosts.sh, on hosts made as the SSH fleet test makes its own;
# root only, as that test is). The package is built from the benchmark's own build, whole
# (the package holds more than the program).
cmake --build "$out/linux" >/dev/null
(cd "$out/linux" && cpack -G DEB >/dev/null)
fleet_rounds=$([ $quick = 1 ] && echo 3 || echo 9)
echo
echo "Fleet: the role's cost beside the floor play's, over SSH ($fleet_rounds rounds)" | tee -a "$out/results.md"
FLEET_COST_SEED=$seed bash bench/fleet_hosts.sh "$fleet_rounds" "$out"/linux/turbomode_*_amd64.deb |
  grep -v '^PASS' | tee -a "$out/results.md"
