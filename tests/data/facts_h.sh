#!/usr/bin/env bash
# Writes tests/data/facts.sh as a C header, for the C and C++ tests:
#   facts_h.sh FACTS_SH OUTPUT_H
# Strings are spelled byte by byte (\xHH), so that each holds its bytes
# exactly, NULs included; its length is sizeof less one.
set -euo pipefail
# shellcheck source=tests/data/facts.sh
. "${1:?usage: facts_h.sh FACTS_SH OUTPUT_H}"
out=${2:?usage: facts_h.sh FACTS_SH OUTPUT_H}

# literal: stdin's bytes as a C string literal.
literal() { printf '"%s"' "$(od -An -v -tx1 | tr -d ' \n' | sed 's/../\\x&/g')"; }

{
  echo "/* Generated from tests/data/facts.sh by tests/data/facts_h.sh: edit that file. */"
  echo "#pragma once"
  echo "#define TURBOMODE_DRIVER_KEY_PATH $(printf '%s' "$DRIVER_KEY_PATH" | literal)"
  echo "#define TURBOMODE_MODE_VALUE \"$MODE_VALUE\""
  echo "#define TURBOMODE_TREE_KEY_PATH \"$TREE_KEY_PATH\""
  echo "#define TURBOMODE_TREE_VALUE_FILE \"$TREE_VALUE_FILE\""
  echo "#define TURBOMODE_DWORD_FAST $DWORD_FAST"
  echo "#define TURBOMODE_DWORD_TURBO $DWORD_TURBO"
  echo "#define TURBOMODE_VALUE_FILE_FAST $(value_file FAST | literal)"
  echo "#define TURBOMODE_VALUE_FILE_TURBO $(value_file TURBO | literal)"
  for text in QUESTION PROMPT AFTER_ANSWER OPEN_KEY_FAILED SET_VALUE_FAILED FLUSH_KEY_FAILED CLOSE_KEY_FAILED; do
    echo "#define TURBOMODE_$text $(printf '%s' "${!text}" | literal)"
  done
  echo "/* TURBOMODE_ANSWERS(X): X(input literal, 1 if it chooses FAST) for each answer. */"
  echo "#define TURBOMODE_ANSWERS(X) \\"
  for row in "${ANSWERS[@]}"; do
    mode=${row##*=}
    # shellcheck disable=SC2059  # the row's input is a printf format
    echo "  X($(printf "${row%=*}" | literal), $([ "$mode" = FAST ] && echo 1 || echo 0)) \\"
  done
  echo
} >"$out.new"
mv "$out.new" "$out"
