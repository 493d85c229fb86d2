#!/usr/bin/env bash
# The benchmark's fleet: 50 good hosts over SSH (made by tests/fleet/hosts.sh,
# as the SSH fleet test makes its own), the first 12 also a group, and the
# role's cost beside the floor play's on them (bench/fleet_cost.py). Root
# only, as the hosts need (skipped otherwise, failed under CI=true);
# bench/run.sh runs it.
#
#   bench/fleet_hosts.sh ROUNDS DEB     DEB: the built package (cpack -G DEB)
#   FLEET_COST_HOSTS=N    N good hosts (50 by default, at most 254), the group
#                         fleetN too; fleet_cost.py's own settings pass on
#                         (docs/fleet-tests.md, Large fleets)
# shellcheck disable=SC2154  # work and key: set by tests/fleet/hosts.sh (hosts_prepare)
set -uo pipefail
rounds=${1:?usage: bench/fleet_hosts.sh ROUNDS DEB}
deb=${2:?usage: bench/fleet_hosts.sh ROUNDS DEB}
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=tests/lib/harness.sh
. tests/lib/harness.sh
# shellcheck source=tests/data/facts.sh
. tests/data/facts.sh
# shellcheck source=tests/fleet/hosts.sh
. tests/fleet/hosts.sh

missing=$(hosts_missing)
[ -z "$missing" ] || skip_or_fail 0 "the fleet's rounds need:$missing"
count=${FLEET_COST_HOSTS:-50}
[[ $count =~ ^[0-9]+$ ]] && [ "$count" -ge 50 ] && [ "$count" -le 254 ] ||
  { echo "FAIL: FLEET_COST_HOSTS=$count: from 50 to 254"; exit 1; }
cost_hosts=()
for i in $(seq -w 1 "$count"); do cost_hosts+=("cost$i 127.0.1.$((10#$i)) -"); done
groups=(fleet12:12 fleet50:50)
[ "$count" -gt 50 ] && groups+=("fleet$count:$count")

trap hosts_cleanup EXIT
hosts_prepare "$deb" || exit 1
real_before=$(hosts_machine)
progress "starting ${#cost_hosts[@]} hosts"
start_hosts "${cost_hosts[@]}" || exit 1

# group NAME N: the inventory's group of the first N hosts.
group() {
  local line name address
  echo "$1:"
  echo "  hosts:"
  for line in "${cost_hosts[@]:0:$2}"; do
    read -r name address _ <<<"$line"
    echo "    $name: {ansible_host: $address}"
  done
}
mkdir -p "$work/inventory/group_vars"
{
  [ "$count" -gt 50 ] && group "fleet$count" "$count"
  group fleet50 50
  group fleet12 12
} >"$work/inventory/hosts.yml"
hosts_connection "$work/inventory"

progress "the cost comparison, $rounds rounds"
python3 bench/fleet_cost.py "$work/inventory" turbomode.fleet.turbomode bench/fleet_floor.yml "$rounds" "${groups[@]}" |
  tee "$work/cost.out" || fail "the cost comparison (its failures above)"

# The real machine's turbomode and dpkg's record of it are as they were.
[ "$(hosts_machine)" = "$real_before" ] ||
  fail "this machine's /usr/sbin/turbomode or dpkg's record of it changed: $(diff <(echo "$real_before") <(hosts_machine) | tr '\n' ' ')"
hosts_stop
finish "the cost over SSH on ${#cost_hosts[@]} hosts"
