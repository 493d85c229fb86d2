#!/usr/bin/env bash
# Benchmarks one run of turbomode side by side with the floor (bench/floor.c,
# the durable atomic replace alone), the sqlite3 CLI storing the same 4 bytes
# durably, and, under Wine, turbomode.exe against `wine reg add`. Prints a
# Markdown table of medians, instruction counts and ratios.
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
if [ $quick = 1 ]; then rounds=1 runs=3 warmup=1 siblings=200; else rounds=30 runs=20 warmup=3 siblings=10000; fi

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

# Every command gets the same redirection, so that the shell's work around
# each is the same. Rounds of all four commands, so that a slow spell of a shared machine falls
# on each of them; the medians are taken over the runs of all rounds.
for round in $(seq 1 "$rounds"); do
  hyperfine --style basic -w "$warmup" -r "$runs" --export-json "$work/linux-$round.json" \
    -n turbomode "REGISTRY_ROOT=$small $out/turbomode < $work/answer" \
    -n floor "$out/floor $work/floor < $work/answer" \
    -n sqlite3 "sqlite3 $work/values.sqlite \"$upsert\" < $work/answer" \
    -n turbomode-big "REGISTRY_ROOT=$big $out/turbomode < $work/answer" >&2
done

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
hyperfine --style basic -w "$warmup" -r "$(( runs < 50 ? runs : 50 ))" --export-json "$work/wine-1.json" \
  -n turbomode.exe "$wine $PWD/build-windows/turbomode.exe < $work/answer" \
  -n "wine reg add" "$wine reg add '$win_key' /v QuendalTurboMode /t REG_DWORD /d 0 /f" >&2

python3 - "$work" "$turbomode_instructions" "$floor_instructions" "$siblings" "$quick" \
  <<'EOF' | tee "$out/results.md"
import glob, json, statistics, sys

work, t_ins, f_ins, siblings, quick = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1"
times = {}
for path in sorted(glob.glob(work + "/linux-*.json") + glob.glob(work + "/wine-*.json")):
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
median = {name: statistics.median(t) for name, t in times.items()}
ms = lambda name: f"{median[name] * 1000:.2f} ms"

rows = [
    ("turbomode, answer f", ms("turbomode"), f"{t_ins:,}"),
    ("floor (durable replace alone)", ms("floor"), f"{f_ins:,}"),
    ("sqlite3 upsert (INSERT OR REPLACE), synchronous=FULL", ms("sqlite3"), ""),
    (f"turbomode, {siblings} sibling keys and {siblings} values", ms("turbomode-big"), ""),
    ("Wine: turbomode.exe", ms("turbomode.exe"), ""),
    ("Wine: wine reg add", ms("wine reg add"), ""),
]
checks = [
    ("time, turbomode / floor", median["turbomode"] / median["floor"], "<=", 1.10),
    ("instructions, turbomode / floor", t_ins / f_ins, "<=", 1.25),
    ("time, sqlite3 / turbomode", median["sqlite3"] / median["turbomode"], ">=", 2.2),
    ("time, big store / near-empty store", median["turbomode-big"] / median["turbomode"], "<=", 1.2),
    ("time under Wine, turbomode.exe / reg add", median["turbomode.exe"] / median["wine reg add"], "<=", 0.5),
]
print("| run | median time | instructions |")
print("|---|---:|---:|")
for r in rows:
    print("| " + " | ".join(r) + " |")
print()
print("| ratio | measured | target | met |")
print("|---|---:|---:|---|")
for name, value, op, target in checks:
    met = value <= target if op == "<=" else value >= target
    print(f"| {name} | {value:.2f} | {op} {target} | {'yes' if met else 'no'} |")
if quick:
    print("\n(quick mode: a few runs and a small store; these figures are not the benchmark's)")
EOF
