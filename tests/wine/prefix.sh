# shellcheck shell=bash
# Sourced by tests/wine/wine_test.sh and bench/run.sh: a Wine prefix with
# the layout of a real Windows (CurrentControlSet a registry link to
# ControlSet001), its server kept up until stopped. Run without address
# randomization (tests/lib/harness.sh, rerun_without_aslr, says why).
# Environment: WINE (the wine64 loader), WINEPREFIX, WINESERVER (beside
# WINE unless given).

prefix_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# prefix_setup: a new prefix at WINEPREFIX, and its server started; says
# why and returns non-zero if something fails.
prefix_setup() {
  local server=${WINESERVER:-$(dirname "$WINE")/wineserver}
  "$server" -k >/dev/null 2>&1
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$WINE" wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed"; return 1; }
  "$server" -w
  # The control sets of a real Windows, while no server holds the registry.
  /usr/bin/python3 "$prefix_here/link_control_set.py" "$WINEPREFIX/system.reg" || return 1
  # A server that stays up between the cases, until prefix_cleanup stops it.
  # Its output goes nowhere: a test runner waits for every holder of its pipes.
  "$server" -p </dev/null >/dev/null 2>&1 || { echo "wineserver failed to start"; return 1; }
  "$WINE" reg query 'HKLM\System\ControlSet001\Services' >/dev/null 2>&1 ||
    { echo "the control set link did not take"; return 1; }
}

# prefix_cleanup: the prefix's server stopped.
prefix_cleanup() { "${WINESERVER:-$(dirname "$WINE")/wineserver}" -k; }
