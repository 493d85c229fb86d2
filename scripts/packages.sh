# shellcheck shell=bash
# Sourced by the other scripts: installs Debian packages that are missing.
# Every apt-get call waits (up to 10 minutes) for a lock that another apt
# or dpkg holds, instead of failing at once.

# as_root COMMAND...: runs COMMAND as root, through sudo when not root.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# waiting_for_lock COMMAND...: runs COMMAND; while it fails because another
# process holds apt's or dpkg's lock, tries again every 5 s, for 10 minutes.
# apt-get's DPkg::Lock::Timeout is for dpkg's lock alone: apt-get update
# still fails at once on the package lists' lock (apt 2.6).
waiting_for_lock() {
  local err tries=0
  err=$(mktemp)
  until "$@" 2>"$err"; do
    if ! grep -q 'Could not get lock' "$err" || [ "$tries" -ge 120 ]; then
      cat "$err" >&2
      rm -f "$err"
      return 1
    fi
    [ "$tries" -eq 0 ] && echo "waiting for another apt or dpkg to release its lock: $(head -n 1 "$err")"
    tries=$((tries + 1))
    sleep 5
  done
  cat "$err" >&2
  rm -f "$err"
}

apt_get() {
  waiting_for_lock as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# Lets apt install packages of another architecture (e.g. i386): this
# changes the machine's dpkg configuration, for good (docs/testing.md says why).
add_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  echo "adding the architecture $1 to this machine's dpkg"
  as_root dpkg --add-architecture "$1"
}
