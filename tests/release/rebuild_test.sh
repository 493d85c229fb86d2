#!/usr/bin/env bash
# Rebuilds a release from its build-info, as docs/releasing.md tells a
# rebuilder to: a fresh chroot of the build-info's Debian release
# (mmdebstrap, from deb.debian.org), the build-info's Installed-Build-Depends
# installed at their versions where the archive still serves them (those it
# does not are named, and installed at the archive's version), the
# build-info's commit cloned and released there with scripts/release
# --unsigned; then every file of the first release's SHA256SUMS must have
# the same checksum in the rebuild's dist/.
#
#   rebuild_test.sh RELEASE_CLONE    (a clone where scripts/release --unsigned ran)
set -uo pipefail
clone=$(realpath "${1:?usage: rebuild_test.sh RELEASE_CLONE}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
[ "$(id -u)" -eq 0 ] || skip_or_fail 0 "the rebuild makes a chroot and mounts in it: run as root"
for tool in mmdebstrap unshare chroot; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (Debian: mmdebstrap, util-linux, coreutils)"; exit 1; }
done
buildinfo=$(echo "$clone"/dist/*.buildinfo)
[ -f "$buildinfo" ] || { echo "FAIL: no build-info in $clone/dist"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

# What the build-info says: the release, the architecture, the commit, the packages.
codename=$(sed -n 's/^Debian: .*(\(.*\))$/\1/p' "$buildinfo")
arch=$(sed -n 's/^Build-Architecture: //p' "$buildinfo")
commit=$(sed -n 's/^Commit: //p' "$buildinfo")
sed -n '/^Installed-Build-Depends:/,/^[^ ]/s/^ \([^ ]*\) (= \([^)]*\)),*$/\1=\2/p' "$buildinfo" >"$work/wanted"
[ -n "$codename" ] && [ -n "$arch" ] && [ -n "$commit" ] && [ -s "$work/wanted" ] ||
  { echo "FAIL: the build-info lacks the release, the architecture, the commit or the packages"; cat "$buildinfo"; exit 1; }
progress "a Debian $codename ($arch) chroot, to install $(wc -l <"$work/wanted") packages at the build-info's versions"

# The release's suites, its updates and its security fixes: the build-info's
# versions may come from any of them.
mirror=http://deb.debian.org
mmdebstrap --quiet --variant=apt --architectures="$arch" --include=ca-certificates "$codename" "$root" \
  "deb $mirror/debian $codename main" "deb $mirror/debian $codename-updates main" \
  "deb $mirror/debian-security $codename-security main" >"$work/mmdebstrap.log" 2>&1 ||
  { cat "$work/mmdebstrap.log"; echo "FAIL: mmdebstrap could not make a $codename chroot"; exit 1; }
cp /etc/resolv.conf /etc/hosts "$root/etc/"

# in_root COMMAND...: COMMAND in the chroot, with /proc, /dev and /sys in a
# mount namespace of its own.
in_root() {
  # shellcheck disable=SC2016 # expanded by the namespace's shell
  unshare --mount --fork --propagation private bash -c '
    root=$1; shift
    mount --bind "$root" "$root" && mount -t proc proc "$root/proc" &&
      mount --rbind /dev "$root/dev" && mount --rbind /sys "$root/sys" || exit 1
    chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' - "$root" "$@"
}

# (mmdebstrap leaves no package lists.)
in_root apt-get update --quiet >"$work/update.log" 2>&1 || { cat "$work/update.log"; echo "FAIL: apt-get update in the chroot"; exit 1; }
# Each package at its version where the archive serves it; the others named.
mapfile -t wanted <"$work/wanted"
in_root apt-cache show --no-all-versions "${wanted[@]}" 2>/dev/null |
  awk '/^Package: / { p = $2 } /^Architecture: / { a = $2 } /^Version: / { v = $2 } /^$/ { print p "=" v; print p ":" a "=" v }' |
  sort -u >"$work/served"
pinned=() unpinned=()
while read -r wanted; do
  if grep -qxF "$wanted" "$work/served"; then pinned+=("$wanted"); else unpinned+=("${wanted%%=*}"); fi
done <"$work/wanted"
if [ ${#unpinned[@]} -gt 0 ]; then
  echo "not served at the build-info's version, installed at the archive's: ${unpinned[*]}"
fi
progress "installing ${#pinned[@]} packages pinned, ${#unpinned[@]} not"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install --yes --quiet --allow-downgrades --no-install-recommends \
  "${pinned[@]}" "${unpinned[@]}" >"$work/apt.log" 2>&1 ||
  { tail -30 "$work/apt.log"; echo "FAIL: the build-info's packages do not install"; exit 1; }
# What apt installed at other versions than the build-info's (a dependency
# that pulled another in).
while IFS='=' read -r package version; do
  got=$(in_root dpkg-query -W -f='${Version}' "$package" 2>/dev/null)
  [ "$got" = "$version" ] || echo "note: $package is $got in the chroot, $version in the build-info"
done < <(printf '%s\n' "${pinned[@]}")

progress "releasing $commit in the chroot"
git clone -q --no-local "$clone" "$root/root/turbomode" && git -C "$root/root/turbomode" checkout -q "$commit" ||
  { echo "FAIL: the commit $commit is not in $clone"; exit 1; }
in_root bash -c 'cd /root/turbomode && bash scripts/release --unsigned' >"$work/release.log" 2>&1 ||
  { tail -30 "$work/release.log"; echo "FAIL: the release does not build in the chroot"; exit 1; }

# explained FIRST REBUILT PACKAGE...: the rebuild's build-info or SBOM is
# the first's once each PACKAGE (installed at another version than the
# build-info's) is given the first's version back; the SBOM's serial
# number, derived from the rest, aside.
explained() {
  /usr/bin/python3 - "$@" <<'PY'
import json, re, sys
first, rebuilt, packages = open(sys.argv[1]).read(), open(sys.argv[2]).read(), set(sys.argv[3:])
if sys.argv[1].endswith('.buildinfo'):
    # (Their versions may depend on packages the first did not have: those
    # are named, and left out.)
    entry = re.compile(r'^ (\S+) \(= ([^)]*)\),?$')
    versions = dict(entry.match(line).groups() for line in first.splitlines() if entry.match(line))
    lines = []
    for line in rebuilt.splitlines():
        found = entry.match(line)
        if found and found[1] not in versions:
            print(f'in the rebuild only: {found[1]} (= {found[2]})')
            continue
        if found and found[1] in packages:
            line = f' {found[1]} (= {versions[found[1]]})'
        lines.append(line.rstrip(','))
    sys.exit(0 if lines == [line.rstrip(',') for line in first.splitlines()] else 1)
first, rebuilt = json.loads(first), json.loads(rebuilt)
def components(bom):
    found = {}
    def walk(parts):
        for part in parts:
            found[part['name'], part['type']] = part
            walk(part.get('components', []))
    walk(bom['components'] + bom['metadata']['tools']['components'])
    return found
theirs = components(first)
# The build-info's checksum: the build-info is compared on its own.
for key, part in components(rebuilt).items():
    if key[0].endswith('.buildinfo') and key in theirs:
        part['hashes'] = theirs[key].get('hashes')
renamed = {}
for key, part in components(rebuilt).items():
    if key[0] in packages and key in theirs:
        for field in ('version', 'purl', 'bom-ref'):
            renamed[part.get(field)] = theirs[key].get(field)
            part[field] = theirs[key].get(field)
text = json.dumps(rebuilt, sort_keys=True)
for old, new in renamed.items():
    if old and new:
        text = text.replace(json.dumps(old)[1:-1], json.dumps(new)[1:-1])
rebuilt = json.loads(text)
for bom in (first, rebuilt):
    bom.pop('serialNumber')
sys.exit(0 if rebuilt == first else 1)
PY
}

# Every file of the first release, by checksum.
while read -r digest name; do
  name=${name#\*}
  if [ ! -f "$root/root/turbomode/dist/$name" ]; then
    fail "$name: not in the rebuild's dist/"
  elif [ "$(sha256sum <"$root/root/turbomode/dist/$name" | cut -d' ' -f1)" = "$digest" ]; then
    echo "same: $name ($(cut -c1-16 <<<"$digest"))"
  elif [ ${#unpinned[@]} -gt 0 ] && [[ $name = *.buildinfo || $name = *.cdx.json ]] &&
    explained "$clone/dist/$name" "$root/root/turbomode/dist/$name" "${unpinned[@]}" >"$work/explained" 2>&1; then
    echo "differs only in the versions of the packages not pinned: $name"
    sed 's/^/  /' "$work/explained"
  else
    fail "$name: the rebuild's differs"
    cat "$work/explained" 2>/dev/null
    diff "$clone/dist/$name" "$root/root/turbomode/dist/$name" | head -20 | sed 's/^/    /'
  fi
  rm -f "$work/explained"
done <"$clone/dist/SHA256SUMS"
[ ${#unpinned[@]} -eq 0 ] || echo "not pinned, so not verified: their versions (${unpinned[*]})"
finish "rebuild"
