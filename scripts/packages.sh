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

# install_packages ENTRY...: installs the packages that are missing. Each
# ENTRY is "PACKAGE...: WHAT THEY ARE FOR", or a package name alone. First
# apt is asked, in a scratch state of its own (its own package lists, with
# the architectures that names such as wine32:i386 call for added there
# alone), whether it offers every missing package; if not, this names each
# one it lacks and what it is for, and stops with the machine unchanged.
# Only then are such architectures added to dpkg, for good (docs/testing.md
# says why), and the packages installed.
install_packages() {
  local entry p native missing=() new_archs=() lacking=()
  local -A purpose
  native=$(dpkg --print-architecture)
  for entry in "$@"; do
    for p in ${entry%%: *}; do
      [[ "$entry" == *": "* ]] && purpose[$p]=${entry#*: }
      dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' && continue
      missing+=("$p")
      case $p in
        *:"$native" | *:all) ;;
        *:*) dpkg --print-foreign-architectures | grep -qx "${p##*:}" ||
          [[ " ${new_archs[*]} " == *" ${p##*:} "* ]] || new_archs+=("${p##*:}") ;;
      esac
    done
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "to install: ${missing[*]}"
  local state arch version
  state=$(mktemp -d)
  chmod 0755 "$state"
  mkdir -p "$state/lists/partial"
  local apt_state=(-o "Dir::State::Lists=$state/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
  for arch in "$native" $(dpkg --print-foreign-architectures) "${new_archs[@]}"; do
    apt_state+=(-o "APT::Architectures::=$arch")
  done
  echo "asking apt whether it offers them${new_archs[*]:+ (with the architecture ${new_archs[*]} added in a scratch state only)}"
  if ! as_root apt-get -qq "${apt_state[@]}" update; then
    as_root rm -rf "$state"
    echo "apt-get update failed: nothing was installed${new_archs[*]:+, no architecture added}" >&2
    return 1
  fi
  # One call for all (each call reads the lists anew): "NAME VERSION" per
  # package apt knows, VERSION "(none)" where nothing provides it.
  local -A candidate
  while read -r p version; do candidate[$p]=$version; done < <(
    apt-cache "${apt_state[@]}" policy "${missing[@]}" 2>/dev/null |
      awk '/^[^ ]/ { sub(/:$/, ""); name = $0 } $1 == "Candidate:" { print name, $2 }')
  for p in "${missing[@]}"; do
    [ -n "${candidate[$p]:-}" ] && [ "${candidate[$p]}" != "(none)" ] || lacking+=("$p${purpose[$p]:+, for ${purpose[$p]}}")
  done
  as_root rm -rf "$state"
  if [ ${#lacking[@]} -gt 0 ]; then
    {
      echo "apt here offers no package named:"
      printf '  %s\n' "${lacking[@]}"
      echo "nothing was installed${new_archs[*]:+, and the architecture ${new_archs[*]} was not added to dpkg}"
    } >&2
    return 1
  fi
  for arch in "${new_archs[@]}"; do
    echo "adding the architecture $arch to this machine's dpkg"
    as_root dpkg --add-architecture "$arch"
  done
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}
