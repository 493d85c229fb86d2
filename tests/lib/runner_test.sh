#!/usr/bin/env bash
# scripts/test's runner on stages of its own: each stage's log printed,
# a stage whose prerequisite failed not run, the table and the first to
# fail named however the run ends (all stages done, or stopped by a
# signal, or its make killed, which leaves no stage running), the skips
# named, and the status.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/harness.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of scripts/test with these stages (broken fails once early has
# failed, so that early is the first to fail) in place of its own, its
# package list empty and its minute a second.
mkdir -p "$work/tree/scripts"
cp "$here/../../scripts/packages.sh" "$work/tree/scripts/"
/usr/bin/python3 - "$here/../../scripts/test" "$work/tree/scripts/test" <<'PYEOF'
import re, sys
s = open(sys.argv[1]).read()
first, needs = s.index("\nstage "), s.index("\nneeds ")
s = s[:first] + """
stage slow - bash -c 'echo slow; echo "  "; echo; sleep 3'
stage broken slow bash -c 'echo broken; until grep -qx early build-ci/logs/.ended; do sleep 0.1; done; exit 3'
stage after-broken broken echo never
stage skipping slow bash -c 'echo "SKIPPED: not here"'
stage early - bash -c 'exit 4'
stage long slow bash -c 'echo long; echo $$ >build-ci/long.pid; sleep 600'
""" + re.sub(r"\nneeds [^\n]*(\n  [^\n]*)*", "", s[s.index("\n", s.rindex("\nstage ") + 1):])
s = s.replace("while sleep 60;", "while sleep 1;")
open(sys.argv[2], "w").write(s)
PYEOF

# run LABEL ARGS...: the copy, its output in $work/LABEL, its status in $status.
run() {
  local label=$1
  shift
  (cd "$work/tree" && bash scripts/test "$@") >"$work/$label" 2>&1
  status=$?
}
has() { grep -qE "$2" "$work/$1" || fail "$1: no line matching '$2' in: $(cat "$work/$1")"; }

# 1. To the end, the long stage left out.
run ended --only broken,after-broken,skipping,early
[ "$status" -eq 1 ] || fail "ended: status $status, wanted 1"
has ended '^=== slow: PASS'
has ended '^slow$'
has ended '^=== broken: FAIL \(status 3\)'
has ended '^not run: it needs broken, which failed$'
has ended '^after-broken +[0-9]+ +[0-9]+ +FAIL \(not run\)$'
has ended '^skipping +[0-9]+ +[0-9]+ +pass$'
has ended '^FAIL: the first stage to fail: early '
has ended '^skipped here.*: skipping \(1\)'
has ended '^\.\.\. +[0-9]+s slow: slow$'
grep -qE '^\.\.\. +[0-9]+s [a-z-]+: *$' "$work/ended" && fail "ended: a minute's line that says nothing: $(cat "$work/ended")"
grep -q '^long' "$work/ended" && fail "ended: long ran, not asked for"

# start_long LABEL: the copy with the long stage, in the background (its
# pid in $pid), once that stage has begun: by what it writes, not by time.
start_long() {
  rm -f "$work/tree/build-ci/long.pid"
  (cd "$work/tree" && exec bash scripts/test --only long) >"$work/$1" 2>&1 &
  pid=$!
  until [ -s "$work/tree/build-ci/long.pid" ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

# 2. Stopped by a signal while a stage runs: the table all the same.
start_long stopped
kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" -eq 130 ] || fail "stopped: status $status, wanted 130"
has stopped '^long +- +- +FAIL \(did not end\)$'
has stopped '^FAIL: the first stage to fail: long '

# 3. make itself killed while a stage runs: the table, a failure, and no
# stage left running.
start_long killed
maker=$(pgrep -P "$pid" -x make)
[ -n "$maker" ] && kill -KILL "$maker" || fail "killed: no make of the copy's found"
wait "$pid"
status=$?
[ "$status" -ne 0 ] || fail "killed: status 0"
has killed '^long +- +- +FAIL \(did not end\)$'
left=$(cat "$work/tree/build-ci/long.pid" 2>/dev/null)
for _ in $(seq 600); do [ -n "$left" ] && kill -0 "$left" 2>/dev/null || break; sleep 0.1; done
[ -n "$left" ] && kill -0 "$left" 2>/dev/null && { kill -KILL "$left"; fail "killed: the long stage still runs after its make was killed"; }

# 4. All passing.
run passing --only slow
[ "$status" -eq 0 ] || fail "passing: status $status, wanted 0: $(cat "$work/passing")"
has passing '^PASS: every stage$'

finish "the stage runner"
