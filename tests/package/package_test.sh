#!/usr/bin/env bash
# Builds and checks the packages: the Debian package from the Linux build
# (contents, metadata, lintian, the manual page, the installed program
# against a provisioned key), and the ZIP and the MSI of each Windows build.
# (The MSIs under Wine: tests/release/msi_test.sh.)
#
#   package_test.sh LINUX_BUILD WINDOWS_BUILD...
#
# The real `dpkg -i` runs as root in a mount namespace of its own, over
# private overlays of /usr, /etc and /var: whatever this machine has
# installed (turbomode itself, its registry, a leftover) is neither touched
# nor seen by the install, and the machine's files are compared before and
# after. Without root it is skipped, and under CI=true it fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
linux_build=$(realpath "$1")
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# shellcheck source=tests/data/facts.sh
. "$here/../data/facts.sh"
key=$TREE_KEY_PATH
value_file FAST >"$scratch/fast"

# Under a umask that would leave 0700 directories, had the package not fixed its modes.
(cd "$linux_build" && umask 077 && cpack -G DEB >/dev/null 2>&1) || { echo "cpack -G DEB failed"; exit 1; }
deb=$(ls "$linux_build"/turbomode_*_*.deb)
dpkg-deb -c "$deb" >"$scratch/contents"

has_entry() { grep -qE "^$1 +root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$scratch/contents"; }
check "the binary in sbin" has_entry '-rwxr-xr-x' 'usr/sbin/turbomode'
check "the compressed manual page" has_entry '-rw-r--r--' 'usr/share/man/man8/turbomode\.8\.gz'
check "the registry root, writable by root alone" has_entry 'drwxr-xr-x' 'var/lib/turbomode/registry/HKEY_LOCAL_MACHINE/'
check "no driver's key in the package" bash -c "! grep -q KELMORAX '$scratch/contents'"
check "directories 0755, files 0644 or 0755" \
  bash -c "! grep -vE '^(drwxr-xr-x .*/|-rw-r--r-- .*[^/]|-rwxr-xr-x .*[^/])\$' '$scratch/contents'"
check "section admin" test "$(dpkg-deb -f "$deb" Section)" = admin
check "dependencies from the binary" grep -q 'libc6 (>=' <(dpkg-deb -f "$deb" Depends)
check "a description" test "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3
check "lintian: no errors, no warnings" lintian --fail-on error,warning --allow-root "$deb"

dpkg-deb -x "$deb" "$scratch/root"
man_page=$scratch/root/usr/share/man/man8/turbomode.8.gz
# gzip's header: no flags (so no file name), no time, and XFL 2 (-9).
check "manual page compressed with gzip -9n" \
  test "$(od -An -tx1 -j3 -N6 "$man_page" | tr -d ' \n')" = 000000000002
render() {
  LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man_page" 2>&1 >/dev/null |
    tee /dev/stderr | grep -q . && return 1
  return 0
}
check "the manual page renders without warnings" render
for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES; do
  check "manual page section $section" bash -c "man -l '$man_page' 2>/dev/null | col -b | grep -q '^$section'"
done

# The extracted program against a provisioned key in the scratch root.
registry=$scratch/root/var/lib/turbomode/registry
mkdir -p "$registry/$key"
run_scratch() {
  local status=0
  printf 'f\n' | REGISTRY_ROOT=$registry "$scratch/root/usr/sbin/turbomode" >/dev/null || status=$?
  [ "$status" -eq 0 ] && cmp "$registry/$key/$TREE_VALUE_FILE" "$scratch/fast"
}
check "the packaged program stores the value" run_scratch

# The machine's own turbomode files and dpkg's database, as stat and
# sha256sum see them (a path absent says so).
fingerprint() {
  local path
  for path in /usr/sbin/turbomode /usr/share/man/man8/turbomode.8.gz /usr/share/doc/turbomode \
    /var/lib/turbomode /var/lib/dpkg/status; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      find "$path" -printf '%p %y %m %U:%G %s %i %T@ %C@\n' | sort
      find "$path" -type f -exec sha256sum {} + | sort
    else
      echo "$path absent"
    fi
  done
}

run_installed() {
  local status=0
  printf 'f\n' | env -u REGISTRY_ROOT /usr/sbin/turbomode >/dev/null || status=$?
  [ "$status" -eq 0 ] && cmp "/var/lib/turbomode/registry/$key/$TREE_VALUE_FILE" "$scratch/fast"
}

# Runs in the namespace: the overlays, whose upper layers are on a tmpfs
# that goes with it, then the install from nothing and its checks; leaves
# the number of failures in $scratch/ns.counts.
install_checks() {
  # Nothing is mounted, and dpkg never runs, in the machine's own namespace,
  # nor unless each overlay is in place.
  [ "$(readlink /proc/self/ns/mnt)" != "$machine_ns" ] || { echo "FAIL: still in the machine's mount namespace"; return 1; }
  mkdir "$scratch/ns" && mount -t tmpfs -o mode=0700 tmpfs "$scratch/ns" || return 1
  local dir
  for dir in usr etc var; do
    mkdir "$scratch/ns/$dir.up" "$scratch/ns/$dir.work" || return 1
    mount -t overlay overlay \
      -o "lowerdir=/$dir,upperdir=$scratch/ns/$dir.up,workdir=$scratch/ns/$dir.work" "/$dir" || return 1
  done
  for dir in usr etc var; do
    findmnt -n -o OPTIONS --mountpoint "/$dir" | grep -q "upperdir=$scratch/ns/$dir.up," ||
      { echo "FAIL: /$dir is not the private overlay"; return 1; }
  done
  # The machine's install or a leftover, gone from the namespace alone, so
  # that the install is always tested from nothing.
  if dpkg -s turbomode >/dev/null 2>&1; then check "purging the machine's install, in the namespace" dpkg -P turbomode; fi
  rm -rf /var/lib/turbomode
  check "nothing of turbomode before dpkg -i" \
    bash -c '! dpkg -s turbomode && test ! -e /usr/sbin/turbomode && test ! -e /var/lib/turbomode'
  check "dpkg -i" dpkg -i "$deb"
  mkdir -p "/var/lib/turbomode/registry/$key"
  check "the installed program stores into its default root" run_installed
  check "man finds the installed page" bash -c "man -w turbomode | grep -q /usr/share/man/man8/turbomode.8.gz"
  check "dpkg -r" dpkg -r turbomode
  check "removing keeps the registry's contents" test -f "/var/lib/turbomode/registry/$key/$TREE_VALUE_FILE"
  check "dpkg -P" dpkg -P turbomode
  check "purging removes the registry" test ! -e /var/lib/turbomode
  echo "$failures" >"$scratch/ns.counts"
}

if [ "$(id -u)" -ne 0 ]; then
  if [ "${CI:-}" = true ]; then
    fail "dpkg -i needs root, and CI=true forbids skipping it"
  else
    echo "(dpkg -i skipped: it needs root)"
  fi
else
  fingerprint >"$scratch/machine.before"
  machine_ns=$(readlink /proc/self/ns/mnt)
  unshare -m --propagation private bash -c "set -uo pipefail
    $(declare -p scratch deb key machine_ns TREE_VALUE_FILE)
    $(declare -f fail check run_installed install_checks)
    failures=0
    install_checks"
  if read -r ns_failures <"$scratch/ns.counts" 2>/dev/null && [[ $ns_failures =~ ^[0-9]+$ ]]; then
    failures=$((failures + ns_failures))
  else
    fail "the private namespace for dpkg -i could not be set up"
  fi
  check "the machine's turbomode files and dpkg's database untouched" \
    diff "$scratch/machine.before" <(fingerprint)
fi

# msi_holds MSI EXE: the MSI's cabinet holds EXE alone, as turbomode.exe.
msi_holds() {
  rm -rf "$scratch/cab" && mkdir "$scratch/cab"
  msiinfo extract "$1" turbomode.cab >"$scratch/cab.cab" && gcab -x -C "$scratch/cab" "$scratch/cab.cab" >/dev/null &&
    [ "$(ls -A "$scratch/cab")" = turbomode.exe ] && cmp "$scratch/cab/turbomode.exe" "$2"
}

# package_codes_differ EXE ARCH VERSION MSI: MSIs of the same exe and version
# that differ otherwise (another commit time, a changed .wxs) have package
# codes of their own, as Windows Installer requires: it takes a package
# whose code it knows for the one it has cached.
package_codes_differ() {
  local variant=$scratch/variant code codes=()
  rm -rf "$variant" && mkdir -p "$variant/packaging" &&
    cp -r "$here/../../packaging/windows" "$here/../../packaging/debian" "$variant/packaging/" &&
    sed -i 's|<Property Id="ARPNOMODIFY" Value="1"/>|&<Property Id="ARPCOMMENTS" Value="changed"/>|' \
      "$variant/packaging/windows/turbomode.wxs" || return 1
  local epoch
  epoch=$(git -C "$here" log -1 --format=%ct)
  SOURCE_DATE_EPOCH=$((epoch - 86400)) bash "$here/../../packaging/windows/build-msi" "$1" "$2" "$3" "$variant/earlier.msi" &&
    SOURCE_DATE_EPOCH=$epoch bash "$variant/packaging/windows/build-msi" "$1" "$2" "$3" "$variant/wxs.msi" || return 1
  for code in "$4" "$variant/earlier.msi" "$variant/wxs.msi"; do
    codes+=("$(msiinfo suminfo "$code" | sed -n 's/^Revision number (UUID): //p')")
  done
  echo "package codes: ${codes[*]}"
  [ "$(printf '%s\n' "${codes[@]}" | grep -c .)" -eq 3 ] && [ "$(printf '%s\n' "${codes[@]}" | sort -u | wc -l)" -eq 3 ]
}

# wixl and msibuild as a loaded machine runs them: each starting 2 s late.
slow=$scratch/slow
mkdir "$slow"
for tool in wixl msibuild; do
  printf '#!/bin/sh\nsleep 2\nexec %s "$@"\n' "$(command -v "$tool")" >"$slow/$tool" && chmod +x "$slow/$tool"
done

for windows_build in "$@"; do
  windows_build=$(realpath "$windows_build")
  (cd "$windows_build" && cpack -G ZIP >/dev/null 2>&1) || { fail "cpack -G ZIP failed in $windows_build"; continue; }
  zip=$(ls "$windows_build"/turbomode-*-win*.zip)
  flavour=$(basename "$zip" .zip)
  cmake -E tar tf "$zip" >"$scratch/zip"
  check "$flavour holds turbomode.exe" grep -qx "$flavour/turbomode\.exe" "$scratch/zip"
  check "$flavour holds the operators' text" grep -qx "$flavour/README\.txt" "$scratch/zip"
  check "$flavour holds the third-party notice" grep -qx "$flavour/THIRD-PARTY-NOTICES\.txt" "$scratch/zip"
  check "$flavour holds nothing else" test "$(wc -l <"$scratch/zip")" -eq 3
  # The very bytes that the Wine tests ran.
  rm -rf "$scratch/unzipped" && mkdir "$scratch/unzipped"
  (cd "$scratch/unzipped" && cmake -E tar xf "$zip")
  check "$flavour holds the tested exe, byte for byte" \
    cmp "$scratch/unzipped/$flavour/turbomode.exe" "$windows_build/turbomode.exe"
  for text in README THIRD-PARTY-NOTICES; do
    check "$flavour's $text.txt ends every line with CR LF" \
      bash -c "test -s '$scratch/unzipped/$flavour/$text.txt' && ! grep -qv \$'\r\$' '$scratch/unzipped/$flavour/$text.txt'"
  done
  # The MSI made of the same exe: its cabinet holds the tested exe alone.
  arch=x64 && [ "$flavour" = "${flavour%win32}" ] || arch=x86
  version=${flavour#turbomode-} && version=${version%-win*}
  msi=$scratch/$flavour.msi
  if SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct) \
      bash "$here/../../packaging/windows/build-msi" "$windows_build/turbomode.exe" "$arch" "$version" "$msi" \
      >"$scratch/msi.log" 2>&1; then
    check "the $arch MSI holds the tested exe alone, byte for byte" msi_holds "$msi" "$windows_build/turbomode.exe"
    # The same MSI from a machine so loaded that wixl and msibuild start
    # seconds late: the times the package records are SOURCE_DATE_EPOCH's,
    # not the clock's however long the tools take.
    SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct) PATH="$slow:$PATH" \
      bash "$here/../../packaging/windows/build-msi" "$windows_build/turbomode.exe" "$arch" "$version" "$msi.slow" \
      >"$scratch/msi.log" 2>&1 || cat "$scratch/msi.log"
    check "the $arch MSI is the same when its tools are slow" cmp "$msi" "$msi.slow"
    check "the $arch MSI's package code is its own" package_codes_differ "$windows_build/turbomode.exe" "$arch" "$version" "$msi"
  else
    fail "build-msi $arch: $(tail -5 "$scratch/msi.log")"
  fi
done

finish "package tests"
