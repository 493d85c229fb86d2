#!/usr/bin/env bash
# Benchmarks one run of turbomode side by side with the floor (bench/floor.c,
# the durable atomic replace alone), the sqlite3 CLI storing the same 4 bytes
# durably, and, under Wine, turbomode.exe against `wine reg add`. Prints a
# Markdown table of medians, instruction counts and ratios with their
# spread over repeats. The Linux commands run in strict rotation
# (bench/rotate.py), the Wine pair under hyperfine.
#
#   bench/run.sh [--quick]     --quick: a few runs, to show that it works
#
# Results go to build-bench/results.md as well. Stores live on disk under
# build-bench/, not on a RAM file system, so that syncs cost what they cost.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_packages cmake ninja-build g++ gcc hyperfine valgrind sqlite3 python3 g++-mingw-w64-x86-64 wine64

quick=0
[ "${1:-}" = --quick ] && quick=1
# Rounds of the rotation per repeat; each ratio is reported over the repeats.
if [ $quick = 1 ]; then rounds=4 repeats=3 warmup=1 siblings=200; else rounds=300 repeats=5 warmup=5 siblings=10000; fi

out=$PWD/build-bench
work=$out/work
rm -rf "$work"
mkdir -p "$work"

# turbomode as it ships, and the floor linked the same way.
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTURBOMODE_TESTS=OFF >/dev/null
cmake --build "$out" --target turbomode >/dev/null
gcc -O2 -Wl,--as-needed -Wl,-O1 -static-libgcc bench/floor.c -o "$out/floor"

key_path=HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/KELMORAX
small=$work/small
big=$work/big
mkdir -p "$small/$key_path" "$big/$key_path" "$work/floor"
printf 'f\n' >"$work/answer"
# The big store: siblings beside KELMORAX and values in it.
(cd "$big/HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services" &&
  seq -f 'Sibling%05g' 1 "$siblings" | xargs mkdir)
(cd "$big/$key_path" && seq -f '@Value%05g' 1 "$siblings" | xargs touch)
for store in "$small" "$big"; do REGISTRY_ROOT=$store "$out/turbomode" <"$work/answer" >/dev/null; done
"$out/floor" "$work/floor"
# Let the file system write the new stores out before anything is timed.
sync

sqlite3 "$work/values.sqlite" 'CREATE TABLE value(name TEXT PRIMARY KEY, type INTEGER, data BLOB);'
# REPLACE, not ON CONFLICT DO UPDATE: SQLite skips an update that changes
# nothing, and writes nothing at all, where turbomode always writes.
upsert="PRAGMA synchronous=FULL; INSERT OR REPLACE INTO value VALUES('QuendalTurboMode', 4, x'00000000');"

# The Linux commands in strict rotation (bench/rotate.py): one run of each
# in turn, the order shifted every round; medians over all rounds of a
# repeat, and the ratios' spread over the repeats.
python3 - "$work" "$rounds" "$repeats" "$warmup" "$out" "$small" "$big" "$upsert" <<'PLAN' |
import json, sys
work, rounds, repeats, warmup, out, small, big, upsert = sys.argv[1:9]
print(json.dumps({
    "rounds": int(rounds), "repeats": int(repeats), "warmup": int(warmup), "stdin": work + "/answer",
    "commands": [
        {"name": "turbomode", "argv": [out + "/turbomode"], "env": {"REGISTRY_ROOT": small}},
        {"name": "floor", "argv": [out + "/floor", work + "/floor"]},
        {"name": "sqlite3", "argv": ["sqlite3", work + "/values.sqlite", upsert]},
        {"name": "turbomode-big", "argv": [out + "/turbomode"], "env": {"REGISTRY_ROOT": big}},
    ]}))
PLAN
  python3 bench/rotate.py >"$work/linux.json"

# Instructions of a whole run: these repeat exactly, unlike times.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ { print $NF }'
}
turbomode_instructions=$(REGISTRY_ROOT=$small instructions "$out/turbomode" <"$work/answer")
floor_instructions=$(instructions "$out/floor" "$work/floor")

# Under Wine, in a prefix of the benchmark's own, made and stopped as the
# Wine tests make and stop theirs.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINE=$wine WINEPREFIX=$work/wineprefix WINEDEBUG=-all
cmake --preset windows -DTURBOMODE_TESTS=OFF >/dev/null
cmake --build --preset windows --target turbomode >/dev/null
bash tests/wine/wine_test.sh setup
trap 'bash tests/wine/wine_test.sh cleanup >/dev/null 2>&1 || true' EXIT
win_key='HKLM\System\CurrentControlSet\Services\KELMORAX'
"$wine" reg add "$win_key" /f >/dev/null
# hyperfine for the Wine pair: a run costs tens of milliseconds there, far
# above what the order of runs can shift.
wine_runs=$(( quick == 1 ? 3 : 30 ))
for repeat in $(seq 1 "$repeats"); do
  hyperfine --style basic -w "$warmup" -r "$wine_runs" --export-json "$work/wine-$repeat.json" \
    -n turbomode.exe "$wine $PWD/build-windows/turbomode.exe < $work/answer" \
    -n "wine reg add" "$wine reg add '$win_key' /v QuendalTurboMode /t REG_DWORD /d 0 /f" >&2
done

python3 - "$work" "$turbomode_instructions" "$floor_instructions" "$siblings" "$quick" \
  <<'EOF' | tee "$out/results.md"
import glob, json, statistics, sys

work, t_ins, f_ins, siblings, quick = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
# Per repeat, each command's run times: the Linux rotation's and Wine's.
repeats = json.load(open(work + "/linux.json"))
for i, path in enumerate(sorted(glob.glob(work + "/wine-*.json"), key=lambda p: int(p.split("-")[-1][:-5]))):
    for r in json.load(open(path))["results"]:
        repeats[i][r["command"]] = r["times"]
medians = [{name: statistics.median(t) for name, t in rep.items()} for rep in repeats]
overall = lambda name: statistics.median(t for rep in repeats for t in rep[name])
ms = lambda name: f"{overall(name) * 1000:.2f} ms"

rows = [
    ("turbomode, answer f", ms("turbomode"), f"{t_ins:,}"),
    ("floor (durable replace alone)", ms("floor"), f"{f_ins:,}"),
    ("sqlite3 upsert (INSERT OR REPLACE), synchronous=FULL", ms("sqlite3"), ""),
    (f"turbomode, {siblings} sibling keys and {siblings} values", ms("turbomode-big"), ""),
    ("Wine: turbomode.exe", ms("turbomode.exe"), ""),
    ("Wine: wine reg add", ms("wine reg add"), ""),
]
time_ratios = [
    ("time, turbomode / floor", "turbomode", "floor", "<=", 1.10),
    ("time, sqlite3 / turbomode", "sqlite3", "turbomode", ">=", 2.2),
    ("time, big store / near-empty store", "turbomode-big", "turbomode", "<=", 1.2),
    ("time under Wine, turbomode.exe / reg add", "turbomode.exe", "wine reg add", "<=", 0.5),
]
print("| run | median time | instructions |")
print("|---|---:|---:|")
for r in rows:
    print("| " + " | ".join(r) + " |")
print()
print(f"| ratio | median of {len(repeats)} repeats | range over the repeats (spread) | target | met |")
print("|---|---:|---:|---:|---|")
for name, a, b, op, target in time_ratios:
    values = [m[a] / m[b] for m in medians]
    value = statistics.median(values)
    met = value <= target if op == "<=" else value >= target
    spread = f"{min(values):.2f} to {max(values):.2f} ({max(values) - min(values):.2f})"
    print(f"| {name} | {value:.2f} | {spread} | {op} {target} | {'yes' if met else 'no'} |")
value = t_ins / f_ins
print(f"| instructions, turbomode / floor | {value:.2f} | exact, every run | <= 1.25 | {'yes' if value <= 1.25 else 'no'} |")
if quick:
    print("\n(quick mode: a few runs and a small store; these figures are not the benchmark's)")
EOF
