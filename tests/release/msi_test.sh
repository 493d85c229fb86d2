#!/usr/bin/env bash
# The release's Windows Installer packages under Wine's msiexec, each in a
# fresh prefix: a silent install of each MSI (the exe byte for byte the
# released one, its uninstall entry in its registry view, the installed exe
# storing the value), a silent removal that leaves nothing of it; a major
# upgrade from an older version (a release of the same tree with a lower
# version) that leaves one product, a downgrade refused; a repair that
# keeps the uninstall entry's InstallLocation and restores a missing exe;
# the x64 MSI refused on a 32-bit Windows, where the x86 one installs
# signed too (MsiDigitalSignatureEx included); the signed MSI (of the exe
# signed here) replacing the unsigned one of the same version, and the
# other way round. Before Wine: every file of both releases says its
# version (the older one's set in CMakeLists.txt alone), the docs name this
# one's, what the MSI's tables say, and the versions and exes build-msi
# refuses.
#
#   msi_test.sh [--release DIR] [SOURCE]     SOURCE: a git checkout, . by default
#     --release DIR  HEAD released already in DIR, a clone of SOURCE
#                    (tests/release/head_release.sh DIR)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
# Every Wine process of the test, msiexec's and the server's among them.
rerun_without_aslr "$@"
given=
if [ "${1:-}" = --release ]; then given=$(realpath "${2:?--release needs a directory}"); shift 2; fi
# shellcheck source=tests/data/facts.sh
. "$here/../data/facts.sh"
source=$(realpath "${1:-.}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all
WINE64=${WINE64:-/usr/lib/wine/wine64}
WINE32=${WINE32:-/usr/lib/wine/wine}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
unset SOURCE_DATE_EPOCH TURBOMODE_SIGN_PKCS12
for tool in "$WINE64" "$WINE32" "$WINESERVER" msiinfo gcab osslsigncode openssl dpkg-deb; do
  command -v "$tool" >/dev/null || skip_or_fail 0 "msi tests: $tool is not installed"
done

# release CLONE [VERSION]: an unsigned release of HEAD, or of HEAD with the
# project's version set to VERSION in a commit of its own, in the one line
# that states it.
release() {
  git clone -q --no-local "$source" "$1" || return 1
  if [ -n "${2:-}" ]; then
    sed -i "s/^project(turbomode VERSION [0-9.]*/project(turbomode VERSION $2/" "$1/CMakeLists.txt" &&
      git -C "$1" -c user.name=test -c user.email=test@example.org commit -qam "version $2" || return 1
  fi
  (cd "$1" && bash scripts/release --unsigned >"$1.log" 2>&1) || { cat "$1.log"; return 1; }
}
version=$(sed -n 's/^project(turbomode VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
IFS=. read -r major minor patch <<<"$version"
if [ "$patch" -gt 0 ]; then older=$major.$minor.$((patch - 1))
elif [ "$minor" -gt 0 ]; then older=$major.$((minor - 1)).0
else older=$((major - 1)).9.0
fi
new=$work/new
if [ -n "$given" ]; then
  new=$given
  [ "$(git -C "$new" rev-parse HEAD)" = "$(git -C "$source" rev-parse HEAD)" ] && [ -d "$new/dist" ] ||
    { fail "$new holds no release of $source's HEAD"; finish "msi tests"; }
else
  progress "releasing $version"
  release "$new" || { fail "the release of $version"; finish "msi tests"; }
fi
progress "releasing $older (the older version)"
release "$work/old" "$older" || { fail "the release of $older"; finish "msi tests"; }
mkdir "$work/msi" "$work/signed"
cp "$new"/dist/*.msi "$work"/old/dist/*.msi "$work/msi/"

# Per architecture: the released exe, the Program Files directory under
# drive_c, the registry view of its uninstall entry, and the other view.
declare -A exe dir view other_view loader
exe[x64]=build-release/windows/turbomode.exe
exe[x86]=build-release/windows-x86/turbomode.exe
# released VERSION ARCH [signed]: that release's exe, or the one signed here.
released() {
  if [ -n "${3:-}" ]; then echo "$work/signed/$2.exe"
  elif [ "$1" = "$version" ]; then echo "$new/${exe[$2]}"
  else echo "$work/old/${exe[$2]}"
  fi
}
dir[x64]="Program Files" view[x64]=/reg:64 other_view[x64]=/reg:32 loader[x64]=$WINE64
dir[x86]="Program Files (x86)" view[x86]=/reg:32 other_view[x86]=/reg:64 loader[x86]=$WINE32
# msi VERSION ARCH [signed]: the unsigned release's MSI, or the signed one.
msi() { if [ -n "${3:-}" ]; then echo "turbomode-$1-$2.msi"; else echo "turbomode-$1-unsigned-$2.msi"; fi; }
# display_name VERSION ARCH [signed]: the uninstall entry's name.
display_name() { if [ -n "${3:-}" ]; then echo "turbomode $1 ($2)"; else echo "turbomode $1 ($2, unsigned)"; fi; }
# property MSI NAME: a row of the MSI's Property table.
property() { msiinfo export "$work/msi/$1" Property | tr -d '\r' | awk -v p="$2" '$1 == p { print $2 }'; }
# row MSI TABLE KEY COLUMN: that column of the table's row whose first is KEY.
row() {
  msiinfo export "$work/msi/$1" "$2" | tr -d '\r' | awk -F'\t' -v k="$3" -v c="$4" 'NR > 3 && $1 == k { print $c }'
}
UNINSTALL='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The signed MSIs, as a signed release builds them: of the released exes,
# each signed first (here by a throwaway self-signed certificate, since
# Wine's msiexec checks no signature).
progress "the signed MSIs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=turbomode msi test' \
  -keyout "$work/signed/key.pem" -out "$work/signed/cert.pem" >/dev/null 2>&1 ||
  { fail "openssl could not make a certificate"; finish "msi tests"; }
for arch in x64 x86; do
  osslsigncode sign -certs "$work/signed/cert.pem" -key "$work/signed/key.pem" -in "$(released "$version" "$arch")" \
    -out "$(released "$version" "$arch" signed)" >"$work/signed/log" 2>&1 &&
    SOURCE_DATE_EPOCH=$(git -C "$new" log -1 --format=%ct) bash "$source/packaging/windows/build-msi" \
      "$(released "$version" "$arch" signed)" "$arch" "$version" "$work/msi/$(msi "$version" "$arch" signed)" \
      >>"$work/signed/log" 2>&1 ||
    { fail "the signed $arch MSI: $(tail -5 "$work/signed/log")"; finish "msi tests"; }
done
KEY="HKLM\\$DRIVER_KEY_PATH"

# says_version RELEASE VERSION: every file of the release says that
# version: its name, the .deb's control Version, its changelog and manual
# page, the collection's MANIFEST.json, the MSIs' ProductVersion and
# uninstall name, both exes' version resources (in the ZIPs) and the
# build-info and the SBOM.
says_version() {
  local dist=$1/dist v=$2 deb names want arch got
  deb=$dist/turbomode_${v}_$(dpkg --print-architecture).deb
  want="SHA256SUMS $(basename "$deb") turbomode-$v-unsigned-win32.zip turbomode-$v-unsigned-win64.zip"
  want+=" turbomode-$v-unsigned-x64.msi turbomode-$v-unsigned-x86.msi turbomode-$v.buildinfo turbomode-$v.cdx.json turbomode-fleet-$v.tar.gz"
  names=$(cd "$dist" && ls -A | LC_ALL=C sort | tr '\n' ' ')
  [ "$names" = "$(tr ' ' '\n' <<<"$want" | LC_ALL=C sort | tr '\n' ' ')" ] || { echo "dist/ holds $names, expected $want"; return 1; }
  got=$(dpkg-deb -f "$deb" Version)
  [ "$got" = "$v" ] || { echo "the .deb's control says Version $got"; return 1; }
  got=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/turbomode/changelog.gz | gzip -dc | head -1)
  [[ $got = "turbomode ($v) "* ]] || { echo "the .deb's changelog begins '$got'"; return 1; }
  got=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man8/turbomode.8.gz | gzip -dc | grep '^\.TH ')
  [[ $got = *" \"turbomode $v\" "* ]] || { echo "the manual page's title is '$got'"; return 1; }
  got=$(tar -xzOf "$dist/turbomode-fleet-$v.tar.gz" MANIFEST.json |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["collection_info"]["version"])')
  [ "$got" = "$v" ] || { echo "the collection's MANIFEST.json says version $got"; return 1; }
  for arch in x64 x86; do
    got=$(msiinfo export "$dist/turbomode-$v-unsigned-$arch.msi" Property | tr -d '\r' | awk '$1 == "ProductVersion" { print $2 }')
    [ "$got" = "$v" ] || { echo "the $arch MSI's ProductVersion is $got"; return 1; }
    got=$(msiinfo export "$dist/turbomode-$v-unsigned-$arch.msi" Property | tr -d '\r' | sed -n 's/^ProductName\t//p')
    [ "$got" = "$(display_name "$v" "$arch")" ] || { echo "the $arch MSI's ProductName is '$got'"; return 1; }
  done
  local slot
  for slot in win64 win32; do
    rm -rf "$work/zip" && mkdir "$work/zip"
    (cd "$work/zip" && cmake -E tar xf "$dist/turbomode-$v-unsigned-$slot.zip") || { echo "the $slot ZIP does not unpack"; return 1; }
    got=$(/usr/bin/python3 -c 'import pefile, sys
pe = pefile.PE(sys.argv[1])
f = pe.VS_FIXEDFILEINFO[0]
strings = {k.decode(): v.decode() for info in pe.FileInfo[0] if info.Key == b"StringFileInfo"
           for table in info.StringTable for k, v in table.entries.items()}
for n in f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS, f.ProductVersionLS:
    print("%d.%d" % (n >> 16, n & 0xffff), end=" ")
print(strings["FileVersion"], strings["ProductVersion"])' "$work/zip/turbomode-$v-unsigned-$slot/turbomode.exe")
    [ "$got" = "${v%.*} ${v##*.}.0 ${v%.*} ${v##*.}.0 $v $v" ] || { echo "the $slot exe's version resource says $got"; return 1; }
  done
  grep -qx "Source: turbomode $v" "$dist/turbomode-$v.buildinfo" || { echo "the build-info says $(head -1 "$dist/turbomode-$v.buildinfo")"; return 1; }
  got=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["metadata"]["component"]["version"])' \
    "$dist/turbomode-$v.cdx.json")
  [ "$got" = "$v" ] || { echo "the SBOM says version $got"; return 1; }
}
progress "every file says its version"
check "the release of $version says $version" says_version "$new" "$version"
check "the release of $older, set in CMakeLists.txt alone, says $older" says_version "$work/old" "$older"

# What the docs give a reader of this version: the files' names, the
# collection's galaxy.yml, and the signed MSIs' product and upgrade codes.
docs_name_the_release() {
  local found code arch
  found=$(cd "$source" && grep -ohE 'turbomode(-fleet)?[-_][0-9]+\.[0-9]+\.[0-9]+|version [0-9]+\.[0-9]+\.[0-9]+ \| product code' \
    README.md docs/*.md deploy/ansible_collections/turbomode/fleet/README.md \
    deploy/ansible_collections/turbomode/fleet/docs/*.md | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | sort -u)
  [ "$found" = "$version" ] || { echo "the docs name versions $(tr '\n' ' ' <<<"$found"), not $version alone"; return 1; }
  found=$(sed -n 's/^version: *//p' "$source/deploy/ansible_collections/turbomode/fleet/galaxy.yml")
  [ "$found" = "$version" ] || { echo "galaxy.yml says version $found"; return 1; }
  for arch in x64 x86; do
    code="| $arch | \`$(property "$(msi "$version" "$arch" signed)" ProductCode)\` | \`$(property "$(msi "$version" "$arch" signed)" UpgradeCode)\` |"
    grep -qxF "$code" "$source/docs/windows.md" || { echo "docs/windows.md has no row '$code'"; return 1; }
    # The README's MSI table, which its commands are held to: where this test finds the installed exe.
    code="| \`$(msi "$version" "$arch" signed)\` | \`C:\\${dir[$arch]}\\turbomode\\turbomode.exe\` "
    grep -qF -- "$code" "$source/README.md" || { echo "README.md has no row beginning '$code'"; return 1; }
  done
  found=$(sed -n 's/^msiexec \/x \({[0-9A-F-]*}\) .*/\1/p' "$source/README.md")
  [ "$found" = "$(property "$(msi "$version" x64 signed)" ProductCode)" ] ||
    { echo "the README removes $found, not the signed x64 MSI's product"; return 1; }
}
check "the docs name the release of $version" docs_name_the_release

# The tables, as Windows Installer reads them.
tables() {
  local arch=$1 name upgrade
  name=$(msi "$version" "$arch")
  msiinfo export "$work/msi/$name" File | tr -d '\r' >"$work/file.idt"
  want=$(/usr/bin/python3 -c 'import pefile, sys
f = pefile.PE(sys.argv[1]).VS_FIXEDFILEINFO[0]
print("%d.%d.%d.%d" % (f.FileVersionMS >> 16, f.FileVersionMS & 0xffff, f.FileVersionLS >> 16, f.FileVersionLS & 0xffff))' "$(released "$version" "$arch")")
  awk -F'\t' '$1 == "turbomode.exe" { print $5 }' "$work/file.idt" | grep -qxF "$want" ||
    { echo "File.Version is not the exe's $want: $(cat "$work/file.idt")"; return 1; }
  local guids
  guids=$( { property "$name" ProductCode; property "$name" UpgradeCode
             msiinfo export "$work/msi/$name" Component | tr -d '\r' | awk -F'\t' 'NR > 3 { print $2 }'
             msiinfo suminfo "$work/msi/$name" | sed -n 's/^Revision number (UUID): //p'; })
  [ "$(grep -cxE '\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}' <<<"$guids")" -eq 4 ] ||
    { echo "not four upper-case GUIDs: $guids"; return 1; }
  upgrade=$(property "$(msi "$older" "$arch")" UpgradeCode)
  [ "$(property "$name" UpgradeCode)" = "$upgrade" ] || { echo "the upgrade code changed with the version"; return 1; }
  [ "$(property "$name" ProductCode)" != "$(property "$(msi "$older" "$arch")" ProductCode)" ] ||
    { echo "the product code did not change with the version"; return 1; }
  [ "$(property "$name" ALLUSERS)" = 1 ] || { echo "not per machine (ALLUSERS)"; return 1; }
  # The component's code stays with its path, whatever the version.
  [ "$(row "$name" Component turbomode.exe 2)" = "$(row "$(msi "$older" "$arch")" Component turbomode.exe 2)" ] ||
    { echo "the component's code changed with the version"; return 1; }
  # No advertising (msidbFeatureAttributesDisallowAdvertise, alone), and
  # InstallLocation set by a type 51 action (a property set from a
  # formatted text, immediate, no other bit), whichever wixl built it.
  [ "$(row "$name" Feature turbomode 8)" = 8 ] ||
    { echo "Feature.Attributes is '$(row "$name" Feature turbomode 8)', not 8"; return 1; }
  [ "$(row "$name" CustomAction SetInstallLocation 2)" = 51 ] ||
    { echo "the custom action's type is '$(row "$name" CustomAction SetInstallLocation 2)', not 51"; return 1; }
  # Short and long names, the short one 8.3.
  local short='[A-Z0-9_~-]{1,8}'
  row "$name" File turbomode.exe 3 | grep -qxE "$short\.[A-Z0-9]{1,3}\|turbomode\.exe" ||
    { echo "File.FileName '$(row "$name" File turbomode.exe 3)' has no short name"; return 1; }
  row "$name" Directory INSTALLDIR 3 | grep -qxE "$short\|turbomode" ||
    { echo "the directory's DefaultDir '$(row "$name" Directory INSTALLDIR 3)' has no short name"; return 1; }
}
progress "the MSIs' tables"
for arch in x64 x86; do check "$arch MSI's tables" tables "$arch"; done

# build-msi refuses a version that Windows Installer cannot hold (status
# 2) and an exe whose own version is not the one given (status 1, which
# 255.255.65535, the largest it holds, reaches), and writes nothing.
refused() {
  local v=$1 want=$2 status
  rm -f "$work/refused.msi"
  SOURCE_DATE_EPOCH=0 bash "$source/packaging/windows/build-msi" "$(released "$version" x64)" x64 "$v" "$work/refused.msi" \
    >"$work/build-msi.log" 2>&1
  status=$?
  [ "$status" -eq "$want" ] || { echo "build-msi $v: status $status, expected $want: $(cat "$work/build-msi.log")"; return 1; }
  [ ! -e "$work/refused.msi" ] || { echo "build-msi $v wrote a package"; return 1; }
}
for row in 256.0.0=2 1.256.0=2 1.0.65536=2 255.255.65535=1 "$older=1"; do
  check "build-msi ${row%=*}: status ${row#*=}" refused "${row%=*}" "${row#*=}"
done
[ "$(property "$(msi "$version" x64)" UpgradeCode)" != "$(property "$(msi "$version" x86)" UpgradeCode)" ] ||
  fail "x64 and x86 share an upgrade code: either would remove the other"

# new_prefix NAME win64|win32: a fresh prefix; WINEPREFIX set to it, and
# $wine to its loader.
new_prefix() {
  export WINEPREFIX=$work/$1 WINEARCH=$2
  wine=$WINE64
  [ "$2" = win32 ] && wine=$WINE32
  "$wine" wineboot -i </dev/null >/dev/null 2>&1 || { fail "wineboot $1"; return 1; }
  "$wine" reg add "$KEY" /f >/dev/null || fail "reg add $KEY in $1"
}
# msiexec ACTION MSI|CODE [PROPERTY=VALUE...]: runs Wine's msiexec
# silently, with a log; sets $status.
msiexec() {
  (cd "$work/msi" && "$wine" msiexec "$@" /qn /l*v "$work/msiexec.log" </dev/null >/dev/null 2>&1)
  status=$?
}
# entry ARCH CODE NAME [VIEW]: a value of the product's uninstall entry.
entry() {
  "$wine" reg query "$UNINSTALL\\$2" /v "$3" "${4:-${view[$1]}}" 2>/dev/null | tr -d '\r' |
    sed -n "s/^    $3    REG_[A-Z_]*    //p"
}
# installed ARCH VERSION [signed]: the product of that version (the
# unsigned release's, or the signed MSI's) is what is installed, and the
# only turbomode product in its view.
installed() {
  local arch=$1 v=$2 signed=${3:-} code installed_exe
  code=$(property "$(msi "$v" "$arch" "$signed")" ProductCode)
  installed_exe="$WINEPREFIX/drive_c/${dir[$arch]}/turbomode/turbomode.exe"
  cmp "$installed_exe" "$(released "$v" "$arch" "$signed")" || return 1
  local field want
  for field in "DisplayName=$(display_name "$v" "$arch" "$signed")" "DisplayVersion=$v" "Publisher=The turbomode developers" \
               "InstallLocation=C:\\${dir[$arch]}\\turbomode\\"; do
    want=${field#*=}
    [ "$(entry "$arch" "$code" "${field%%=*}")" = "$want" ] ||
      { echo "${field%%=*} is '$(entry "$arch" "$code" "${field%%=*}")', expected '$want'"; return 1; }
  done
  "$wine" reg query "$UNINSTALL\\$code" /v EstimatedSize "${view[$arch]}" 2>/dev/null | grep -q 'EstimatedSize    REG_DWORD' ||
    { echo "no EstimatedSize"; return 1; }
  "$wine" reg query "$UNINSTALL\\$code" "${other_view[$arch]}" >/dev/null 2>&1 &&
    { echo "the entry shows in the ${other_view[$arch]} view too"; return 1; }
  local products
  products=$("$wine" reg query "$UNINSTALL" /s "${view[$arch]}" 2>/dev/null | tr -d '\r' |
    grep -c '^    DisplayName    REG_SZ    turbomode ')
  [ "$products" -eq 1 ] || { echo "$products turbomode products in the ${view[$arch]} view"; return 1; }
}
# runs ARCH: the installed exe stores each answer as the README says: f
# piped is FAST; the same f in UTF-16 (with the BOM that Windows
# PowerShell 5.1's > and Out-File write) is TURBO; cmd.exe's own pipe,
# the safe way, is FAST.
runs() {
  local row input want out
  for row in 'f\n=0x0' '\xff\xfef\x00\r\x00\n\x00=0x1' 'cmd=0x0'; do
    input=${row%=*} want=${row##*=}
    "$wine" reg add "$KEY" /v "$MODE_VALUE" /t REG_DWORD /d $((1 - want)) /f >/dev/null
    if [ "$input" = cmd ]; then
      # (Wine's own quoting of the command line keeps quotes from cmd /c: cd instead.)
      out=$("${loader[$1]}" cmd /c "cd /d C:\\${dir[$1]}\\turbomode && echo f| turbomode.exe" </dev/null 2>&1) ||
        { echo "cmd /c: status $?: $out"; return 1; }
    else
      # shellcheck disable=SC2059 # the row is a printf format
      out=$(printf "$input" | "${loader[$1]}" "C:\\${dir[$1]}\\turbomode\\turbomode.exe" 2>&1) ||
        { echo "answer '$input': status $?: $out"; return 1; }
    fi
    "$wine" reg query "$KEY" /v "$MODE_VALUE" | tr -d '\r' | grep -q "$MODE_VALUE    REG_DWORD    $want\$" ||
      { echo "answer '$input' stored no $want: $("$wine" reg query "$KEY" /v "$MODE_VALUE")"; return 1; }
  done
  "$wine" reg delete "$KEY" /v "$MODE_VALUE" /f >/dev/null
}
# Whatever names a product of the MSIs: the product codes, braced and as
# Windows Installer packs them, and the name.
traces() {
  local name code
  for name in "$work"/msi/*.msi; do
    code=$(property "$(basename "$name")" ProductCode)
    echo "$code"
    /usr/bin/python3 -c 'import sys; h = sys.argv[1].strip("{}").replace("-", "")
print(h[7::-1] + h[11:7:-1] + h[15:11:-1] + "".join(h[i + 1] + h[i] for i in range(16, 32, 2)))' "$code"
  done
  echo turbomode
}
# leftovers: anything of turbomode in the prefix's registry and drive C:,
# the Installer's cached packages included.
leftovers() {
  "$WINESERVER" -w
  grep -ilF -f <(traces) "$WINEPREFIX"/*.reg
  find "$WINEPREFIX/drive_c" \( -iname '*turbomode*' -o -ipath '*/windows/installer/*.msi' \) -print
}
# repair ARCH: a repair as an administrator's tools run it keeps the entry
# (InstallLocation among it) and the exe; a missing exe is restored; an exe
# changed in place, of the same version, is not replaced. (Wine's msiexec
# does not replace it with REINSTALLMODE=amus either: not asserted.)
repair() {
  local arch=$1 installed_exe
  installed_exe="$WINEPREFIX/drive_c/${dir[$arch]}/turbomode/turbomode.exe"
  reinstall() {
    msiexec /i "$(msi "$version" "$arch")" REINSTALL=ALL REINSTALLMODE="$1"
    [ "$status" -eq 0 ] || { echo "repair ($1): status $status"; tail -20 "$work/msiexec.log"; return 1; }
  }
  reinstall omus && installed "$arch" "$version" || return 1
  rm "$installed_exe" && reinstall omus && installed "$arch" "$version" || { echo "(the exe removed)"; return 1; }
  printf 'changed' | dd of="$installed_exe" bs=1 seek=$(($(stat -c %s "$installed_exe") - 7)) conv=notrunc status=none &&
    reinstall omus || return 1
  cmp -s "$installed_exe" "$(released "$version" "$arch")" && { echo "REINSTALLMODE=omus replaced a changed exe of the same version"; return 1; }
  rm "$installed_exe" && reinstall omus && installed "$arch" "$version"
}
# remove ARCH VERSION [signed]: msiexec /x of that product.
remove() {
  msiexec /x "$(property "$(msi "$2" "$1" "${3:-}")" ProductCode)"
  [ "$status" -eq 0 ] || { echo "msiexec /x: status $status"; tail -20 "$work/msiexec.log"; return 1; }
}
nothing_left() {
  local left
  left=$(leftovers)
  [ -z "$left" ] || { echo "left behind: $left"; return 1; }
}

# Each MSI installed, run and removed, side by side in one 64-bit prefix.
progress "each MSI installed, run and removed in a 64-bit prefix"
prefix64=
new_prefix install win64 && {
  prefix64=1
  for arch in x64 x86; do
    msiexec /i "$(msi "$version" "$arch")"
    [ "$status" -eq 0 ] || { fail "$arch install: status $status"; tail -20 "$work/msiexec.log"; continue; }
    check "$arch installed: exe and uninstall entry" installed "$arch" "$version"
    check "$arch installed exe stores the answers" runs "$arch"
    check "$arch repair" repair "$arch"
  done
  # Both side by side: Apps shows two lines, and tells them apart.
  names=$(for arch in x64 x86; do entry "$arch" "$(property "$(msi "$version" "$arch")" ProductCode)" DisplayName; done)
  [ "$(sort -u <<<"$names" | grep -c .)" -eq 2 ] || fail "the x64 and x86 uninstall entries are not told apart: $names"
  # The detector of leftovers sees an install.
  [ -n "$(leftovers)" ] || fail "leftovers: an installed product shows nowhere"
  for arch in x64 x86; do check "$arch removal" remove "$arch" "$version"; done
  check "nothing left after removal" nothing_left
}

# Upgrade from the older version, then a downgrade refused, then removal,
# in the same prefix, as the removal left it.
progress "upgrade from $older, downgrade refused, removal, in the 64-bit prefix"
[ -n "$prefix64" ] && {
  for arch in x64 x86; do
    msiexec /i "$(msi "$older" "$arch")"
    [ "$status" -eq 0 ] || { fail "$arch $older install: status $status"; continue; }
    check "$arch $older installed" installed "$arch" "$older"
    msiexec /i "$(msi "$version" "$arch")"
    [ "$status" -eq 0 ] || fail "$arch upgrade to $version: status $status"
    check "$arch upgraded: $version alone" installed "$arch" "$version"
    msiexec /i "$(msi "$older" "$arch")"
    [ "$status" -ne 0 ] || fail "$arch downgrade to $older: status 0"
    check "$arch downgrade refused: $version alone" installed "$arch" "$version"
  done
  for arch in x64 x86; do check "$arch removal after the upgrade" remove "$arch" "$version"; done
  check "nothing left after the upgrade's removal" nothing_left
}

# A test build, then the signed MSI of the same version: the signed one
# replaces it (one product, the signed exe); and the other way round.
progress "unsigned and signed MSIs of $version over each other, in the 64-bit prefix"
[ -n "$prefix64" ] && {
  for arch in x64 x86; do
    for row in "=signed" "signed="; do
      first=${row%=*} then=${row#*=}
      msiexec /i "$(msi "$version" "$arch" "$first")"
      [ "$status" -eq 0 ] || { fail "$arch $(msi "$version" "$arch" "$first") install: status $status"; continue; }
      msiexec /i "$(msi "$version" "$arch" "$then")"
      [ "$status" -eq 0 ] || fail "$arch $(msi "$version" "$arch" "$then") over $(msi "$version" "$arch" "$first"): status $status"
      check "$arch $(msi "$version" "$arch" "$then") over $(msi "$version" "$arch" "$first"): it alone" \
        installed "$arch" "$version" "$then"
      check "$arch removal of $(msi "$version" "$arch" "$then")" remove "$arch" "$version" "$then"
      check "nothing left after $(msi "$version" "$arch" "$then")" nothing_left
    done
  done
}

# A 32-bit Windows: the x64 MSI is refused; the x86 one installs.
progress "the MSIs in a 32-bit prefix"
new_prefix win32 win32 && {
  msiexec /i "$(msi "$version" x64)"
  [ "$status" -ne 0 ] || fail "x64 MSI on 32-bit Windows: status 0"
  check "x64 MSI on 32-bit Windows leaves nothing" nothing_left
  msiexec /i "$(msi "$version" x86)"
  [ "$status" -eq 0 ] || fail "x86 MSI on 32-bit Windows: status $status"
  cmp -s "$WINEPREFIX/drive_c/Program Files/turbomode/turbomode.exe" "$(released "$version" x86)" ||
    fail "x86 MSI on 32-bit Windows: no exe in C:\\Program Files\\turbomode"
  check "x86 removal on 32-bit Windows" remove x86 "$version"
  check "nothing left on 32-bit Windows" nothing_left
  # Signed as a signed release signs it (scripts/sign-windows, here with a
  # throwaway certificate and no time stamp), MsiDigitalSignatureEx among
  # its streams, the MSI installs and is removed alike.
  progress "a signed MSI in the 32-bit prefix"
  cert=$work/cert signed=signed-$(msi "$version" x86)
  mkdir -p "$cert" && echo "throwaway-$RANDOM" >"$cert/password" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=turbomode test signer' \
      -addext 'extendedKeyUsage=codeSigning' -keyout "$cert/key.pem" -out "$cert/cert.pem" >/dev/null 2>&1 &&
    openssl pkcs12 -export -inkey "$cert/key.pem" -in "$cert/cert.pem" -out "$cert/signer.p12" -passout "file:$cert/password" &&
    cp "$work/msi/$(msi "$version" x86)" "$work/msi/$signed" &&
    env -u TURBOMODE_SIGN_TIMESTAMP -u TURBOMODE_SIGN_CA TURBOMODE_SIGN_PKCS12="$cert/signer.p12" \
      TURBOMODE_SIGN_PASSWORD_FILE="$cert/password" bash "$here/../../scripts/sign-windows" "$work/msi/$signed" \
      >"$work/sign.log" 2>&1 || { fail "the x86 MSI could not be signed: $(tail -3 "$work/sign.log")"; }
  if msiinfo streams "$work/msi/$signed" | grep -qx $'\005MsiDigitalSignatureEx'; then
    msiexec /i "$signed"
    [ "$status" -eq 0 ] || fail "signed x86 MSI on 32-bit Windows: status $status"
    cmp -s "$WINEPREFIX/drive_c/Program Files/turbomode/turbomode.exe" "$(released "$version" x86)" ||
      fail "signed x86 MSI on 32-bit Windows: no exe in C:\\Program Files\\turbomode"
    check "signed x86 removal on 32-bit Windows" remove x86 "$version"
    check "nothing left of the signed MSI" nothing_left
  else
    fail "the signed x86 MSI has no MsiDigitalSignatureEx"
  fi
}
"$WINESERVER" -k 2>/dev/null
finish "msi tests"
