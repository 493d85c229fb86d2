#!/usr/bin/env bash
# Checks the SBOM of a release (a clone where scripts/release --unsigned
# ran): it is valid CycloneDX by the CycloneDX library's own validator
# (installed from npm, at the versions of tests/release/sbom/package-lock.json,
# into build-ci/sbom-validator), which refuses a broken copy; it names every
# file of SHA256SUMS with its checksum and every file inside each package
# with its own, as the packages unpacked here hold them; each exe it lists
# carries the mingw-w64 C runtime's start-up object and members of libgcc,
# from the packages that hold the files the build's compiler links, at the
# versions installed; and it names that compiler's package among its tools.
#
#   sbom_test.sh RELEASE_CLONE
set -uo pipefail
clone=$(realpath "${1:?usage: sbom_test.sh RELEASE_CLONE}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sbom=$(echo "$clone"/dist/*.cdx.json)
[ -f "$sbom" ] || { echo "FAIL: no SBOM (*.cdx.json) in $clone/dist"; exit 1; }

# The validator, from npm's registry at the locked versions (no native
# optional parts: the JSON validator needs none).
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (Debian: nodejs, npm): no validator"; exit 1; }
done
validator=$here/../../build-ci/sbom-validator
mkdir -p "$validator" && cp "$here/sbom/package.json" "$here/sbom/package-lock.json" "$here/sbom/validate.js" "$validator/"
(cd "$validator" && npm ci --omit=optional --ignore-scripts --no-audit --no-fund >"$work/npm.log" 2>&1) ||
  { cat "$work/npm.log"; echo "FAIL: npm could not install the validator"; exit 1; }
check "the SBOM is valid CycloneDX" node "$validator/validate.js" "$sbom"
# A hash of an algorithm the format does not know, and a component without
# its type: the validator must refuse each.
for fault in "components[0]['hashes'][0]['alg'] = 'SHA-257'" "del components[0]['type']"; do
  /usr/bin/python3 -c 'import json, sys
bom = json.load(open(sys.argv[1]))
components = bom["components"]
exec(sys.argv[2])
json.dump(bom, open(sys.argv[3], "w"))' "$sbom" "$fault" "$work/broken.json"
  node "$validator/validate.js" "$work/broken.json" >/dev/null 2>&1 && fail "the validator took an SBOM with $fault"
done

# Each package unpacked here, with other tools than the release's.
unpacked=$work/unpacked
for package in "$clone"/dist/*; do
  name=$(basename "$package") into=$unpacked/$(basename "$package")
  mkdir -p "$into"
  case $name in
    *.deb) dpkg-deb -x "$package" "$into" ;;
    *.zip) (cd "$into" && cmake -E tar xf "$package") ;;
    *.tar.gz) tar -xzf "$package" -C "$into" ;;
    *.msi) msiinfo extract "$package" turbomode.cab >"$work/$name.cab" && gcab -x -C "$into" "$work/$name.cab" >/dev/null ;;
    *) rmdir "$into" ;;
  esac || fail "$name does not unpack"
done

# What the build's compiler links: its libgcc and the C runtime's start-up
# object, as the compiler finds them; their packages and versions.
expected=$work/expected
: >"$expected"
for preset in windows windows-x86; do
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$clone/build-release/$preset/CMakeCache.txt")
  for file in "$("$compiler" -print-libgcc-file-name)" "$("$compiler" -print-file-name=crt2.o)"; do
    file=$(realpath "$file")
    package=$(dpkg-query -S "$file" 2>/dev/null | sed -n '1s/:.*//p')
    [ -n "$package" ] || { fail "$file ($preset's compiler links it) is in no package"; continue; }
    echo "$preset $(basename "$file") $package $(dpkg-query -W -f='${Version}' "$package")" >>"$expected"
  done
  echo "tool $(dpkg-query -S "$(realpath "$compiler")" | sed -n '1s/:.*//p')" >>"$expected"
done

check "the SBOM names what dist/ holds, what is in each package and in each exe" \
  /usr/bin/python3 - "$sbom" "$clone/dist/SHA256SUMS" "$unpacked" "$expected" <<'PY'
import hashlib, json, os, sys

bom = json.load(open(sys.argv[1]))
problems = []
listed = {component['name']: component for component in bom['components'] if component['type'] == 'file'}
by_ref = {}
def index(components):
    for component in components:
        by_ref[component['bom-ref']] = component
        index(component.get('components', []))
index(bom['components'])
def sha256_of(component):
    return {h['alg']: h['content'] for h in component.get('hashes', [])}.get('SHA-256')

# Every shipped file, by checksum (the SBOM itself aside: it cannot hold its own).
for line in open(sys.argv[2]):
    digest, name = line.split()
    name = name.lstrip('*')
    if name == os.path.basename(sys.argv[1]):
        continue
    if name not in listed:
        problems.append(f'{name} is not named')
    elif sha256_of(listed[name]) != digest:
        problems.append(f'{name}: SHA-256 {sha256_of(listed[name])}, SHA256SUMS says {digest}')

# Every file inside each package, by checksum, and nothing else.
unpacked = sys.argv[3]
for package in sorted(os.listdir(unpacked)):
    found = {}
    for directory, _, files in os.walk(os.path.join(unpacked, package)):
        for file in files:
            path = os.path.join(directory, file)
            with open(path, 'rb') as data:
                found[os.path.relpath(path, os.path.join(unpacked, package))] = hashlib.sha256(data.read()).hexdigest()
    named = {part['name']: sha256_of(part) for part in listed.get(package, {}).get('components', [])}
    if found != named:
        problems.append(f'{package}: holds {sorted(found.items())}, the SBOM names {sorted(named.items())}')

# Each exe (in the ZIPs and MSIs): the C runtime's start-up object and two
# or more of libgcc's members, from the packages and versions found here.
expected = [line.split() for line in open(sys.argv[4])]
depends = {entry['ref']: entry.get('dependsOn', []) for entry in bom.get('dependencies', [])}
exes = [(package, part) for package, component in listed.items() for part in component.get('components', [])
        if part['name'].endswith('turbomode.exe')]
if len(exes) != 4:
    problems.append(f'{len(exes)} exes named in the packages, not 4 (two ZIPs, two MSIs)')
for package, exe in exes:
    preset = 'windows-x86' if package.endswith(('win32.zip', 'x86.msi')) else 'windows'
    pieces = []
    for ref in depends.get(exe['bom-ref'], []):
        piece = by_ref.get(ref)
        owner = next((c for c in by_ref.values() if any(p['bom-ref'] == ref for p in c.get('components', []))), None)
        if piece is None or owner is None:
            problems.append(f'{package}: its exe depends on {ref}, which the SBOM does not hold')
            continue
        pieces.append((piece['name'], owner))
    for where, file, owner_package, version in (row for row in expected if row[0] == preset):
        ours = [(name, owner) for name, owner in pieces if os.path.basename(name.split('(')[0]) == file]
        members = [name for name, _ in ours if '(' in name]
        if not ours:
            problems.append(f'{package}: its exe has nothing of {file} ({owner_package})')
        elif file.endswith('.a') and len(members) < 2:
            problems.append(f'{package}: its exe has {len(members)} members of {file}, not two or more')
        for name, owner in ours:
            licences = [entry.get('license', {}).get('name', '') for entry in owner.get('licenses', [])]
            if (owner['name'], owner.get('version')) != (owner_package, version):
                problems.append(f'{package}: {name} from {owner["name"]} {owner.get("version")}, '
                                f'installed: {owner_package} {version}')
            if not licences or any(not name_ or name_.startswith('unknown') for name_ in licences):
                problems.append(f'{package}: {owner["name"]} has no licence: {licences}')
tools = {tool['name'] for tool in bom['metadata'].get('tools', {}).get('components', [])}
for row in expected:
    if row[0] == 'tool' and row[1] not in tools:
        problems.append(f'the compiler\'s package {row[1]} is not among the tools: {sorted(tools)}')
print('\n'.join(problems))
sys.exit(1 if problems else 0)
PY
finish "sbom"
