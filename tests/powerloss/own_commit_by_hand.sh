#!/usr/bin/env bash
# By hand, not in ctest (it waits for the kernel's timers, 40 s on XFS):
# checks that commit_now leaves the disk as the file system's own periodic
# commit does. wrong_writer's sync_after_rename pauses between its rename
# and its sync; in that pause one image, mounted with the setup's live
# options but commit=1 for commit=600, gets the file system's own commit
# (on XFS its 30-s log push, whose interval is machine-wide and left
# alone); another, mounted as the power-loss test mounts it, gets
# commit_now. Both copies must hold the same value.
#   own_commit_by_hand.sh BUILD_DIR [SETUP...]   (as root; default: every
#   line of tests/powerloss/setups)
set -uo pipefail
build=$(realpath "${1:?usage: own_commit_by_hand.sh BUILD_DIR [SETUP...]}")
shift
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ]; then
  mapfile -t setups < <(awk '!/^#/ && NF { print $1 }' "$here/setups")
  set -- "${setups[@]}"
fi
if [ -z "${POWERLOSS_NAMESPACE:-}" ]; then
  POWERLOSS_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$build" "$@"
fi
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
# shellcheck source=tests/data/facts.sh
. "$here/../data/facts.sh"
KEY=$TREE_KEY_PATH
work=$(mktemp -d /dev/shm/turbomode-own-commit.XXXXXX)
trap 'umount -q "$work"/*/mnt "$work"/*/copy-mnt 2>/dev/null; rm -rf "$work"' EXIT

# value SETUP WAY: the value's bytes in a copy taken in the writer's pause,
# after the commit made in WAY (own or helper).
value() {
  local d=$work/$1-$2 name size live copy rest mkfs opts pause=4 wait=3
  mkdir -p "$d/mnt" "$d/copy-mnt"
  while read -r name size live copy rest; do
    [ "$name" = "$1" ] && break
  done < <(grep -v '^#' "$here/setups")
  [ "$name" = "$1" ] || { echo "no setup $1"; return 1; }
  # shellcheck disable=SC2206  # the mkfs command is split into its words
  mkfs=($rest)
  opts=$live
  [ "$2" = own ] && opts=${live/commit=600/commit=1}
  case $1 in xfs*) pause=40 wait=35 ;; esac
  truncate -s "$size" "$d/fs.img"
  "${mkfs[@]}" "$d/fs.img" >/dev/null 2>&1 && mount -o loop,"$opts" "$d/fs.img" "$d/mnt" ||
    { echo "no $1 mounted"; return 1; }
  mkdir -p "$d/mnt/registry/$KEY"
  REGISTRY_ROOT=$d/mnt/registry "$build/turbomode" <<<t >/dev/null
  sync -f "$d/mnt"
  "$build/tests/wrong_writer" sync_after_rename "$d/mnt/registry/$KEY" "$pause" &
  local writer=$!
  if [ "$2" = own ]; then sleep "$wait"; else sleep 1; "$build/tests/commit_now" "$d/mnt"; fi
  cp --sparse=always "$d/fs.img" "$d/copy.img"
  kill -KILL $writer
  wait $writer 2>/dev/null
  mount -o loop,"$copy" "$d/copy.img" "$d/copy-mnt" || { echo "the copy does not mount"; return 1; }
  value_hex "$d/copy-mnt/registry/$KEY/$TREE_VALUE_FILE" || echo "no value"
  umount "$d/copy-mnt" "$d/mnt"
}

for s in "$@"; do
  (value "$s" own >"$work/$s.own"; value "$s" helper >"$work/$s.helper") &
done
wait
for s in "$@"; do
  own=$(<"$work/$s.own") helper=$(<"$work/$s.helper")
  echo "$s: own commit '${own}', commit_now '${helper}'"
  [ "$own" = "$helper" ] || fail "$s: the two copies differ"
done
finish "commit_now leaves what the file systems' own commits leave, on $*"
