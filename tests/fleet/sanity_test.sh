#!/usr/bin/env bash
# ansible-test sanity on the collection turbomode.fleet, offline
# (ansible_test_offline.py: Debian's linters in place of PyPI's): every
# test this ansible-test has, on the controller's Python; then compile and
# import of the module and module_utils on each target Python from 3.6 on
# that this ansible-test supports, found in the image's pyenv tree
# ($PYENV_ROOT or ~/.pyenv, versions/) or on PATH. Where a pyenv tree is
# present, a supported version it lacks is skipped, and under CI=true
# fails; without one (a Debian chroot, say) the versions at hand are
# tested and the rest named, as module_test.py does. validate-modules runs
# where this ansible-test's documentation parser is at hand (2.14 on
# Debian 12); 2.15 and later need antsibull-docs-parser, which Debian does
# not package, and run the other tests. Findings that stay are in the
# collection's tests/sanity/ignore-VERSION.txt, each with its reason.
#
#   sanity_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/harness.sh"
controller=/usr/bin/python3
lowest=3.6  # the oldest target Python the module is for (the collection's docs/guide.md)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, in a path of ansible-test's liking (ansible_collections/NS/NAME,
# no blank), so that its tests/output is not left in the checkout.
copy=$work/ansible_collections/turbomode/fleet
mkdir -p "$copy"
(cd "$here/../../deploy/ansible_collections/turbomode/fleet" && tar -c --exclude=tests/output --exclude=__pycache__ .) |
  tar -x -C "$copy" || exit 1
# ansible-test needs a UTF-8 locale; an unset one makes it warn.
export LC_ALL=C.UTF-8

# sanity LABEL ARGS...: ansible-test sanity ARGS in the copy.
sanity() {
  local label=$1
  shift
  (cd "$copy" && "$controller" "$here/ansible_test_offline.py" "$work/venvs" sanity --color no "$@") >"$work/$label.out" 2>&1 ||
    fail "ansible-test sanity $label: $(grep -E '^(ERROR|FATAL)' "$work/$label.out" | head -20)"
  grep -q '^Running sanity test' "$work/$label.out" || fail "ansible-test sanity $label ran no test: $(tail -5 "$work/$label.out")"
}

mine=$("$controller" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
# validate-modules of ansible-test 2.15 and later reads the documentation
# with antsibull-docs-parser, which Debian does not package.
skip=()
validate=$("$controller" -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')/_util/controller/sanity/validate-modules
if grep -rqs antsibull_docs_parser "$validate" && ! "$controller" -c 'import antsibull_docs_parser' 2>/dev/null; then
  echo "NOTE: validate-modules not run: this ansible-test's needs antsibull-docs-parser, which Debian does not package"
  skip=(--skip-test validate-modules)
fi
sanity all --python "$mine" "${skip[@]}"
echo "ansible-test $(ansible-test --version 2>/dev/null): all sanity tests on $mine${skip[*]:+ but validate-modules}"

versions=$("$controller" -c '
import sys
from ansible_test._internal.constants import SUPPORTED_PYTHON_VERSIONS
low = tuple(map(int, sys.argv[1].split(".")))
print(" ".join(v for v in SUPPORTED_PYTHON_VERSIONS if tuple(map(int, v.split("."))) >= low))
' "$lowest") || exit 1
pyenv=${PYENV_ROOT:-$HOME/.pyenv}/versions
[ -d "$pyenv" ] || echo "NOTE: no pyenv tree at $pyenv: compile and import on the Pythons on PATH only"
for version in $versions; do
  [ "$version" = "$mine" ] && continue
  # pyenv's own interpreter, not its shim (which runs whichever version pyenv has chosen).
  python=$(ls -d "$pyenv/$version".*/bin/python"$version" 2>/dev/null | tail -1)
  [ -n "$python" ] || python=$(command -v "python$version")
  if [ -z "$python" ]; then
    if [ -d "$pyenv" ]; then
      [ "${CI:-}" = true ] && fail "no Python $version in $pyenv for the compile and import tests (under CI=true nothing may be skipped)"
      echo "SKIPPED: compile and import on Python $version: no interpreter"
    else
      echo "NOTE: compile and import not run on Python $version: no interpreter here"
    fi
    continue
  fi
  # The plugins on the controller only: the module and what it imports on every target.
  sanity "py$version" --test compile --test import --controller "origin:python=$mine" \
    --target-python "$version@$python" plugins/modules/ plugins/module_utils/
  echo "compile and import on $version ($python)"
done
finish "ansible-test sanity of the collection"
