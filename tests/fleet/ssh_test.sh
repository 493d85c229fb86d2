#!/usr/bin/env bash
# The play over real SSH: each host an sshd on its own loopback address, in
# its own mount namespace, with turbomode installed there from the .deb by
# dpkg -i into private copies of what dpkg touches. Ansible logs in with a
# key as an unprivileged user who may sudo, so the role's become is what
# lets it set the value; the play's default root is used. The plays and
# the role are the collection's, installed from a release's tarball with
# ansible-galaxy, offline; the install play installs the release's .deb on
# a host without turbomode. Good hosts, broken hosts and one unreachable,
# through each kind of run.
#
#   ssh_test.sh DIST       DIST: a release's dist/ (scripts/release)
#
# The hosts are made by tests/fleet/hosts.sh, which the benchmark's fleet
# (bench/fleet_hosts.sh) shares.
#
# Needs root, sshd, sudo and unshare; under CI=true a missing one fails.
# shellcheck disable=SC2154  # work and key: set by tests/fleet/hosts.sh (hosts_prepare)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib/harness.sh"
# shellcheck source=tests/data/facts.sh
. "$here/../data/facts.sh"
# shellcheck source=tests/fleet/hosts.sh
. "$here/hosts.sh"
dist=$(realpath "${1:?usage: ssh_test.sh DIST}")
cd "$here/../.." || exit 1
playbook=turbomode.fleet.turbomode
tarball=$(echo "$dist"/turbomode-fleet-*.tar.gz)
version=${tarball##*/turbomode-fleet-} version=${version%.tar.gz}
deb=$dist/turbomode_${version}_amd64.deb
[ -f "$tarball" ] && [ -f "$deb" ] || { echo "FAIL: $dist holds no collection tarball and .deb of one version: $(ls "$dist" | tr '\n' ' ')"; exit 1; }

# What the collection's tarball carries for its readers, as installed.
check "the installed collection's README and guide, and their links" /usr/bin/python3 "$here/collection_docs_test.py" "$tarball"

missing=$(hosts_missing)
[ -z "$missing" ] || skip_or_fail 0 "the SSH fleet test needs:$missing"

trap hosts_cleanup EXIT

# The hosts, in inventory order (the first batch of a serial run is the
# first three): name, address, what is wrong with it.
hosts=(
  "nokey      127.0.0.11 key missing"
  "immutable  127.0.0.12 key immutable"
  "good1      127.0.0.13 -"
  "good2      127.0.0.14 -"
  "pinned     127.0.0.15 -"
  "lowercase  127.0.0.16 key spelled in lower case"
  "valuedir   127.0.0.17 value path a directory"
  "nobinary   127.0.0.18 turbomode missing"
  "noexec     127.0.0.19 turbomode not executable"
  "hung       127.0.0.20 turbomode hangs"
  "appendonly 127.0.0.25 key append-only"
  "readonly   127.0.0.26 registry tree on a read-only mount"
  "full       127.0.0.27 registry tree on a full file system"
  "sudopass   127.0.0.28 sudo asks for a password"
  "slow       127.0.0.29 login takes 2 s"
  "fresh      127.0.0.24 not installed"
)
good="good1 good2 pinned lowercase slow"
# fresh, in the group staging, is for the install play.
# Nothing listens there: unreachable, as are the Windows hosts (PowerShell
# over SSH, cmd over SSH, and WinRM, which needs python3-winrm to get as
# far as that).
unreachable_address=127.0.0.21
windows_address=127.0.0.22
winrm_address=127.0.0.23
wincmd_address=127.0.0.31
hosts_prepare "$deb" "$tarball" || exit 1

real_before=$(hosts_machine)
progress "starting ${#hosts[@]} hosts"
start_hosts "${hosts[@]}" || exit 1
# A host resolves its own name from its own files, as sudo needs: no DNS.
nsenter -t "${sshd_pids[0]}" -m -u -r -w sh -c 'getent -s files hosts "$(uname -n)"' >/dev/null ||
  fail "${hosts[0]%% *} does not resolve its own name from its /etc/hosts"

# The inventory: the fleet's mode in group_vars, a pin in host_vars, as
# the collection's docs/guide.md lays them out.
mkdir -p "$work/inventory/group_vars" "$work/inventory/host_vars"
{
  echo "staging:"
  echo "  hosts:"
  echo "    fresh: {ansible_host: 127.0.0.24}"
  echo "controllers:"
  echo "  hosts:"
  for line in "${hosts[@]}"; do
    read -r name address _ <<<"$line"
    [ "$name" = fresh ] || echo "    $name: {ansible_host: $address}"
  done
  echo "    unreachable: {ansible_host: $unreachable_address}"
  echo "    windows: {ansible_host: $windows_address, ansible_shell_type: powershell}"
  echo "    wincmd: {ansible_host: $wincmd_address, ansible_shell_type: cmd}"
  echo "    winrm: {ansible_host: $winrm_address, ansible_connection: winrm, ansible_winrm_scheme: http}"
} >"$work/inventory/hosts.yml"
echo "turbomode_mode: fast" >"$work/inventory/group_vars/controllers.yml"
hosts_connection "$work/inventory"
echo "turbomode_mode: turbo" >"$work/inventory/host_vars/pinned.yml"
echo "turbomode_timeout: 2" >"$work/inventory/host_vars/hung.yml"

# play LABEL ARGS...: plays $book (the play by default); leaves the JSON
# report in $work/LABEL.json, the exit status in $work/LABEL.status, and the
# seconds taken in $work/LABEL.time.
play() {
  local label=$1 start=$EPOCHREALTIME
  shift
  ansible-playbook -i "$work/inventory" -f 16 "${book:-$playbook}" "$@" >"$work/$label.json" 2>"$work/$label.err"
  echo $? >"$work/$label.status"
  python3 -c "print(round($EPOCHREALTIME - $start, 2))" >"$work/$label.time"
  progress "played $label: exit $(cat "$work/$label.status"), $(cat "$work/$label.time") s"
}

# recap LABEL: per host "HOST ok changed failed unreachable", sorted.
recap() {
  python3 -c '
import json, sys
for host, s in sorted(json.load(open(sys.argv[1]))["stats"].items()):
    print(host, s["ok"], s["changed"], s["failures"], s["unreachable"])
' "$work/$1.json" 2>/dev/null
}
# expect_status LABEL N: ansible-playbook exited N (0 all well, 2 a host
# failed, 4 a host unreachable, which wins over a failure).
expect_status() {
  [ "$(cat "$work/$1.status")" = "$2" ] || fail "$1: ansible-playbook exited $(cat "$work/$1.status"), expected $2"
}
# hosts_with LABEL changed|failed|unreachable: the hosts with that count > 0.
hosts_with() {
  local column
  case $2 in changed) column=3 ;; failed) column=4 ;; unreachable) column=5 ;; esac
  recap "$1" | awk -v c=$column '$c > 0 { print $1 }' | tr '\n' ' ' | sed 's/ $//'
}
# messages LABEL: "HOST: MESSAGE" of each failed or unreachable task.
messages() {
  python3 -c '
import json, sys
for play in json.load(open(sys.argv[1]))["plays"]:
    for task in play["tasks"]:
        for host, r in task["hosts"].items():
            if r.get("failed") or r.get("unreachable"):
                print(host + ": " + r.get("msg", "").replace("\n", " "))
' "$work/$1.json" 2>/dev/null | sort
}
# message LABEL HOST: that host's message.
message() { messages "$1" | sed -n "s/^$2: //p"; }
# expect_message LABEL HOST TEXT: the host's message is exactly TEXT.
expect_message() {
  [ "$(message "$1" "$2")" = "$3" ] || fail "$1: $2's message: '$(message "$1" "$2")', expected '$3'"
}
# expect_message_has LABEL HOST PART...: the host's message is the install
# play's refusal, and names each PART.
expect_message_has() {
  local label=$1 host=$2 got part
  shift 2
  got=$(message "$label" "$host")
  [[ $got = "turbomode.fleet.install: "* ]] || { fail "$label: $host's message: '$got', expected the install play's refusal"; return; }
  for part in "$@"; do
    [[ $got = *"$part"* ]] || fail "$label: $host's message names no $part: '$got'"
  done
}
# expect LABEL WHAT "HOSTS": the hosts with WHAT are exactly HOSTS (sorted).
# Else the messages of the hosts that differ, whole, so that one that timed
# out is told from a wrong verdict.
expect() {
  local want got host
  want=$(tr ' ' '\n' <<<"$3" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  got=$(hosts_with "$1" "$2")
  [ "$got" = "$want" ] && return
  fail "$1: $2 on '$got', expected '$want'"
  for host in $(comm -3 <(tr ' ' '\n' <<<"$got" | sort) <(tr ' ' '\n' <<<"$want" | sort) | tr -d '\t'); do
    echo "    $host: $(message "$1" "$host")"
  done
}

value_path() {
  local dir=$work/$1/turbomode/registry/HKEY_LOCAL_MACHINE/System/CurrentControlSet
  [ "$1" = lowercase ] && echo "$dir/services/kelmorax/$TREE_VALUE_FILE" || echo "$dir/Services/KELMORAX/$TREE_VALUE_FILE"
}
# mode_in FILE: FAST, TURBO, directory, absent, or the bytes there.
mode_in() {
  local bytes
  bytes=$(value_hex "$1" 2>/dev/null)
  case $bytes in
    "$VALUE_FILE_FAST") echo FAST ;;
    "$VALUE_FILE_TURBO") echo TURBO ;;
    "") [ -d "$1" ] && echo directory || echo absent ;;
    *) echo "$bytes" ;;
  esac
}
# The mode in each host's registry tree. The full host's key is a mount of its own
# inside the host's namespace: read it there, from the host's root and
# directory (in a chroot the namespace's own root is the machine's).
trees() {
  local i name
  for i in "${!hosts[@]}"; do
    read -r name _ <<<"${hosts[$i]}"
    case $name in
      full) echo "$name $(nsenter -t "${sshd_pids[$i]}" -m -r -w sh -c "od -An -tx1 /var/lib/turbomode/registry/$key/$TREE_VALUE_FILE" |
        tr -d ' \n' | sed "s/^$VALUE_FILE_FAST\$/FAST/; s/^$VALUE_FILE_TURBO\$/TURBO/")" ;;
      *) echo "$name $(mode_in "$(value_path "$name")")" ;;
    esac
  done
}
mode_of() { trees | awk -v h="$1" '$1 == h { print $2 }'; }

# dist_var DIR: turbomode_dist as an extra variable in JSON: -e NAME=VALUE
# would split a directory with a blank into two variables.
dist_var() { /usr/bin/python3 -c 'import json, sys; print(json.dumps({"turbomode_dist": sys.argv[1]}))' "$1"; }

# The plays of the test proper, with their recaps, messages and registry
# trees checked.
functional_plays() {
  local k=/var/lib/turbomode/registry/$key
  # 0. The install play, from the installed collection, on the host
  # without turbomode: run where the release's dist/ is, it takes the
  # package from there; --check first (nothing installed), then for real,
  # then again from another directory with the directory named: nothing
  # changes, under --check either.
  mkdir -p "$work/site" && ln -s "$dist" "$work/site/dist"
  (cd "$work/site" && book=turbomode.fleet.install play install-check -e turbomode_hosts=staging --check)
  expect install-check changed "fresh"
  expect install-check failed ""
  installed_on_fresh && fail "install-check: --check installed turbomode on fresh"
  (cd "$work/site" && book=turbomode.fleet.install play install -e turbomode_hosts=staging)
  expect install changed "fresh"
  expect install failed ""
  expect_status install 0
  installed_on_fresh || fail "install: turbomode is not installed on fresh: $(messages install)"
  [ -x "$work/fresh/usr.up/sbin/turbomode" ] || fail "install: no /usr/sbin/turbomode on fresh"
  for case in "install-again" "install-again-check --check"; do
    read -r label check <<<"$case"
    # shellcheck disable=SC2086  # check: nothing, or --check
    (cd / && book=turbomode.fleet.install play $label -e turbomode_hosts=staging -e "$(dist_var "$dist")" $check)
    expect $label changed ""
    expect $label failed ""
    expect_status $label 0
  done
  # Refused on the controller, no host contacted (the unreachable one is
  # failed, not unreachable): a directory without the package (relative,
  # from the working directory); Windows hosts where the signed MSIs are
  # missing, the unsigned build's there, until turbomode_unsigned asks for
  # it (then they are contacted: unreachable); the version from the
  # installed collection's MANIFEST.json, not from a copy of it in the play.
  mkdir -p "$work/empty" "$work/unsigned"
  (cd "$work" && book=turbomode.fleet.install play install-nodeb -e turbomode_hosts=staging:unreachable -e turbomode_dist=empty)
  expect install-nodeb failed "fresh unreachable"
  expect install-nodeb unreachable ""
  expect_message_has install-nodeb fresh "$work/empty" "turbomode_${version}_amd64.deb" turbomode_dist
  touch "$work/unsigned/turbomode-$version-unsigned-x64.msi" "$work/unsigned/turbomode-$version-unsigned-x86.msi"
  book=turbomode.fleet.install play install-signed -e turbomode_hosts=windows:wincmd:winrm -e "$(dist_var "$work/unsigned")"
  expect install-signed failed "windows wincmd winrm"
  expect install-signed unreachable ""
  for host in windows wincmd winrm; do
    expect_message_has install-signed $host "$work/unsigned" "turbomode-$version-x64.msi" "turbomode-$version-x86.msi" \
      turbomode_unsigned=true
  done
  book=turbomode.fleet.install play install-unsigned -e turbomode_hosts=windows:wincmd:winrm -e "$(dist_var "$work/unsigned")" \
    -e turbomode_unsigned=true
  expect install-unsigned failed ""
  expect install-unsigned unreachable "windows wincmd winrm"
  cp -a "$work/collections" "$work/collections-9.9.9"
  sed -i 's/"version": "[^"]*"/"version": "9.9.9"/' "$work/collections-9.9.9/ansible_collections/turbomode/fleet/MANIFEST.json"
  ANSIBLE_COLLECTIONS_PATH=$work/collections-9.9.9 book=turbomode.fleet.install play install-version \
    -e turbomode_hosts=staging -e "$(dist_var "$dist")"
  expect install-version failed "fresh"
  expect_message_has install-version fresh "$dist" turbomode_9.9.9_amd64.deb
  # The checkout's collection, not installed: no MANIFEST.json, refused.
  ANSIBLE_COLLECTIONS_PATH=$PWD/deploy book=turbomode.fleet.install play install-checkout \
    -e turbomode_hosts=staging -e "$(dist_var "$dist")"
  expect install-checkout failed "fresh"
  expect_message_has install-checkout fresh MANIFEST.json

  # 1. First run: the good hosts change, the pin holds, the broken fail
  # alone, each with its step and turbomode's own line.
  local broken_failed="nokey immutable valuedir nobinary noexec hung appendonly readonly full sudopass"
  local open_failed=$ROLE_FAILED_1 set_failed=$ROLE_FAILED_2
  local open_said set_said
  open_said=$(role_said "$OPEN_KEY_FAILED") set_said=$ROLE_AFTER_2$(role_said "$SET_VALUE_FAILED")
  play first
  expect_status first 4
  expect first changed "$good"
  expect first failed "$broken_failed"
  expect first unreachable "unreachable windows wincmd winrm"
  for label in first second; do
    [ "$label" = second ] && play second
    expect_message $label nokey "$open_failed: $ROLE_KEY_MISSING$open_said"
    expect_message $label immutable "$open_failed: the key's directory is immutable: $k$open_said"
    expect_message $label readonly "$open_failed: the key's file system is read-only: $k$open_said"
    expect_message $label valuedir "$set_failed: the value's path is a directory: $k/$TREE_VALUE_FILE$set_said"
    expect_message $label appendonly "$set_failed: the key's directory is append-only: $k$set_said"
    expect_message $label full "$set_failed: the key's file system is full: $k$set_said"
    # shellcheck disable=SC2059  # the role's messages are printf formats
    expect_message $label nobinary "$(printf "$ROLE_NOT_FOUND" /usr/sbin/turbomode)"
    # shellcheck disable=SC2059
    expect_message $label noexec "$(printf "$ROLE_NOT_EXECUTABLE" /usr/sbin/turbomode)"
    # shellcheck disable=SC2059
    expect_message $label hung "$(printf "$ROLE_TIMED_OUT" 2)"
    # ansible-core's own words, which differ between its versions: one
    # naming the password, none of the role's.
    case $(message $label sudopass) in
      turbomode* | "") fail "$label: sudopass's message: '$(message $label sudopass)', expected sudo's refusal" ;;
      *[Pp]assword*) ;;
      *) fail "$label: sudopass's message does not name the password: '$(message $label sudopass)'" ;;
    esac
    [ -n "$(message $label unreachable)" ] || fail "$label: no message for the unreachable host"
  done
  for host in good1 good2 lowercase slow; do [ "$(mode_of $host)" = FAST ] || fail "first: $host is $(mode_of $host), expected FAST"; done
  [ "$(mode_of pinned)" = TURBO ] || fail "first: the pinned host is $(mode_of pinned), not TURBO"
  [ "$(mode_of immutable)" = absent ] || fail "first: the immutable key holds $(mode_of immutable), expected absent"
  [ "$(mode_of valuedir)" = directory ] || fail "first: the value path is $(mode_of valuedir), expected directory"
  for host in readonly full; do [ "$(mode_of $host)" = TURBO ] || fail "first: $host's old value is $(mode_of $host), expected TURBO"; done
  [ "$(mode_of sudopass)" = absent ] || fail "first: the host whose sudo asks holds $(mode_of sudopass), expected absent"
  [ -z "$(ls "$work"/nokey/turbomode/registry/HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services)" ] ||
    fail "first: a key appeared on the host without one"
  ls "$work/lowercase/turbomode/registry/HKEY_LOCAL_MACHINE/System/CurrentControlSet/services/kelmorax" >"$work/lower.ls"
  [ "$(cat "$work/lower.ls")" = "$TREE_VALUE_FILE" ] || fail "first: the lower-case key holds: $(cat "$work/lower.ls"), expected $TREE_VALUE_FILE alone"
  # 2. (above) Second run: nothing changes, the lower-case key included.
  expect second changed ""
  expect second failed "$broken_failed"

  # 3. --check --diff with the other mode: the good hosts would change (the
  # pin, TURBO already, would stay, as would the two whose registry trees
  # hold TURBO and cannot be written), no registry tree changes, the broken
  # would fail (but for the hung one: nothing tells a hang before it
  # happens). One change each.
  trees >"$work/before-check"
  play check -e turbomode_mode=turbo --check --diff
  expect check changed "good1 good2 lowercase slow hung"
  expect check failed "nokey immutable valuedir nobinary noexec appendonly sudopass"
  trees | cmp -s - "$work/before-check" || fail "check: a registry tree changed: $(trees | diff "$work/before-check" - | tr '\n' ' ')"
  local would=$ROLE_WOULD_FAIL_1 would_set=$ROLE_WOULD_FAIL_2
  expect_message check nokey "$would: $ROLE_KEY_MISSING"
  expect_message check immutable "$would: the key's directory is immutable: $k"
  expect_message check valuedir "$would_set: the value's path is a directory: $k/$TREE_VALUE_FILE"
  expect_message check appendonly "$would_set: the key's directory is append-only: $k"
  # shellcheck disable=SC2059  # the role's messages are printf formats
  expect_message check nobinary "$(printf "$ROLE_NOT_FOUND" /usr/sbin/turbomode)"
  # shellcheck disable=SC2059
  expect_message check noexec "$(printf "$ROLE_NOT_EXECUTABLE" /usr/sbin/turbomode)"
  local want
  want=$(printf '%s\n' "good1 -FAST +TURBO" "good2 -FAST +TURBO" "hung -absent +TURBO" "lowercase -FAST +TURBO" "slow -FAST +TURBO")
  [ "$(diffs check)" = "$want" ] || fail "check: the diffs: $(diffs check | tr '\n' ';'), expected $(tr '\n' ';' <<<"$want")"
  want=$(printf '%s\n' "full: would stay: TURBO" "good1: would change: FAST -> TURBO" "good2: would change: FAST -> TURBO" \
    "hung: would change: absent -> TURBO" "lowercase: would change: FAST -> TURBO" "pinned: would stay: TURBO" "readonly: would stay: TURBO" \
    "slow: would change: FAST -> TURBO")
  [ "$(reports check)" = "$want" ] || fail "check: the reports: $(reports check | tr '\n' ';'), expected $(tr '\n' ';' <<<"$want")"
  [ -z "$(recap check | awk '$3 > 1')" ] || fail "check: more than one change on a host: $(recap check | awk '$3 > 1' | tr '\n' ';')"
  # The two unwritable registry trees, asked for FAST: predicted as they fail.
  play check-fast --check --limit readonly,full
  expect check-fast failed "readonly full"
  expect_message check-fast readonly "$would: the key's file system is read-only: $k"
  expect_message check-fast full "$would_set: the key's file system is full: $k"

  # 4. --diff with the other mode, for real: one change per host, each
  # with its diff.
  play diff -e turbomode_mode=turbo --diff
  expect diff changed "good1 good2 lowercase slow"
  [ "$(diffs diff)" = "$(printf '%s\n' "good1 -FAST +TURBO" "good2 -FAST +TURBO" "lowercase -FAST +TURBO" "slow -FAST +TURBO")" ] ||
    fail "diff: the diffs: $(diffs diff | tr '\n' ';')"
  [ -z "$(recap diff | awk '$3 > 1')" ] || fail "diff: more than one change on a host: $(recap diff | awk '$3 > 1' | tr '\n' ';')"
  for host in $good; do [ "$(mode_of $host)" = TURBO ] || fail "diff: $host is $(mode_of $host), expected TURBO"; done

  # 5. turbomode_environment as a string: the registry tree it names is read
  # and written, the default one left alone.
  play envstring --limit good1 -e turbomode_mode=fast -e "turbomode_environment=REGISTRY_ROOT=/var/lib/turbomode/other"
  expect envstring changed "good1"
  [ "$(mode_in "$work/good1/turbomode/other/$key/$TREE_VALUE_FILE")" = FAST ] ||
    fail "envstring: the named registry tree holds $(mode_in "$work/good1/turbomode/other/$key/$TREE_VALUE_FILE"), expected FAST"
  [ "$(mode_of good1)" = TURBO ] || fail "envstring: the default registry tree holds $(mode_of good1), expected TURBO, as it was"
  play envstring-again --limit good1 -e turbomode_mode=fast -e "turbomode_environment=REGISTRY_ROOT=/var/lib/turbomode/other"
  expect envstring-again changed ""

  # 6. Forced, and with --become given as well: every good host runs again;
  # the Windows hosts (the cmd one too) are not asked to become: unreachable,
  # no become error.
  play forced -e turbomode_mode=turbo -e turbomode_force=true --become
  expect forced changed "$good"
  expect forced unreachable "unreachable windows wincmd winrm"
  for host in windows wincmd winrm; do
    case $(message forced $host) in
      *become* | *"not installed"* | *sudo* | "") fail "forced: the Windows host $host's message: $(message forced $host)" ;;
    esac
  done

  # 7. Refused before any host is touched: every host fails in the
  # variables' check, none is contacted (the unreachable ones too), no
  # registry tree changes.
  trees >"$work/before-refused"
  local all="nokey immutable good1 good2 pinned lowercase valuedir nobinary noexec hung appendonly readonly full sudopass slow"
  all="$all unreachable windows wincmd winrm"
  # The role's verdict naming the variable (ansible-core's validator's
  # words after it differ between its versions).
  for case in "slow-mode|turbomode_mode=slow" "ture|turbomode_force=ture" "nonsense-env|turbomode_environment=nonsense"; do
    IFS='|' read -r label variable <<<"$case"
    play "$label" -e "$variable"
    expect "$label" failed "$all"
    expect "$label" unreachable ""
    expect "$label" changed ""
    expect_status "$label" 2
    [ "$(messages "$label" | grep -c ": Validation of arguments failed: .*${variable%%=*}")" -eq 19 ] ||
      fail "$label: $(messages "$label" | grep -c ": Validation of arguments failed: .*${variable%%=*}") messages naming ${variable%%=*}, expected 19: $(messages "$label" | head -1)"
    trees | cmp -s - "$work/before-refused" || fail "$label: a registry tree changed"
  done

  # 8. In batches of three, the first batch two broken hosts and good1.
  # With max_fail_percentage 50 the play stops after it: good1 changed, the
  # later hosts untouched and not in the recap. Without it, batches go on
  # until one where every host fails (valuedir, nobinary, noexec): the play
  # stops there. In both, every host the recap shows ok holds its mode.
  play serial-limited -e turbomode_serial=3 -e turbomode_max_fail_percentage=50
  expect serial-limited changed "good1"
  expect serial-limited failed "nokey immutable"
  [ "$(recap serial-limited | awk '{ print $1 }' | tr '\n' ' ')" = "good1 immutable nokey " ] ||
    fail "serial-limited: hosts played: $(recap serial-limited | awk '{ print $1 }' | tr '\n' ' ')"
  [ "$(mode_of good2)" = TURBO ] || fail "serial-limited: good2, of a later batch, is $(mode_of good2), expected TURBO"
  ok_hold serial-limited
  play serial -e turbomode_serial=3
  expect serial changed "good2 lowercase"
  expect serial failed "nokey immutable valuedir nobinary noexec"
  [ -z "$(recap serial | awk '$1 == "hung" || $1 == "unreachable"')" ] ||
    fail "serial: the batch after the one where every host failed was played"
  for host in good1 good2 lowercase; do [ "$(mode_of $host)" = FAST ] || fail "serial: $host is $(mode_of $host), expected FAST"; done
  ok_hold serial

  # A host refused in the variables' check, in the first batch, with
  # max_fail_percentage 0: the check is the role's one task, so the batch's
  # other hosts are run in that same task (good1 changed, forced; nokey
  # failed), and the play stops after it: later batches never run.
  echo "turbomode_mode: slow" >"$work/inventory/host_vars/immutable.yml"
  play serial-refused -e turbomode_serial=3 -e turbomode_max_fail_percentage=0 -e turbomode_force=true
  rm "$work/inventory/host_vars/immutable.yml"
  [ "$(recap serial-refused | tr '\n' ';')" = "good1 1 1 0 0;immutable 0 0 1 0;nokey 0 0 1 0;" ] ||
    fail "serial-refused: the recap: $(recap serial-refused | tr '\n' ';')"
  messages serial-refused | grep -q "^immutable: Validation of arguments failed" ||
    fail "serial-refused: immutable's message: $(messages serial-refused | grep '^immutable:')"
  ok_hold serial-refused

  # Settings that cannot take effect, as the guide says: the play's
  # serial in group_vars is one batch (the JSON report has one play entry
  # per batch); a group the inventory lacks plays nothing and exits 0.
  echo "turbomode_serial: 3" >>"$work/inventory/group_vars/controllers.yml"
  play serial-groupvars --check
  sed -i '/^turbomode_serial:/d' "$work/inventory/group_vars/controllers.yml"
  [ "$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["plays"]))' "$work/serial-groupvars.json")" = 1 ] ||
    fail "serial-groupvars: turbomode_serial in group_vars took effect, unlike what the guide says"
  play nogroup -e turbomode_hosts=nosuchgroup
  expect_status nogroup 0
  grep -q "Could not match supplied host pattern" "$work/nogroup.err" || fail "nogroup: no warning: $(cat "$work/nogroup.err")"
  [ -z "$(recap nogroup)" ] || fail "nogroup: hosts played: $(recap nogroup)"

  # 9. Skipping a tag that is not the role's never makes the run a no-op.
  play skiptags --limit good1 -e turbomode_mode=turbo --skip-tags turbomode_check
  expect skiptags changed "good1"
  [ "$(mode_of good1)" = TURBO ] || fail "skiptags: good1 is $(mode_of good1), expected TURBO"

  for label in install-check install install-again first second check check-fast diff envstring forced slow-mode ture serial-limited serial serial-refused skiptags; do
    printf '%s %.1fs  ' "$label" "$(cat "$work/$label.time")"
  done
  echo
}

installed_on_fresh() {
  grep -A1 -x 'Package: turbomode' "$work/fresh/dpkg.up/status" 2>/dev/null | grep -qx 'Status: install ok installed'
}
# ok_hold LABEL: every host that LABEL's recap shows neither failed nor
# unreachable holds its mode (FAST, TURBO for the pin).
ok_hold() {
  local host want
  for host in $(recap "$1" | awk '$4 == 0 && $5 == 0 { print $1 }'); do
    want=FAST
    [ "$host" = pinned ] && want=TURBO
    [ "$(mode_of "$host")" = "$want" ] || fail "$1: $host is reported ok but holds $(mode_of "$host"), expected $want"
  done
}
# diffs LABEL: "HOST BEFORE -> AFTER" from each diff shown.
diffs() {
  python3 -c '
import json, sys
for play in json.load(open(sys.argv[1]))["plays"]:
    for task in play["tasks"]:
        for host, r in task["hosts"].items():
            for d in [r["diff"]] if isinstance(r.get("diff"), dict) else r.get("diff", []):
                print(host, "-" + d["before"].strip(), "+" + d["after"].strip())
' "$work/$1.json" | sort
}
reports() {  # reports LABEL: each host's "would ..." line.
  python3 -c '
import json, sys
for play in json.load(open(sys.argv[1]))["plays"]:
    for task in play["tasks"]:
        for host, r in task["hosts"].items():
            if str(r.get("msg", "")).startswith("would "):
                print(host + ": " + r["msg"])
' "$work/$1.json" | sort
}

functional_plays

# The real machine's turbomode and dpkg's record of it are as they were.
[ "$(hosts_machine)" = "$real_before" ] ||
  fail "this machine's /usr/sbin/turbomode or dpkg's record of it changed during the test: $(diff <(echo "$real_before") <(hosts_machine) | tr '\n' ' ')"

hosts_stop
finish "the play over SSH on ${#hosts[@]} hosts and 4 unreachable"
