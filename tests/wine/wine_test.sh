#!/usr/bin/env bash
# End-to-end tests of turbomode.exe on Wine's registry, a real implementation
# of it that we did not write. Keys are provisioned with Wine's own `reg add`
# and results read back with Wine's own `reg query`, never through our code.
#
#   wine_test.sh setup | cleanup | CASE
#
# Environment: WINE (the wine64 loader), WINEPREFIX (made by setup),
# TURBOMODE_EXE. Exit status 77 means Wine cannot model the case.
set -uo pipefail
export WINEDEBUG=-all
: "${WINE:?}" "${WINEPREFIX:?}" "${TURBOMODE_EXE:=}"
WINESERVER=${WINESERVER:-$(dirname "$WINE")/wineserver}

KEY='HKLM\System\CurrentControlSet\Services\KELMORAX'
VALUE=QuendalTurboMode
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The dialogue as written in text mode: every "\n" is CR LF.
dialogue() { printf '\r\n\r\n       Will the controller be in TURBO or FAST mode\r\n        (T/F)? (default=T) \r\n\r\n'; }

reset_key() {
  "$WINE" reg delete "$KEY" /f >/dev/null 2>&1
  if [ "${1:-}" != absent ]; then "$WINE" reg add "$KEY" /f >/dev/null || fail "reg add $KEY"; fi
}

# Prints the stored value as "TYPE DATA" (e.g. "REG_DWORD 0x1"), or nothing.
stored_value() {
  "$WINE" reg query "$KEY" /v "$VALUE" 2>/dev/null | tr -d '\r' |
    awk -v v="$VALUE" '$1 == v { print $2, $3 }'
}

# run_exe INPUT [ARG...]: runs turbomode.exe with INPUT on standard input;
# sets $status and leaves its output in $scratch/out and $scratch/err.
run_exe() {
  local input=$1
  shift
  printf '%s' "$input" >"$scratch/in"
  "$WINE" "$TURBOMODE_EXE" "$@" <"$scratch/in" >"$scratch/out" 2>"$scratch/err"
  status=$?
}

# expect LABEL STATUS MESSAGE: checks the last run's status and exact output.
expect() {
  local label=$1 want_status=$2 message=$3
  { dialogue; printf '%s' "$message"; } >"$scratch/want"
  [ "$status" -eq "$want_status" ] || fail "$label: exit status $status, expected $want_status"
  cmp -s "$scratch/out" "$scratch/want" ||
    fail "$label: output $(od -An -c "$scratch/out" | tr -s ' \n' ' ')"
  [ ! -s "$scratch/err" ] || fail "$label: standard error: $(cat "$scratch/err")"
}

expect_value() {
  local label=$1 want=$2 got
  got=$(stored_value)
  [ "$got" = "$want" ] || fail "$label: stored '${got}', expected '$want'"
}

case_answers() {
  local answers=(
    'f\n=0x0' 'F\n=0x0' 'fast\n=0x0' 'Fast\n=0x0' 'FAST\n=0x0' 'f=0x0'
    '\n=0x1' 't\n=0x1' 'T\n=0x1' 'turbo\n=0x1' 'x\n=0x1' '0\n=0x1' '1\n=0x1'
    ' f\n=0x1' '\tF\n=0x1' '=0x1'
  )
  reset_key
  local row input want
  for row in "${answers[@]}"; do
    input=$(printf "${row%=*}x") && input=${input%x}
    want=${row##*=}
    # Start from the other mode, so that each row shows a write.
    "$WINE" reg add "$KEY" /v "$VALUE" /t REG_DWORD /d $((1 - want)) /f >/dev/null
    run_exe "$input"
    expect "answer '${row%=*}'" 0 ''
    expect_value "answer '${row%=*}'" "REG_DWORD $want"
  done
}

case_missing_key() {
  reset_key absent
  run_exe $'f\n'
  expect "missing key" 1 $' open key failed!!\r\n'
  "$WINE" reg query "$KEY" >/dev/null 2>&1 && fail "missing key: the key was created"
}

case_arguments_ignored() {
  reset_key
  run_exe $'t\n' f --fast
  expect "arguments f --fast" 0 ''
  expect_value "arguments f --fast" "REG_DWORD 0x1"
  run_exe $'f\n' t
  expect "argument t" 0 ''
  expect_value "argument t" "REG_DWORD 0x0"
}

case_replaces_other_type() {
  reset_key
  "$WINE" reg add "$KEY" /v "$VALUE" /t REG_SZ /d 'a much longer string value' /f >/dev/null
  "$WINE" reg add "$KEY" /v Other /t REG_SZ /d untouched /f >/dev/null
  run_exe $'t\n'
  expect "REG_SZ replaced" 0 ''
  expect_value "REG_SZ replaced" "REG_DWORD 0x1"
  local other
  other=$("$WINE" reg query "$KEY" /v Other | tr -d '\r' | awk '$1 == "Other" { print $2, $3 }')
  [ "$other" = "REG_SZ untouched" ] || fail "other value changed: '$other'"
}

case_equal_value_stored_again() {
  reset_key
  "$WINE" reg add "$KEY" /v "$VALUE" /t REG_DWORD /d 0 /f >/dev/null
  run_exe $'f\n'
  expect "equal value" 0 ''
  expect_value "equal value" "REG_DWORD 0x0"
}

# The prompt must be out before the program waits for the answer: the answer
# is written only once the prompt has arrived.
case_prompt_before_read() {
  reset_key
  mkfifo "$scratch/answer"
  "$WINE" "$TURBOMODE_EXE" <"$scratch/answer" >"$scratch/out" 2>"$scratch/err" &
  local pid=$! tries=0
  exec 3>"$scratch/answer"
  until grep -q 'default=T) $' "$scratch/out" 2>/dev/null || [ $tries -ge 200 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  grep -q 'default=T) $' "$scratch/out" || fail "prompt not shown while waiting for the answer"
  [ -z "$(stored_value)" ] || fail "a value was stored before the answer"
  printf 'f\n' >&3
  exec 3>&-
  wait "$pid"
  status=$?
  expect "prompt first" 0 ''
  expect_value "prompt first" "REG_DWORD 0x0"
}

case_no_runtime_dlls() {
  local objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump} dlls
  dlls=$("$objdump" -p "$TURBOMODE_EXE" | awk '/DLL Name:/ { print tolower($3) }' | sort | tr '\n' ' ')
  [ "$dlls" = "advapi32.dll kernel32.dll msvcrt.dll " ] || fail "imports: $dlls"
}

case_access_denied() {
  echo "Wine does not enforce registry ACLs: a key the caller may not set values in cannot be modelled."
  exit 77
}

case "${1:?usage: wine_test.sh setup|cleanup|CASE}" in
  setup)
    "$WINESERVER" -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # A server that stays up between the cases, until cleanup stops it.
    # Its output goes nowhere: a test runner waits for every holder of its pipes.
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 || { echo "wineserver failed to start"; exit 1; }
    "$WINE" wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed"; exit 1; }
    ;;
  cleanup) "$WINESERVER" -k ;;
  *)
    declare -F "case_$1" >/dev/null || { echo "no case $1"; exit 2; }
    "case_$1"
    [ "$failures" -eq 0 ] || exit 1
    echo "PASS: $1"
    ;;
esac
