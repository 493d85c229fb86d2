# shellcheck shell=bash
# Sourced by tests/fleet/ssh_test.sh and bench/fleet_hosts.sh: hosts over
# real SSH, each an sshd on its own loopback address, in its own mount
# namespace, with turbomode installed there from the .deb by dpkg -i into
# private copies of what dpkg touches; an unprivileged user who may sudo.
# The collection built and installed from its tarball, offline, for the
# plays. Needs tests/lib/harness.sh and tests/data/facts.sh sourced first,
# and the checkout's top as the working directory.

# hosts_missing: what of root, sshd, sudo and unshare is missing here.
hosts_missing() {
  local missing="" tool
  [ "$(id -u)" -eq 0 ] || missing="root"
  for tool in /usr/sbin/sshd sudo unshare ssh ssh-keygen chattr; do
    command -v "$tool" >/dev/null || missing="$missing $tool"
  done
  echo "$missing"
}

# hosts_prepare DEB [TARBALL]: the work directory, the port, the keys, the
# collection (TARBALL, a release's, else built from the checkout) and dpkg's
# snapshot; hosts_cleanup (for the caller's EXIT trap) removes them. Says
# why and returns non-zero if something fails.
hosts_prepare() {
  deb=$(realpath "$1")
  tarball=${2:+$(realpath "$2")}
  work=$(mktemp -d)
  chmod 0755 "$work"
  user=tmfleet
  key=$TREE_KEY_PATH
  sshd_pids=()
  namespaces=()
  namespace_fds=()
  # A loopback port nobody listens on, on any address.
  port=$((20000 + $$ % 20000))
  while ss -Hltn "sport = :$port" | grep -q .; do port=$((port + 1)); done
  # The collection as a user installs it: the tarball, by ansible-galaxy,
  # into a path of its own, which the plays then use.
  { [ -n "$tarball" ] || tarball=$(bash scripts/build-collection deploy/ansible_collections/turbomode/fleet "$work/dist"); } &&
    ansible-galaxy collection install --offline -p "$work/collections" "$tarball" >"$work/galaxy.log" 2>&1 ||
    { echo "FAIL: the collection was not built and installed: $(cat "$work/galaxy.log" 2>/dev/null)"; return 1; }
  [ -f "$work/collections/ansible_collections/turbomode/fleet/plugins/modules/turbomode_set.py" ] ||
    { echo "FAIL: ansible-galaxy installed no turbomode.fleet in $work/collections"; return 1; }
  export ANSIBLE_COLLECTIONS_PATH=$work/collections

  ssh-keygen -q -t ed25519 -N '' -f "$work/id" || return 1
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" || return 1
  # A snapshot of dpkg's database, the lower layer of each host's own.
  cp -a /var/lib/dpkg "$work/dpkg" || return 1
  uid=$(awk -F: 'BEGIN { u = 61000 } { used[$3] = 1 } END { while (u in used) u++; print u }' /etc/passwd)
}

# in_namespaces: the pids of the processes in the hosts' mount namespaces.
# Each namespace is held open (namespace_fds) until the end, so that its
# number is never given to another namespace of this machine meanwhile.
in_namespaces() {
  local p ns
  for p in /proc/[0-9]*; do
    ns=$(readlink "$p/ns/mnt" 2>/dev/null) || continue
    for want in "${namespaces[@]}"; do [ "$ns" = "$want" ] && echo "${p#/proc/}"; done
  done
}

# stop_hosts: the controller's connections, then every sshd by its pid;
# then waits for the hosts' other processes (sessions, modules, a hung
# turbomode) to end, and kills those still there after 10 s: all are the
# test's own. Returns non-zero if any survives a SIGKILL for 120 s more.
stop_hosts() {
  local socket pid left
  for socket in "$work"/cp/*; do
    [ -S "$socket" ] && ssh -o ControlPath="$socket" -O exit dummy >/dev/null 2>&1
  done
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${sshd_pids[@]}"; do wait "$pid" 2>/dev/null; done
  [ ${#namespaces[@]} -gt 0 ] || return 0
  for _ in $(seq 100); do
    [ -z "$(in_namespaces)" ] && return 0
    sleep 0.1
  done
  for pid in $(in_namespaces); do kill -9 "$pid" 2>/dev/null; done
  for _ in $(seq 1200); do
    left=$(in_namespaces)
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  echo "$left"
  return 1
}
# release_namespaces: lets the hosts' namespaces, and so their mounts, go.
release_namespaces() {
  local fd
  for fd in "${namespace_fds[@]}"; do exec {fd}<&-; done
  namespace_fds=()
  namespaces=()
}
hosts_cleanup() {
  [ -n "${work:-}" ] || return 0
  stop_hosts >/dev/null
  release_namespaces
  chattr -R -i -a "$work" 2>/dev/null
  rm -rf "$work"
}

# setup_host NAME ADDRESS KIND...: starts the host's sshd in a namespace of
# its own; its pid joins sshd_pids.
setup_host() {
  local name=$1 address=$2
  shift 2
  local kind="$*" h=$work/$name shell=/bin/sh nopasswd="NOPASSWD: "
  mkdir -p "$h"/{etc,etc.up,etc.work,sudoers.d,home/.ssh,turbomode,usr.up,usr.work,dpkg.up,dpkg.work}
  case $kind in
    "login takes 2 s")
      shell=$h/slow-shell
      printf '#!/bin/sh\nsleep 2\nexec /bin/sh "$@"\n' >"$shell"
      chmod 0755 "$shell"
      ;;
    "sudo asks for a password") nopasswd="" ;;
  esac
  # The user exists only inside the host: private passwd, shadow, group.
  cp /etc/passwd /etc/shadow /etc/group "$h/etc/"
  echo "$user:x:$uid:$uid::$h/home:$shell" >>"$h/etc/passwd"
  echo "$user:*:20000:0:99999:7:::" >>"$h/etc/shadow"
  echo "$user:x:$uid:" >>"$h/etc/group"
  cp -a /etc/sudoers.d/. "$h/sudoers.d/"
  echo "$user ALL=(ALL) ${nopasswd}ALL" >"$h/sudoers.d/tmfleet"
  chmod 0440 "$h/sudoers.d/tmfleet"
  cp "$work/id.pub" "$h/home/.ssh/authorized_keys"
  chown -R "$uid:$uid" "$h/home"
  cat >"$h/sshd_config" <<EOF
ListenAddress $address:$port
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
  local k=$registry/${key#*/}
  local broken="" install="dpkg -i ${deb@Q} >${h@Q}/dpkg.log 2>&1 && dpkg -s turbomode | grep -qx 'Status: install ok installed'"
  case $kind in
    "not installed") install=":" ;;
    "key missing") broken="mkdir -p $registry/System/CurrentControlSet/Services" ;;
    "key immutable") broken="mkdir -p $k && chattr +i $k" ;;
    "key append-only") broken="mkdir -p $k && chattr +a $k" ;;
    "key spelled in lower case") broken="mkdir -p $registry/System/CurrentControlSet/services/kelmorax" ;;
    "value path a directory") broken="mkdir -p $k/$TREE_VALUE_FILE" ;;
    "turbomode missing") broken="mkdir -p $k && rm /usr/sbin/turbomode" ;;
    "turbomode not executable") broken="mkdir -p $k && chmod 0644 /usr/sbin/turbomode" ;;
    "turbomode hangs") broken="mkdir -p $k && printf '#!/bin/sh\nexec sleep 600\n' >/usr/sbin/turbomode" ;;
    # TURBO stored, then the registry tree bound read-only over itself.
    "registry tree on a read-only mount")
      broken="mkdir -p $k && echo t | turbomode >/dev/null && mount --bind /var/lib/turbomode/registry /var/lib/turbomode/registry &&
        mount -o remount,bind,ro /var/lib/turbomode/registry"
      ;;
    # TURBO stored on a small file system of the key's own, then every block
    # and inode taken by files whose names the stand-in ignores (a leading dot).
    "registry tree on a full file system")
      broken="mkdir -p $k && mount -t tmpfs -o size=64k,nr_inodes=64 tmpfs $k && echo t | turbomode >/dev/null &&
        { cat /dev/zero >$k/.fill 2>/dev/null || true; } && n=0 && while touch $k/.f\$n 2>/dev/null; do n=\$((n + 1)); done"
      ;;
    *) broken="mkdir -p $k /var/lib/turbomode/other/${key}" ;;
  esac
  # Inside the namespace: the host's own name, which its /etc/hosts resolves
  # (sudo looks it up: no DNS to wait for); /etc, /usr and dpkg's database
  # as overlays with private upper layers, private /var/lib, /var/log,
  # /var/cache and /run, then the package installed, the host broken as it
  # should be, and sshd.
  unshare -m -u --propagation private sh -ec "
    echo $name >/proc/sys/kernel/hostname
    mount -t overlay overlay -o lowerdir=/etc,upperdir=$h/etc.up,workdir=$h/etc.work /etc
    printf '127.0.0.1 localhost\\n$address $name\\n' >/etc/hosts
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

# start_hosts LINE...: starts each host of "NAME ADDRESS KIND..." lines and
# waits for every sshd to listen; says why and returns non-zero if one does
# not.
start_hosts() {
  local line i name address fd
  local -a lines=("$@")
  for line in "${lines[@]}"; do
    # shellcheck disable=SC2086
    setup_host $line
  done
  for i in "${!lines[@]}"; do
    read -r name address _ <<<"${lines[$i]}"
    for _ in $(seq 3000); do
      ss -Hltn "src = $address and sport = :$port" | grep -q . && break
      kill -0 "${sshd_pids[$i]}" 2>/dev/null || break
      sleep 0.1
    done
    if ! ss -Hltn "src = $address and sport = :$port" | grep -q .; then
      echo "FAIL: $name's sshd did not start:"
      cat "$work/$name/dpkg.log" "$work/$name/sshd.log" 2>/dev/null | sed 's/^/    /'
      return 1
    fi
    exec {fd}<"/proc/${sshd_pids[$i]}/ns/mnt" || return 1
    namespace_fds+=("$fd")
    namespaces+=("$(readlink "/proc/${sshd_pids[$i]}/ns/mnt")")
  done
}

# hosts_connection DIR: the inventory's group_vars/all.yml in DIR, for
# Ansible to log in to the hosts; and the controller's settings.
hosts_connection() {
  cat >"$1/group_vars/all.yml" <<EOF
ansible_port: $port
ansible_user: $user
ansible_ssh_private_key_file: $work/id
ansible_python_interpreter: /usr/bin/python3
EOF
  export ANSIBLE_STDOUT_CALLBACK=json ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=0 \
    ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_PIPELINING=1 \
    ANSIBLE_SSH_CONTROL_PATH_DIR=$work/cp \
    ANSIBLE_SSH_ARGS="-F /dev/null -o ControlMaster=auto -o ControlPersist=120s -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o ConnectTimeout=300" \
    ANSIBLE_TIMEOUT=300
}

# What the hosts must not change on this machine: its own turbomode and
# dpkg's record of the package.
hosts_machine() {
  sha256sum /usr/sbin/turbomode 2>&1
  awk '/^Package: / { p = ($2 == "turbomode") } p' /var/lib/dpkg/status
}

# hosts_stop: every host stopped, each one's last process ended or killed,
# so that no mount of theirs remains; fails naming any that survived.
hosts_stop() {
  local left
  left=$(stop_hosts) || fail "processes survived a SIGKILL in the hosts' namespaces: $left"
  sshd_pids=()  # gone: their numbers may be another process's now
  release_namespaces
}
