#!/usr/bin/env bash
# End-to-end tests of turbomode.exe on Wine's registry, a real implementation
# of it that we did not write. Keys are provisioned with Wine's own `reg add`
# and results read back with Wine's own `reg query`, never through our code.
# The prefix has the layout of a real Windows: CurrentControlSet is a
# registry link to ControlSet001.
#
#   wine_test.sh setup | cleanup | list | CASE
#
# `list` prints the cases that apply to TURBOMODE_EXE, one per line; CTest
# makes one test of each. Every function case_NAME is a case.
#
# Environment: WINE (the wine64 loader), WINEPREFIX (made by setup, with
# tests/wine/prefix.sh, which the benchmark shares),
# TURBOMODE_EXE, OBJDUMP (the toolchain's objdump), SET_KEY_DACL (the
# helper exe), TEXT_MODE_EXE (a correct variant, for the API calls).
# (The release's identity gate is tested on both exes by
# tests/release/identity_test.sh.)
set -uo pipefail
export WINEDEBUG=-all
: "${WINE:?}" "${WINEPREFIX:?}" "${TURBOMODE_EXE:=}"
WINESERVER=${WINESERVER:-$(dirname "$WINE")/wineserver}
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
# Every process of the tests, Wine's server among them: `wine reg` otherwise
# sometimes prints nothing, or start.exe "ShellExecuteEx failed".
rerun_without_aslr "$@"
# shellcheck source=tests/data/facts.sh
. "$here/../data/facts.sh"
# shellcheck source=tests/wine/prefix.sh
. "$here/prefix.sh"

# The driver's key, as reg names it, and where it is in the control set.
KEY_PATH=$DRIVER_KEY_PATH
KEY="HKLM\\$KEY_PATH"
REAL_KEY="HKLM\\${KEY_PATH/\\CurrentControlSet\\/\\ControlSet001\\}"
VALUE=$MODE_VALUE
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The exe's machine: i386 or x86-64 (given, when the exe is not built yet).
machine() {
  if [ -n "${WINE_TEST_MACHINE:-}" ]; then echo "$WINE_TEST_MACHINE"; return; fi
  "${OBJDUMP:?}" -f "$TURBOMODE_EXE" | awk '/architecture:/ { sub(/,$/, "", $2); print $2 }' |
    sed 's/^i386:x86-64$/x86-64/'
}

# text_mode TEXT: TEXT as the exe writes it in text mode: every "\n" is CR LF.
text_mode() { printf '%s' "${1//$'\n'/$'\r\n'}"; }

# The driver's key, made as the driver's installation makes it: in the
# control set itself.
reset_key() {
  "$WINE" reg delete "$REAL_KEY" /f >/dev/null 2>&1
  if [ "${1:-}" != absent ]; then "$WINE" reg add "$REAL_KEY" /f >/dev/null || fail "reg add $REAL_KEY"; fi
}

# read_value [KEY [VIEW]]: reads the value with Wine's reg query. Sets $got
# to "TYPE DATA" (e.g. "REG_DWORD 0x1"), or nothing, and $reg_said to reg's
# status and what it printed, for a failure to show.
read_value() {
  local status
  "$WINE" reg query "${1:-$KEY}" /v "$VALUE" ${2:+"$2"} >"$scratch/reg.out" 2>"$scratch/reg.err"
  status=$?
  got=$(tr -d '\r' <"$scratch/reg.out" | awk -v v="$VALUE" '$1 == v { print $2, $3 }')
  reg_said="reg exited $status; out: $(tr -d '\r' <"$scratch/reg.out" | tr '\n' '|');"
  reg_said+=" err: $(head -c 2000 "$scratch/reg.err" | tr -d '\r' | tr '\n' '|')"
}

# run_exe INPUT [ARG...]: runs turbomode.exe with INPUT on standard input;
# sets $status and leaves its output in $scratch/out and $scratch/err.
run_exe() {
  local input=$1
  shift
  printf '%s' "$input" >"$scratch/in"
  run_exe_on "$scratch/in" "$@"
}
# run_exe_on FILE [ARG...]: the same, with FILE on standard input.
run_exe_on() {
  local input=$1
  shift
  "$WINE" "$EXE" "$@" <"$input" >"$scratch/out" 2>"$scratch/err"
  status=$?
}
EXE=$TURBOMODE_EXE

# expect LABEL STATUS MESSAGE: checks the last run's status and exact output:
# the dialogue, then MESSAGE (one of the facts').
expect() {
  local label=$1 want_status=$2 message=$3
  text_mode "$DIALOGUE$message" >"$scratch/want"
  [ "$status" -eq "$want_status" ] || fail "$label: exit status $status, expected $want_status"
  expect_bytes "$label: the output" "$scratch/want" "$scratch/out"
  [ ! -s "$scratch/err" ] || fail "$label: standard error: $(head -c 2000 "$scratch/err")"
}

# expect_value LABEL WANT [KEY [VIEW]]: the stored value is WANT ("TYPE DATA").
expect_value() {
  local label=$1 want=$2 got reg_said
  read_value "${3:-$KEY}" ${4:+"$4"}
  [ "$got" = "$want" ] || fail "$label: stored '${got}' in ${3:-$KEY} ${4:-}, expected '$want' ($reg_said)"
}

# set_dacl SDDL: the driver's key's access rights, as an administrator sets them.
set_dacl() {
  "$WINE" "${SET_KEY_DACL:?}" "${REAL_KEY#HKLM\\}" "$1" || fail "set_key_dacl $1"
}
# Read only, for everyone: KEY_SET_VALUE is denied.
READ_ONLY='D:P(A;;KR;;;WD)'
FULL_ACCESS='D:P(A;;KA;;;WD)'

# Every answer of the shared table (tests/data/facts.sh).
case_answers() {
  reset_key
  local row want other
  for row in "${ANSWERS[@]}"; do
    want=DWORD_${row##*=}
    other=DWORD_$([ "${row##*=}" = FAST ] && echo TURBO || echo FAST)
    # Start from the other mode, so that each row shows a write.
    "$WINE" reg add "$REAL_KEY" /v "$VALUE" /t REG_DWORD /d "${!other}" /f >/dev/null
    # shellcheck disable=SC2059  # the row's input is a printf format
    printf "${row%=*}" >"$scratch/in"
    run_exe_on "$scratch/in"
    expect "answer '${row%=*}'" 0 ''
    expect_value "answer '${row%=*}'" "REG_DWORD 0x${!want}"
  done
}

# The driver's key absent from the control set that CurrentControlSet links
# to: status 1, and the key is created neither there nor through the link.
case_missing_key() {
  reset_key absent
  run_exe $'f\n'
  expect "missing key" 1 "$OPEN_KEY_FAILED"
  "$WINE" reg query "$KEY" >/dev/null 2>&1 && fail "missing key: the key was created through the link"
  "$WINE" reg query "$REAL_KEY" >/dev/null 2>&1 && fail "missing key: the key was created in the control set"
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
  "$WINE" reg add "$REAL_KEY" /v "$VALUE" /t REG_SZ /d 'a much longer string value' /f >/dev/null
  "$WINE" reg add "$REAL_KEY" /v Other /t REG_SZ /d untouched /f >/dev/null
  run_exe $'t\n'
  expect "REG_SZ replaced" 0 ''
  expect_value "REG_SZ replaced" "REG_DWORD 0x1"
  local other
  other=$("$WINE" reg query "$KEY" /v Other | tr -d '\r' | awk '$1 == "Other" { print $2, $3 }')
  [ "$other" = "REG_SZ untouched" ] || fail "other value changed: '$other'"
}

# An equal value is stored again all the same: Wine's relay trace shows the
# set of the DWORD and the flush made, and both succeeding.
case_equal_value_stored_again() {
  reset_key
  "$WINE" reg add "$REAL_KEY" /v "$VALUE" /t REG_DWORD /d 0 /f >/dev/null
  : >"$scratch/err"
  relay_calls
  expect "equal value" 0 ''
  expect_value "equal value" "REG_DWORD 0x0"
  local set_call="^Call RegSetValueExA\\([0-9a-f]+,[0-9a-f]+ \"$VALUE\",00000000,00000004,[0-9a-f]+,00000004\\)\$"
  grep -A1 -E "$set_call" "$scratch/calls" | grep -qx 'Ret RegSetValueExA retval=00000000' ||
    fail "equal value: no successful RegSetValueExA of the DWORD: $(tr '\n' ' ' <"$scratch/calls")"
  grep -A1 -E '^Call RegFlushKey\(' "$scratch/calls" | grep -qx 'Ret RegFlushKey retval=00000000' ||
    fail "equal value: no successful RegFlushKey: $(tr '\n' ' ' <"$scratch/calls")"
}

# The prompt must be out before the program waits for the answer: the answer
# is written only once the prompt has arrived.
case_prompt_before_read() {
  reset_key
  mkfifo "$scratch/answer"
  "$WINE" "$EXE" <"$scratch/answer" >"$scratch/out" 2>"$scratch/err" &
  local pid=$! until=$((SECONDS + 600))
  exec 3>"$scratch/answer"
  text_mode "$QUESTION$PROMPT" >"$scratch/want"
  # Until it has come, or what came is no longer the start of it, or the
  # program ended; the bound is for a program that waits without a prompt
  # (Wine's start takes seconds on a busy machine).
  until cmp -s "$scratch/out" "$scratch/want" || [ $SECONDS -ge $until ] || ! kill -0 "$pid" 2>/dev/null ||
    { [ -e "$scratch/out" ] && ! cmp -s -n "$(stat -c %s "$scratch/out")" "$scratch/out" "$scratch/want"; }; do
    sleep 0.05
  done
  expect_bytes "while waiting for the answer, the output" "$scratch/want" "$scratch/out"
  local got reg_said
  read_value
  [ -z "$got" ] || fail "a value was stored before the answer ($reg_said)"
  printf 'f\n' >&3
  exec 3>&-
  wait "$pid"
  status=$?
  expect "prompt first" 0 ''
  expect_value "prompt first" "REG_DWORD 0x0"
}

case_no_runtime_dlls() {
  local dlls
  dlls=$("${OBJDUMP:?}" -p "$EXE" | awk '/DLL Name:/ { print tolower($3) }' | sort | tr '\n' ' ')
  [ "$dlls" = "advapi32.dll kernel32.dll msvcrt.dll " ] || fail "imports: $dlls"
}

# A key whose rights deny setting values: refused at the open, the old value
# kept.
case_access_denied() {
  reset_key
  "$WINE" reg add "$REAL_KEY" /v "$VALUE" /t REG_DWORD /d 1 /f >/dev/null
  set_dacl "$READ_ONLY"
  run_exe $'f\n'
  expect "read-only key" 1 "$OPEN_KEY_FAILED"
  expect_value "read-only key" "REG_DWORD 0x1"
  set_dacl "$FULL_ACCESS"
}

# The value lands in the control set that CurrentControlSet links to, and is
# read back by both paths. (A link whose target lacks the key: missing_key.)
case_control_set_link() {
  reset_key
  run_exe $'f\n'
  expect "through the link" 0 ''
  expect_value "through the link" "REG_DWORD 0x0" "$REAL_KEY"
  expect_value "through the link" "REG_DWORD 0x0" "$KEY"
  "$WINE" reg query 'HKLM\System\CurrentControlSet' /v SymbolicLinkValue >/dev/null 2>&1 &&
    fail "CurrentControlSet shows its link value: it is no link"
}

# HKLM\System is shared by the 32- and 64-bit views: no redirection.
case_registry_views() {
  reset_key
  run_exe $'f\n'
  expect "views" 0 ''
  expect_value "32-bit view" "REG_DWORD 0x0" "$KEY" /reg:32
  expect_value "64-bit view" "REG_DWORD 0x0" "$KEY" /reg:64
  run_exe $'t\n'
  expect_value "32-bit view" "REG_DWORD 0x1" "$KEY" /reg:32
  expect_value "64-bit view" "REG_DWORD 0x1" "$KEY" /reg:64
}

# relay_calls: runs the exe answering f under Wine's relay trace, sets
# $status, and writes to $scratch/calls the calls its thread made into
# advapi32, one per line, as "Call NAME(ARGS)" and "Ret NAME retval=R".
relay_calls() {
  printf 'f\n' >"$scratch/in"
  WINEDEBUG=+relay "$WINE" "$EXE" <"$scratch/in" >"$scratch/out" 2>"$scratch/relay"
  status=$?
  local thread
  thread=$(grep -m1 -E "^[0-9a-f]+:Call advapi32\\.RegOpenKeyExA\\(.*${KEY_PATH##*\\}" "$scratch/relay" | cut -d: -f1)
  : >"$scratch/calls"
  [ -n "$thread" ] || return 0
  grep -E "^$thread:(Call|Ret ) +advapi32\." "$scratch/relay" |
    sed -E 's/^[0-9a-f]+:(Call|Ret) +advapi32\.([A-Za-z]+)/\1 \2/; s/ ret=[0-9a-f]+$//; s/^Ret ([A-Za-z]+)\(\)/Ret \1/' |
    low_dwords >"$scratch/calls"
}

# The trace prints each argument's whole slot; a 64-bit exe may leave the
# upper half of a DWORD's slot undefined, so DWORD arguments keep their low
# 32 bits: RegOpenKeyExA's ulOptions and samDesired, RegSetValueExA's
# Reserved, dwType and cbData.
low_dwords() {
  awk '
    function low(arg) { return length(arg) > 8 ? substr(arg, length(arg) - 7) : arg }
    match($0, /^Call (RegOpenKeyExA|RegSetValueExA)\(.*\)$/) {
      name = $2; sub(/\(.*/, "", name)
      args = substr($0, length("Call " name "(") + 1); args = substr(args, 1, length(args) - 1)
      n = split(args, a, ",")
      if (name == "RegOpenKeyExA" && n == 5) { a[3] = low(a[3]); a[4] = low(a[4]) }
      if (name == "RegSetValueExA" && n == 6) { a[3] = low(a[3]); a[4] = low(a[4]); a[6] = low(a[6]) }
      line = "Call " name "(" a[1]
      for (i = 2; i <= n; i++) line = line "," a[i]
      print line ")"
      next
    }
    { print }'
}

# The four calls on the real API, seen from outside the exe, in order, with
# their arguments, and nothing else on the key.
case_api_calls() {
  reset_key
  local handle
  relay_calls
  [ "$status" -eq 0 ] || fail "api calls: exit status $status"
  handle=$(sed -n '3s/^Call RegSetValueExA(\([0-9a-f]*\),.*/\1/p' "$scratch/calls")
  local hklm='(ffffffff)?80000002' ptr='[0-9a-f]+' key
  # The trace doubles each backslash of the key's path; the pattern, again.
  key=$(printf '%s' "$KEY_PATH" | sed 's/\\/\\\\\\\\/g')
  local want=(
    "^Call RegOpenKeyExA\\($hklm,$ptr \"$key\",00000000,00000002,$ptr\\)\$"
    '^Ret RegOpenKeyExA retval=00000000$'
    "^Call RegSetValueExA\\($handle,$ptr \"$VALUE\",00000000,00000004,$ptr,00000004\\)\$"
    '^Ret RegSetValueExA retval=00000000$'
    "^Call RegFlushKey\\($handle\\)\$"
    '^Ret RegFlushKey retval=00000000$'
    "^Call RegCloseKey\\($handle\\)\$"
    '^Ret RegCloseKey retval=00000000$'
  )
  local got=()
  mapfile -t got <"$scratch/calls"
  [ -n "$handle" ] || fail "api calls: no handle in the set call"
  [ ${#got[@]} -eq ${#want[@]} ] || fail "api calls: ${#got[@]} lines, expected ${#want[@]}: ${got[*]}"
  local i
  for i in "${!want[@]}"; do
    [[ "${got[$i]:-}" =~ ${want[$i]} ]] || fail "api calls: line $((i + 1)) is '${got[$i]:-}'"
  done
  expect_value "api calls" "REG_DWORD 0x0"
}

# The same calls from a correct exe that first sets stdout to text mode:
# its stack differs, and so may the upper halves of its DWORD slots.
case_api_calls_text_mode() {
  EXE=${TEXT_MODE_EXE:?} case_api_calls
}

# With the open refused, no later call is made.
case_api_calls_refused() {
  reset_key
  set_dacl "$READ_ONLY"
  relay_calls
  set_dacl "$FULL_ACCESS"
  [ "$status" -eq 1 ] || fail "refused api calls: exit status $status, expected 1"
  local got=()
  mapfile -t got <"$scratch/calls"
  [ ${#got[@]} -eq 2 ] || fail "refused api calls: ${#got[@]} lines, expected 2: ${got[*]}"
  [[ "${got[0]:-}" == "Call RegOpenKeyExA("* ]] || fail "refused api calls: '${got[0]:-}'"
  [ "${got[1]:-}" = "Ret RegOpenKeyExA retval=00000005" ] || fail "refused api calls: '${got[1]:-}'"
}

# (For the 64-bit exe only: signing both exes in the release, verified,
# is tests/release/reproducible_test.sh's.)
# Signed with a throwaway certificate (without a time stamp: there is no
# time-stamping server here), both exes verify and still work. The password
# comes on a descriptor that can be read only once, and shows nowhere: not
# in xtrace output, not in osslsigncode's arguments or environment, not in
# a file left behind, even under allexport and a PS4 that expands it.
case_signed() {
  local cert=$scratch/cert sign=$here/../../scripts/sign-windows password
  password=throwaway-$RANDOM$RANDOM-password
  mkdir -p "$cert" "$scratch/bin" "$scratch/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=turbomode test signer' \
    -addext 'extendedKeyUsage=codeSigning' -keyout "$cert/key.pem" -out "$cert/cert.pem" >/dev/null 2>&1 ||
    { fail "openssl could not make a certificate"; return; }
  openssl pkcs12 -export -inkey "$cert/key.pem" -in "$cert/cert.pem" -out "$cert/signer.p12" \
    -passout fd:3 3< <(printf '%s\n' "$password") || { fail "openssl could not make the PKCS#12 file"; return; }
  cp "$EXE" "$scratch/turbomode.exe"
  cp "$EXE" "$scratch/second.exe"
  # osslsigncode as the script finds it: records its arguments and environment.
  printf '#!/bin/sh\n{ echo "args: $*"; env; } >>"%s"\nexec %s "$@"\n' \
    "$scratch/children" "$(command -v osslsigncode)" >"$scratch/bin/osslsigncode"
  chmod +x "$scratch/bin/osslsigncode"
  # Under a caller's settings that would show it: every variable exported
  # (allexport), and a trace prefix that expands the password's variable
  # (set through BASH_ENV: bash takes no PS4 from the environment as root).
  printf '%s\n' "PS4='+[\${password-}] '" >"$scratch/bash_env"
  env PATH="$scratch/bin:$PATH" TMPDIR="$scratch/tmp" TURBOMODE_SIGN_PKCS12="$cert/signer.p12" \
    SHELLOPTS=allexport BASH_ENV="$scratch/bash_env" PS4='+[${password-}] ' \
    TURBOMODE_SIGN_PASSWORD_FILE=/dev/fd/3 bash -x "$sign" "$scratch/turbomode.exe" "$scratch/second.exe" \
    3< <(printf '%s\n' "$password") >"$scratch/signing" 2>&1 ||
    { fail "signing failed: $(tail -5 "$scratch/signing")"; return; }
  [ "$(grep -c '^args: sign ' "$scratch/children")" -eq 2 ] || fail "osslsigncode did not sign twice"
  local leaks
  leaks=$(grep -rlF "$password" "$scratch" | sed "s|^$scratch/||" | tr '\n' ' ')
  [ -z "$leaks" ] || fail "the password shows in: $leaks"
  local exe
  for exe in turbomode second; do
    cmp -s "$EXE" "$scratch/$exe.exe" && fail "signing left $exe.exe as it was"
    osslsigncode verify -CAfile "$cert/cert.pem" -in "$scratch/$exe.exe" >"$scratch/verify" 2>&1 ||
      fail "$exe.exe's signature does not verify: $(tail -5 "$scratch/verify")"
  done
  # The password in a variable is refused: it would reach every child.
  TURBOMODE_SIGN_PASSWORD=x TURBOMODE_SIGN_PKCS12=$cert/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=/dev/null \
    bash "$sign" "$scratch/second.exe" >"$scratch/refused" 2>&1 && fail "TURBOMODE_SIGN_PASSWORD accepted"
  grep -q 'TURBOMODE_SIGN_PASSWORD is not read' "$scratch/refused" || fail "refusal: $(cat "$scratch/refused")"
  EXE=$scratch/turbomode.exe case_answers
}

# On a 32-bit Windows (a win32 prefix, with Wine's 32-bit loader), the
# 32-bit exe starts and stores.
case_win32_prefix() {
  local prefix=$scratch/win32 wine32
  wine32=$(dirname "$WINE")/wine
  (
    export WINEPREFIX=$prefix WINEARCH=win32 WINE=$wine32
    "$WINE" wineboot -i </dev/null >/dev/null 2>&1 || { fail "win32 wineboot"; exit 1; }
    # Not the test prefix's layout: a plain CurrentControlSet is enough here.
    REAL_KEY=$KEY
    reset_key
    run_exe $'f\n'
    expect "win32" 0 ''
    expect_value "win32" "REG_DWORD 0x0"
    reset_key absent
    run_exe $'f\n'
    expect "win32, missing key" 1 "$OPEN_KEY_FAILED"
    "$(dirname "$WINE")/wineserver" -k
    finish "win32 prefix"
  ) || fail "win32 prefix"
}

cases() {
  declare -F | awk '$3 ~ /^case_/ { sub(/^case_/, "", $3); print $3 }' |
    if [ "$(machine)" = i386 ]; then grep -vx signed; else grep -vx win32_prefix; fi
}

case "${1:?usage: wine_test.sh setup|cleanup|list|CASE}" in
  list) cases ;;
  setup) prefix_setup || exit 1 ;;
  cleanup) prefix_cleanup ;;
  *)
    cases | grep -qx "$1" || { echo "no case $1 for this exe"; exit 2; }
    "case_$1"
    finish "$1"
    ;;
esac
