# shellcheck shell=bash
# Sourced by the shell harnesses under tests/: one way to count failures,
# to run a check and show what it printed, to skip a test outside CI (and
# fail it under CI=true, where nothing may be skipped), to say what a long
# harness is doing, to run Wine without address randomization, and to end.

failures=0

# fail MESSAGE...: counts a failure and says what it was.
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# check DESCRIPTION COMMAND...: runs COMMAND; when it fails, counts a
# failure named DESCRIPTION and shows, indented, what COMMAND printed.
check() {
  local what=$1 out
  shift
  if ! out=$("$@" 2>&1); then
    fail "$what"
    [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/    /'
  fi
  return 0
}

# expect_bytes LABEL WANT_FILE GOT_FILE: the files hold the same bytes; if
# not, counts a failure named LABEL and shows both (tests/lib/difference.py).
# A changed text fails many checks the same way: a difference already shown
# is only counted, and finish says how often it came again.
declare -A differences_shown=()
repeated_differences=0
expect_bytes() {
  cmp -s "$2" "$3" && return 0
  local shown difference
  shown=$(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/difference.py" "$2" "$3")
  difference=${shown%%$'\n'*}
  if [ -n "${differences_shown[$difference]:-}" ]; then
    failures=$((failures + 1)) repeated_differences=$((repeated_differences + 1))
    return 0
  fi
  differences_shown[$difference]=1
  fail "$1: not what was wanted:"
  printf '%s\n' "${shown#*$'\n'}" | sed 's/^/    /'
}

# progress TEXT...: says on standard error what the harness does next, with
# the seconds since it started, so that a long run is not silent.
progress() { echo "[${SECONDS} s] $*" >&2; }

# skip_or_fail STATUS REASON...: the rest of the test cannot run here.
# Outside CI it exits STATUS (77 for ctest's SKIP_RETURN_CODE, 0 for a
# script run by scripts/test) saying why; under CI=true it fails instead.
# A skip never hides a failure: after one, it exits 1 either way.
skip_or_fail() {
  local status=$1
  shift
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (under CI=true nothing may be skipped)"
    exit 1
  fi
  echo "SKIPPED: $*"
  if [ "$failures" -ne 0 ]; then
    echo "FAIL: $failures failed before the skip"
    exit 1
  fi
  exit "$status"
}

# rerun_without_aslr ARG...: unless it is so already, runs this script again
# with ARGs, without the kernel's address randomization, which every process
# it starts inherits. Debian's Wine has no preloader, so nothing keeps the
# kernel from putting the loader's heap (its brk, placed at random) over
# 0x7ffe0000, where every Wine process maps its shared user data: about one
# start in 2,000 then dies at once ("failed to map the shared user data", an
# err that WINEDEBUG=-all hides). Without randomization the heap begins
# right after the loader, far below. Where setarch -R is refused, says so.
rerun_without_aslr() {
  [ $((0x$(cat /proc/self/personality) & 0x40000)) -eq 0 ] || return 0
  if setarch "$(uname -m)" -R true 2>/dev/null; then exec setarch "$(uname -m)" -R bash "$0" "$@"; fi
  echo "note: setarch -R is refused here: Wine keeps address randomization, and a start may fail" >&2
}

# finish NAME: ends the harness, status 1 if any check failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    [ "$repeated_differences" -eq 0 ] || echo "... and $repeated_differences more outputs differed in a way shown above"
    echo "FAIL: $* ($failures failed)"
    exit 1
  fi
  echo "PASS: $*"
  exit 0
}
