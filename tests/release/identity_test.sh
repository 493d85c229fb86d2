#!/usr/bin/env bash
# The release's identity gate (packaging/windows/check_identity.py) on the
# built exes: each passes in its own slot and fails in the other one, and
# every copy broken by tests/release/break_identity.py fails, naming its fault.
# No Wine needed.
#
#   identity_test.sh WINDOWS_BUILD...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
# shellcheck source=tests/lib/harness.sh
. "$root/tests/lib/harness.sh"
[ $# -gt 0 ] || { echo "usage: identity_test.sh WINDOWS_BUILD..."; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(sed -n 's/^project(turbomode VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
copyright=$(sed -n '0,/^Copyright: /s/^Copyright: /Copyright /p' "$root/packaging/debian/copyright")
gate() { /usr/bin/python3 "$root/packaging/windows/check_identity.py" "$1" "$2" "$version" "$copyright"; }

# Each fault, and what the gate must say of it.
faults=(
  "unclosed_manifest=the manifest is not well-formed XML"
  "translation_1252=VarFileInfo's Translation ['040904e4'] does not match the string block ['040904b0']"
  "ui_access=the manifest's uiAccess is 'true', not false"
  "manifest_id_2=RT_MANIFEST (ID, languages) [(2, 1)], expected exactly one, ID 1"
  "no_dynamic_base=the header lacks DYNAMIC_BASE"
  "no_nx=the header lacks NX_COMPAT"
  "no_tsaware=the header lacks TERMINAL_SERVER_AWARE"
  "force_integrity=the header has FORCE_INTEGRITY"
  "appcontainer=the header has APPCONTAINER"
  "relocs_stripped=the header has RELOCS_STRIPPED"
  "empty_relocations=the relocation directory is empty"
  "subsystem_6_0=subsystem version 6.0, expected"
  "debug_flag=FileFlags has VS_FF_DEBUG"
  "prerelease_flag=FileFlags has VS_FF_PRERELEASE"
  "user32_import=imports ['KERNEL32.dll', 'USER32.dll', 'msvcrt.dll'], expected"
)

# must_fail EXE SLOT MESSAGE: the gate refuses EXE in SLOT, saying MESSAGE.
must_fail() {
  if gate "$1" "$2" >"$scratch/out" 2>&1; then
    echo "the gate passes it"
    return 1
  fi
  grep -qF "FAIL: identity: $3" "$scratch/out" || { cat "$scratch/out"; return 1; }
}

for build in "$@"; do
  exe=$build/turbomode.exe
  case $(/usr/bin/python3 -c 'import pefile, sys; print(hex(pefile.PE(sys.argv[1], fast_load=True).FILE_HEADER.Machine))' "$exe") in
    0x8664) slot=win64 other=win32 other_machine=IMAGE_FILE_MACHINE_AMD64 ;;
    0x14c) slot=win32 other=win64 other_machine=IMAGE_FILE_MACHINE_I386 ;;
    *) fail "$exe: neither an x64 nor an x86 exe"; continue ;;
  esac
  check "$exe passes in $slot" gate "$exe" "$slot"
  check "$exe fails in $other" must_fail "$exe" "$other" "machine $other_machine, expected"
  for row in "${faults[@]}"; do
    broken=$scratch/${row%%=*}.exe
    if ! /usr/bin/python3 "$root/tests/release/break_identity.py" "$exe" "$broken" "${row%%=*}"; then
      fail "break_identity.py ${row%%=*}"
      continue
    fi
    cmp -s "$exe" "$broken" && { fail "break_identity.py ${row%%=*} changed nothing"; continue; }
    check "$slot exe with ${row%%=*} fails" must_fail "$broken" "$slot" "${row#*=}"
  done
done
finish "identity gate"
