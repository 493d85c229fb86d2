#!/usr/bin/env bash
# Builds the committed HEAD twice, from two clones in different directories,
# and checks that both builds give the same bytes: the Linux binary and its
# .deb, both exes and both ZIPs. Time stamps come from the last commit
# (SOURCE_DATE_EPOCH is left unset, so the build's own default is used).
#
#   reproducible_test.sh [SOURCE]     SOURCE: a git checkout, . by default
set -uo pipefail
source=$(realpath "${1:-.}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

build() {  # build CLONE [aged]: every artefact, into CLONE's build directories
  local tree=$1
  git clone -q --no-local "$source" "$tree" || return 1
  # Files of another age, as a checkout made on another day has them.
  [ "${2:-}" = aged ] && find "$tree" -not -path '*/.git/*' -exec touch -h -d @1000000000 {} +
  (
    cd "$tree" || exit 1
    cmake --preset linux -DTURBOMODE_TESTS=OFF >/dev/null &&
      cmake --build --preset linux >/dev/null &&
      (cd build && cpack -G DEB >/dev/null) || exit 1
    for preset in windows windows-x86; do
      cmake --preset "$preset" -DTURBOMODE_TESTS=OFF >/dev/null &&
        cmake --build --preset "$preset" >/dev/null &&
        (cd "build-$preset" && cpack -G ZIP >/dev/null) || exit 1
    done
  )
}

# The two trees differ in name and depth, so that no path can hide.
build "$work/a/turbomode" || { echo "FAIL: the first build"; exit 1; }
build "$work/b/c/elsewhere" aged || { echo "FAIL: the second build"; exit 1; }

failed=0 compared=0
for artefact in build/turbomode build/turbomode_*.deb build-windows/turbomode.exe \
                build-windows/turbomode-*-win64.zip build-windows-x86/turbomode.exe \
                build-windows-x86/turbomode-*-win32.zip; do
  first=$(compgen -G "$work/a/turbomode/$artefact" | head -1)
  second=$(compgen -G "$work/b/c/elsewhere/$artefact" | head -1)
  if [ -z "$first" ] || [ -z "$second" ]; then
    echo "FAIL: $artefact was not built"
    failed=$((failed + 1))
  elif cmp -s "$first" "$second"; then
    echo "same: ${first#"$work"/a/turbomode/} ($(sha256sum <"$first" | cut -c1-16))"
    compared=$((compared + 1))
  else
    echo "FAIL: ${first#"$work"/a/turbomode/} differs between the two builds"
    cmp -l "$first" "$second" | head -5
    failed=$((failed + 1))
  fi
done
echo "reproducible: $compared identical, $failed failed"
[ "$failed" -eq 0 ]
