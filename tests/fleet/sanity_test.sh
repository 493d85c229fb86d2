#!/usr/bin/env bash
# ansible-test sanity on the collection turbomode.fleet, offline
# (ansible_test_offline.py: Debian's linters in place of PyPI's): every
# test this ansible-test has, on the controller's Python; then compile and
# import of the module and module_utils on each target Python from 3.6 on
# that this ansible-test supports, found among pyenv's
# (/root/.pyenv/versions) or on PATH. A supported one that is missing is skipped, and
# under CI=true fails. Findings that stay are in the collection's
# tests/sanity/ignore-VERSION.txt, each with its reason.
#
#   sanity_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/harness.sh"
controller=/usr/bin/python3
lowest=3.6  # the oldest target Python the module is for (docs/fleet.md)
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
  [ "${CI:-}" = true ] && fail "validate-modules needs antsibull-docs-parser, not installed (under CI=true nothing may be skipped)"
  echo "SKIPPED: validate-modules: this ansible-test's needs antsibull-docs-parser, not installed"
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
for version in $versions; do
  [ "$version" = "$mine" ] && continue
  # pyenv's own interpreter, not its shim (which runs whichever version pyenv has chosen).
  python=$(ls -d /root/.pyenv/versions/"$version".*/bin/python"$version" 2>/dev/null | tail -1)
  [ -n "$python" ] || python=$(command -v "python$version")
  if [ -z "$python" ]; then
    [ "${CI:-}" = true ] && fail "no Python $version here for the compile and import tests (under CI=true nothing may be skipped)"
    echo "SKIPPED: compile and import on Python $version: no interpreter"
    continue
  fi
  # The plugins on the controller only: the module and what it imports on every target.
  sanity "py$version" --test compile --test import --controller "origin:python=$mine" \
    --target-python "$version@$python" plugins/modules/ plugins/module_utils/
  echo "compile and import on $version ($python)"
done
finish "ansible-test sanity of the collection"
