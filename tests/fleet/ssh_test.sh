#!/usr/bin/env bash
# The play over real SSH: each host an sshd on its own loopback address, in
# its own mount namespace, with turbomode installed there from the .deb by
# dpkg -i into private copies of what dpkg touches. Ansible logs in with a
# key as an unprivileged user who may sudo, so the role's become is what
# lets it set the value; the play's default root is used. Good hosts,
# broken hosts and one unreachable, through each kind of run.
#
#   ssh_test.sh DEB        DEB: the built package (cpack -G DEB)
#
# Needs root, sshd, sudo and unshare; under CI=true a missing one fails.
set -uo pipefail
deb=$(realpath "${1:?usage: ssh_test.sh DEB}")
cd "$(dirname "$0")/../.." || exit 1
playbook=$PWD/deploy/ansible/turbomode.yml

missing=""
[ "$(id -u)" -eq 0 ] || missing="root"
for tool in /usr/sbin/sshd sudo unshare ssh ssh-keygen chattr; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then echo "FAIL: the SSH fleet test needs:$missing"; exit 1; fi
  echo "(SSH fleet test skipped: it needs$missing)"
  exit 0
fi

work=$(mktemp -d)
chmod 0755 "$work"
user=tmfleet
key=HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/KELMORAX
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
sshd_pids=()
namespaces=()

cleanup() {
  # The controller's connections first, so that each sshd's sessions end.
  for socket in "$work"/cp/*; do
    [ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit dummy >/dev/null 2>&1
  done
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${sshd_pids[@]}"; do wait "$pid" 2>/dev/null; done
  chattr -R -i -a "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nobody listens on, on any address.
port=$((20000 + $$ % 20000))
while ss -Hltn "sport = :$port" | grep -q .; do port=$((port + 1)); done

# The hosts, in inventory order (the first batch of a serial run is the
# first three): name, last byte of the address, what is wrong with it.
hosts=(
  "nokey      11 key missing"
  "immutable  12 key immutable"
  "good1      13 -"
  "good2      14 -"
  "pinned     15 -"
  "lowercase  16 key spelled in lower case"
  "valuedir   17 value path a directory"
  "nobinary   18 turbomode missing"
  "noexec     19 turbomode not executable"
  "hung       20 turbomode hangs"
  "appendonly 25 key append-only"
  "fresh      24 not installed"
)
good="good1 good2 pinned lowercase"
# fresh, in the group staging, is for deploy/ansible/install.yml.
# Nothing listens there: unreachable, as are the Windows hosts (PowerShell
# over SSH, and WinRM, which needs python3-winrm to get as far as that).
unreachable_address=127.0.0.21
windows_address=127.0.0.22
winrm_address=127.0.0.23

ssh-keygen -q -t ed25519 -N '' -f "$work/id" || exit 1
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" || exit 1
# A snapshot of dpkg's database, the lower layer of each host's own.
cp -a /var/lib/dpkg "$work/dpkg" || exit 1
uid=$(awk -F: 'BEGIN { u = 61000 } { used[$3] = 1 } END { while (u in used) u++; print u }' /etc/passwd)

# setup_host NAME BYTE KIND...: starts the host's sshd in a namespace of
# its own; its pid joins sshd_pids.
setup_host() {
  local name=$1 byte=$2
  shift 2
  local kind="$*" h=$work/$name
  mkdir -p "$h"/{etc,sudoers.d,home/.ssh,turbomode,usr.up,usr.work,dpkg.up,dpkg.work}
  # The user exists only inside the host: private passwd, shadow, group.
  cp /etc/passwd /etc/shadow /etc/group "$h/etc/"
  echo "$user:x:$uid:$uid::$h/home:/bin/sh" >>"$h/etc/passwd"
  echo "$user:*:20000:0:99999:7:::" >>"$h/etc/shadow"
  echo "$user:x:$uid:" >>"$h/etc/group"
  cp -a /etc/sudoers.d/. "$h/sudoers.d/"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$h/sudoers.d/tmfleet"
  chmod 0440 "$h/sudoers.d/tmfleet"
  cp "$work/id.pub" "$h/home/.ssh/authorized_keys"
  chown -R "$uid:$uid" "$h/home"
  cat >"$h/sshd_config" <<EOF
ListenAddress 127.0.0.$byte:$port
HostKey $work/host_key
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $h/home/.ssh/authorized_keys
StrictModes no
AllowUsers $user
Subsystem sftp internal-sftp
EOF
  local registry=/var/lib/turbomode/registry/HKEY_LOCAL_MACHINE
  local broken="" install="dpkg -i $deb >$h/dpkg.log 2>&1 && dpkg -s turbomode | grep -qx 'Status: install ok installed'"
  case $kind in
    "not installed") install=":" ;;
    "key missing") broken="mkdir -p $registry/System/CurrentControlSet/Services" ;;
    "key immutable") broken="mkdir -p $registry/${key#*/} && chattr +i $registry/${key#*/}" ;;
    "key append-only") broken="mkdir -p $registry/${key#*/} && chattr +a $registry/${key#*/}" ;;
    "key spelled in lower case") broken="mkdir -p $registry/System/CurrentControlSet/services/kelmorax" ;;
    "value path a directory") broken="mkdir -p $registry/${key#*/}/@QuendalTurboMode" ;;
    "turbomode missing") broken="mkdir -p $registry/${key#*/} && rm /usr/sbin/turbomode" ;;
    "turbomode not executable") broken="mkdir -p $registry/${key#*/} && chmod 0644 /usr/sbin/turbomode" ;;
    "turbomode hangs") broken="mkdir -p $registry/${key#*/} && printf '#!/bin/sh\nexec sleep 600\n' >/usr/sbin/turbomode" ;;
    *) broken="mkdir -p $registry/${key#*/}" ;;
  esac
  # Inside the namespace: /usr and dpkg's database as overlays with private
  # upper layers, private /var/lib, /var/log, /var/cache and /run, then the
  # package installed, the host broken as it should be, and sshd.
  unshare -m --propagation private sh -ec "
    mount -t overlay overlay -o lowerdir=/usr,upperdir=$h/usr.up,workdir=$h/usr.work /usr
    mount -t tmpfs tmpfs /var/lib
    mkdir /var/lib/dpkg /var/lib/turbomode
    mount -t overlay overlay -o lowerdir=$work/dpkg,upperdir=$h/dpkg.up,workdir=$h/dpkg.work /var/lib/dpkg
    mount --bind $h/turbomode /var/lib/turbomode
    mount -t tmpfs tmpfs /var/log
    mount -t tmpfs tmpfs /var/cache
    mkdir -p /var/cache/apt/archives/partial /var/lib/apt/lists/partial
    mount -t tmpfs tmpfs /run
    mkdir -m 0755 /run/sshd
    for f in passwd shadow group; do mount --bind $h/etc/\$f /etc/\$f; done
    mount --bind $h/sudoers.d /etc/sudoers.d
    $install
    $broken
    exec /usr/sbin/sshd -D -e -f $h/sshd_config 2>$h/sshd.log
  " &
  sshd_pids+=($!)
}

real_before=$(stat -c '%i %Y' /usr/sbin/turbomode 2>&1; stat -c '%i %Y' /var/lib/dpkg/status)
for line in "${hosts[@]}"; do
  # shellcheck disable=SC2086
  setup_host $line
done
# Every sshd listening, or the test stops.
for i in "${!hosts[@]}"; do
  read -r name byte _ <<<"${hosts[$i]}"
  for _ in $(seq 100); do
    ss -Hltn "src = 127.0.0.$byte and sport = :$port" | grep -q . && break
    kill -0 "${sshd_pids[$i]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! ss -Hltn "src = 127.0.0.$byte and sport = :$port" | grep -q .; then
    echo "FAIL: $name's sshd did not start:"
    cat "$work/$name/dpkg.log" "$work/$name/sshd.log" 2>/dev/null | sed 's/^/    /'
    exit 1
  fi
  namespaces+=("$(readlink "/proc/${sshd_pids[$i]}/ns/mnt")")
done

# The inventory: the fleet's mode in group_vars, a pin in host_vars, as
# docs/fleet.md lays them out.
mkdir -p "$work/inventory/group_vars" "$work/inventory/host_vars"
{
  echo "staging:"
  echo "  hosts:"
  echo "    fresh: {ansible_host: 127.0.0.24}"
  echo "controllers:"
  echo "  hosts:"
  for line in "${hosts[@]}"; do
    read -r name byte _ <<<"$line"
    [ "$name" = fresh ] || echo "    $name: {ansible_host: 127.0.0.$byte}"
  done
  echo "    unreachable: {ansible_host: $unreachable_address}"
  echo "    windows: {ansible_host: $windows_address, ansible_shell_type: powershell}"
  echo "    winrm: {ansible_host: $winrm_address, ansible_connection: winrm, ansible_winrm_scheme: http}"
} >"$work/inventory/hosts.yml"
echo "turbomode_mode: fast" >"$work/inventory/group_vars/controllers.yml"
cat >"$work/inventory/group_vars/all.yml" <<EOF
ansible_port: $port
ansible_user: $user
ansible_ssh_private_key_file: $work/id
ansible_python_interpreter: /usr/bin/python3
EOF
echo "turbomode_mode: turbo" >"$work/inventory/host_vars/pinned.yml"
echo "turbomode_timeout: 2" >"$work/inventory/host_vars/hung.yml"

export ANSIBLE_STDOUT_CALLBACK=json ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=0 \
  ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_PIPELINING=1 \
  ANSIBLE_SSH_CONTROL_PATH_DIR=$work/cp \
  ANSIBLE_SSH_ARGS="-F /dev/null -o ControlMaster=auto -o ControlPersist=120s -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o ConnectTimeout=5"

# play LABEL ARGS...: plays $book (the play by default); leaves the JSON
# report in $work/LABEL.json, the exit status in $work/LABEL.status, and the
# seconds taken in $work/LABEL.time.
play() {
  local label=$1 start=$EPOCHREALTIME
  shift
  ansible-playbook -i "$work/inventory" -f 16 "${book:-$playbook}" "$@" >"$work/$label.json" 2>"$work/$label.err"
  echo $? >"$work/$label.status"
  python3 -c "print(round($EPOCHREALTIME - $start, 2))" >"$work/$label.time"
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
# expect LABEL WHAT "HOSTS": the hosts with WHAT are exactly HOSTS (sorted).
expect() {
  local want
  want=$(tr ' ' '\n' <<<"$3" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$(hosts_with "$1" "$2")" = "$want" ] || fail "$1: $2 on '$(hosts_with "$1" "$2")', expected '$want'"
}

value_file() {
  local dir=$work/$1/turbomode/registry/HKEY_LOCAL_MACHINE/System/CurrentControlSet
  [ "$1" = lowercase ] && echo "$dir/services/kelmorax/@QuendalTurboMode" || echo "$dir/Services/KELMORAX/@QuendalTurboMode"
}
# The mode in each host's store: FAST, TURBO, or what else is there.
stores() {
  for line in "${hosts[@]}"; do
    read -r name _ <<<"$line"
    local file bytes
    file=$(value_file "$name")
    bytes=$(od -An -tx1 "$file" 2>/dev/null | tr -d ' \n')
    case $bytes in
      52454756040000000400000000000000) echo "$name FAST" ;;
      52454756040000000400000001000000) echo "$name TURBO" ;;
      "") [ -d "$file" ] && echo "$name directory" || echo "$name absent" ;;
      *) echo "$name $bytes" ;;
    esac
  done
}
mode_of() { stores | awk -v h="$1" '$1 == h { print $2 }'; }

broken_failed="nokey immutable valuedir nobinary noexec hung appendonly"
open_failed="turbomode: opening the driver's key failed (exit status 1): the key is missing or the rights are lacking; it said: open key failed!!"
set_failed="turbomode: setting the value failed (exit status 2); the old value is still there; it said: >> setValue failed"
check_broken() {  # check_broken LABEL: the messages of a real run's broken hosts.
  expect_message "$1" nokey "$open_failed"
  expect_message "$1" immutable "$open_failed"
  expect_message "$1" valuedir "$set_failed"
  expect_message "$1" appendonly "$set_failed"
  expect_message "$1" nobinary "turbomode not found at /usr/sbin/turbomode"
  expect_message "$1" noexec "turbomode not executable at /usr/sbin/turbomode"
  expect_message "$1" hung "turbomode: timed out after 2 seconds and was stopped (turbomode_timeout)"
  [ -n "$(message "$1" unreachable)" ] || fail "$1: no message for the unreachable host"
}

# 0. The install play on the host without turbomode, from another
# directory: the package installed; a second time, nothing changes.
(cd / && book=$OLDPWD/deploy/ansible/install.yml play install -e turbomode_hosts=staging)
expect install changed "fresh"
expect install failed ""
expect_status install 0
grep -A1 -x 'Package: turbomode' "$work/fresh/dpkg.up/status" 2>/dev/null | grep -qx 'Status: install ok installed' ||
  fail "install: turbomode is not installed on fresh: $(messages install)"
[ -x "$work/fresh/usr.up/sbin/turbomode" ] || fail "install: no /usr/sbin/turbomode on fresh"
(cd / && book=$OLDPWD/deploy/ansible/install.yml play install-again -e turbomode_hosts=staging)
expect install-again changed ""
expect install-again failed ""
expect_status install-again 0

# 1. First run: the good hosts change, the pin holds, the broken fail alone.
play first
expect_status first 4
expect first changed "$good"
expect first failed "$broken_failed"
expect first unreachable "unreachable windows winrm"
check_broken first
for host in good1 good2 lowercase; do [ "$(mode_of $host)" = FAST ] || fail "first: $host is $(mode_of $host)"; done
[ "$(mode_of pinned)" = TURBO ] || fail "first: the pinned host is $(mode_of pinned), not TURBO"
[ "$(mode_of immutable)" = absent ] || fail "first: the immutable key holds $(mode_of immutable)"
[ "$(mode_of valuedir)" = directory ] || fail "first: the value path is $(mode_of valuedir)"
[ -z "$(ls "$work"/nokey/turbomode/registry/HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services)" ] ||
  fail "first: a key appeared on the host without one"
ls "$work/lowercase/turbomode/registry/HKEY_LOCAL_MACHINE/System/CurrentControlSet/services/kelmorax" >"$work/lower.ls"
[ "$(cat "$work/lower.ls")" = "@QuendalTurboMode" ] || fail "first: the lower-case key holds: $(cat "$work/lower.ls")"

# 2. Second run: nothing changes, the lower-case key included.
play second
expect second changed ""
expect second failed "$broken_failed"
check_broken second

# 3. --check --diff with the other mode: the good hosts would change (the
# pin, TURBO already, would stay), no store changes, the broken would fail
# (but for the hung one: nothing tells a hang before it happens).
stores >"$work/before-check"
play check -e turbomode_mode=turbo --check --diff
expect check changed "good1 good2 lowercase hung"
expect check failed "nokey immutable valuedir nobinary noexec appendonly"
stores | cmp -s - "$work/before-check" || fail "check: a store changed: $(stores | diff "$work/before-check" - | tr '\n' ' ')"
expect_message check nokey "turbomode would fail: opening the driver's key (exit status 1): the key is missing"
expect_message check immutable "turbomode would fail: opening the driver's key (exit status 1): the key's directory is not writable: /var/lib/turbomode/registry/$key"
expect_message check valuedir "turbomode would fail: setting the value (exit status 2): the value's path is a directory: /var/lib/turbomode/registry/$key/@QuendalTurboMode"
expect_message check appendonly "turbomode would fail: setting the value (exit status 2): the key's directory is append-only: /var/lib/turbomode/registry/$key"
expect_message check nobinary "turbomode not found at /usr/sbin/turbomode"
expect_message check noexec "turbomode not executable at /usr/sbin/turbomode"
# diffs LABEL: "HOST BEFORE -> AFTER" from each diff shown.
diffs() {
  python3 -c '
import json, sys
for play in json.load(open(sys.argv[1]))["plays"]:
    for task in play["tasks"]:
        for host, r in task["hosts"].items():
            if "diff" in r:
                lines = [l for l in r["diff_lines"] if l[:1] in ("-", "+") and l[:3] not in ("---", "+++")]
                print(host, " ".join(lines))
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
[ "$(diffs check)" = "$(printf '%s\n' "good1 -FAST +TURBO" "good2 -FAST +TURBO" "hung -absent +TURBO" "lowercase -FAST +TURBO")" ] ||
  fail "check: the diffs: $(diffs check | tr '\n' ';')"
[ "$(reports check)" = "$(printf '%s\n' "good1: would change: FAST -> TURBO" "good2: would change: FAST -> TURBO" \
  "hung: would change: absent -> TURBO" "lowercase: would change: FAST -> TURBO" "pinned: would stay: TURBO")" ] ||
  fail "check: the reports: $(reports check | tr '\n' ';')"

# The checks alone, by their tag: the same predictions, nothing run.
play tags -e turbomode_mode=turbo --tags turbomode_check
expect tags changed "good1 good2 lowercase hung"
expect tags failed "nokey immutable valuedir nobinary noexec appendonly"
stores | cmp -s - "$work/before-check" || fail "tags: a store changed"
[ "$(reports tags)" = "$(reports check)" ] || fail "tags: the reports: $(reports tags | tr '\n' ';')"

# 4. --diff with the other mode, for real.
play diff -e turbomode_mode=turbo --diff
expect diff changed "good1 good2 lowercase"
[ "$(diffs diff)" = "$(printf '%s\n' "good1 -FAST +TURBO" "good2 -FAST +TURBO" "lowercase -FAST +TURBO")" ] ||
  fail "diff: the diffs: $(diffs diff | tr '\n' ';')"
for host in $good; do [ "$(mode_of $host)" = TURBO ] || fail "diff: $host is $(mode_of $host)"; done

# 5. Forced, and with --become given as well: every good host runs again;
# the PowerShell host is not asked to become (unreachable, no become error).
play forced -e turbomode_mode=turbo -e turbomode_force=true --become
expect forced changed "$good"
expect forced unreachable "unreachable windows winrm"
for host in windows winrm; do
  case $(message forced $host) in
    *become* | *"not installed"* | "") fail "forced: the Windows host $host's message: $(message forced $host)" ;;
  esac
done

# 6. Refused before any host is touched: every host fails in the variables'
# check, none is contacted (the unreachable ones too), no store changes.
stores >"$work/before-refused"
for case in "slow|turbomode_mode=slow|value of turbomode_mode must be one of: turbo, fast, got: slow" \
  "ture|turbomode_force=ture|argument 'turbomode_force' is of type <class 'str'> and we were unable to convert to bool"; do
  IFS='|' read -r label variable words <<<"$case"
  play "$label" -e "$variable"
  all="nokey immutable good1 good2 pinned lowercase valuedir nobinary noexec hung appendonly unreachable windows winrm"
  expect "$label" failed "$all"
  expect "$label" unreachable ""
  expect "$label" changed ""
  expect_status "$label" 2
  [ "$(messages "$label" | grep -cF "$words")" -eq 14 ] || fail "$label: $(messages "$label" | head -1)"
  stores | cmp -s - "$work/before-refused" || fail "$label: a store changed"
done

# 7. In batches of three, the first batch two broken hosts and good1. With
# max_fail_percentage 50 the play stops after it: good1 changed, the later
# hosts untouched. Without it, batches go on until one where every host
# fails (valuedir, nobinary, noexec): the play stops there.
play serial-limited -e turbomode_serial=3 -e turbomode_max_fail_percentage=50
expect serial-limited changed "good1"
expect serial-limited failed "nokey immutable"
[ "$(recap serial-limited | awk '{ print $1 }' | tr '\n' ' ')" = "good1 immutable nokey " ] ||
  fail "serial-limited: hosts played: $(recap serial-limited | awk '{ print $1 }' | tr '\n' ' ')"
[ "$(mode_of good2)" = TURBO ] || fail "serial-limited: good2, of a later batch, is $(mode_of good2)"
play serial -e turbomode_serial=3
expect serial changed "good2 lowercase"
expect serial failed "nokey immutable valuedir nobinary noexec"
[ -z "$(recap serial | awk '$1 == "hung" || $1 == "unreachable"')" ] ||
  fail "serial: the batch after the one where every host failed was played"
for host in good1 good2 lowercase; do [ "$(mode_of $host)" = FAST ] || fail "serial: $host is $(mode_of $host)"; done

# The real machine's turbomode and dpkg database are as they were.
[ "$(stat -c '%i %Y' /usr/sbin/turbomode 2>&1; stat -c '%i %Y' /var/lib/dpkg/status)" = "$real_before" ] ||
  echo "(note: /usr/sbin/turbomode or dpkg's status changed on this machine during the test; another run may have installed it)"

for label in install install-again first second check tags diff forced slow ture serial-limited serial; do
  printf '%s %.1fs  ' "$label" "$(cat "$work/$label.time")"
done
echo

# Everything stopped: no process left in any host's namespace (so no mount).
cleanup
trap - EXIT
for ns in "${namespaces[@]}"; do
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$ns" ] && fail "process ${p#/proc/} left in a host's namespace"
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS: the play over SSH on ${#hosts[@]} hosts and 3 unreachable"
