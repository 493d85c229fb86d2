#!/usr/bin/env bash
# The harness's verdicts (tests/lib/harness.sh): a script's status is the
# worst of its checks, whatever ends it; a skip is a skip only outside CI
# and only when nothing failed before it.
set -u
lib=$(cd "$(dirname "$0")" && pwd)/harness.sh
work=$(mktemp -d)
export work
trap 'rm -rf "$work"' EXIT
printf 'same\n' >"$work/a" && printf 'same\n' >"$work/b" && printf 'other\n' >"$work/c"

# CI  STATUS  SCRIPT: run under CI=CI, the script ends with STATUS.
cases=(
  "''   0  finish t"
  "''   1  fail x; finish t"
  "''   0  check ok true; finish t"
  "''   1  check broken false; check ok true; finish t"
  "''   0  skip_or_fail 0 cannot here"
  "''   77 skip_or_fail 77 cannot here"
  "true 1  skip_or_fail 0 cannot here"
  "true 1  skip_or_fail 77 cannot here"
  "''   1  fail x; skip_or_fail 0 cannot here"
  "''   1  fail x; skip_or_fail 77 cannot here"
  "''   1  check broken false; skip_or_fail 0 cannot here"
  "''   0  expect_bytes same \"\$work/a\" \"\$work/b\"; finish t"
  "''   1  expect_bytes differ \"\$work/a\" \"\$work/c\"; finish t"
  "''   1  expect_bytes differ \"\$work/a\" \"\$work/c\"; skip_or_fail 0 cannot here"
)
failed=0
for c in "${cases[@]}"; do
  read -r ci want script <<<"$c"
  [ "$ci" = "''" ] && ci=
  got=0
  out=$(CI=$ci bash -c '. "$1"; eval "$2"; echo "the script went on past its end"; exit 99' - "$lib" "$script" 2>&1) || got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: CI=$ci '$script': status $got, wanted $want; it printed:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failed=$((failed + 1))
  fi
done
# The failures counted, so that the run says how many failed.
out=$(bash -c '. "$1"; fail one; check two false; finish t' - "$lib" 2>&1)
case $out in *"(2 failed)"*) ;; *) echo "FAIL: two failures counted as: $out"; failed=$((failed + 1)) ;; esac

if [ "$failed" -ne 0 ]; then
  echo "FAIL: the harness ($failed of $((${#cases[@]} + 1)) cases)"
  exit 1
fi
echo "PASS: the harness (${#cases[@]} cases and the count)"
