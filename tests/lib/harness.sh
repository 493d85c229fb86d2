# shellcheck shell=bash
# Sourced by the shell harnesses under tests/: one way to count failures,
# to run a check and show what it printed, to skip a test outside CI (and
# fail it under CI=true, where nothing may be skipped), and to end.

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

# skip_or_fail STATUS REASON...: the test cannot run here. Outside CI it
# exits STATUS (77 for ctest's SKIP_RETURN_CODE, 0 for a script run by
# scripts/test) saying why; under CI=true it fails instead.
skip_or_fail() {
  local status=$1
  shift
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (under CI=true nothing may be skipped)"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit "$status"
}

# finish NAME: ends the harness, status 1 if any check failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "FAIL: $* ($failures failed)"
    exit 1
  fi
  echo "PASS: $*"
  exit 0
}
