#!/usr/bin/env bash
# By hand, not in ctest (it waits for the kernel's timers, 40 s on XFS):
# checks that commit_now leaves the disk as the file system's own periodic
# commit does. sync_after_rename pauses between its rename and its sync; in
# that pause one image gets the file system's own commit (commit=1 for ext4
# and btrfs; XFS's 30-s log push, whose interval is machine-wide and left
# alone), another, mounted with commit=600, gets commit_now. Both copies
# must hold the same value.
#   own_commit_by_hand.sh BUILD_DIR [SETUP...]   (as root; default: all four)
set -uo pipefail
build=$(realpath "${1:?usage: own_commit_by_hand.sh BUILD_DIR [SETUP...]}")
shift
[ $# -gt 0 ] || set -- ext4 ext4-noauto_da_alloc xfs btrfs
if [ -z "${POWERLOSS_NAMESPACE:-}" ]; then
  POWERLOSS_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$build" "$@"
fi
KEY=HKEY_LOCAL_MACHINE/System/CurrentControlSet/Services/KELMORAX
work=$(mktemp -d /dev/shm/turbomode-own-commit.XXXXXX)
trap 'umount -q "$work"/*/mnt "$work"/*/copy-mnt 2>/dev/null; rm -rf "$work"' EXIT

# value SETUP WAY: the value's bytes in a copy taken in the writer's pause,
# after the commit made in WAY (own or helper).
value() {
  local d=$work/$1-$2 size mkfs opts copy pause wait
  mkdir -p "$d/mnt" "$d/copy-mnt"
  case $1 in
    ext4*) size=64M mkfs=(mkfs.ext4 -q -F -O ^fast_commit) copy=rw pause=4 wait=3 ;;
    xfs) size=320M mkfs=(mkfs.xfs -q -f) copy=nouuid pause=40 wait=35 ;;
    btrfs) size=128M mkfs=(mkfs.btrfs -q -f) copy=rw pause=4 wait=3 ;;
  esac
  case $1-$2 in
    xfs-*) opts=rw ;;
    *-own) opts=commit=1 ;;
    *) opts=commit=600 ;;
  esac
  [ "$1" = ext4-noauto_da_alloc ] && opts+=,noauto_da_alloc
  truncate -s "$size" "$d/fs.img"
  "${mkfs[@]}" "$d/fs.img" >/dev/null 2>&1 && mount -o loop,"$opts" "$d/fs.img" "$d/mnt" ||
    { echo "no $1 mounted"; return 1; }
  mkdir -p "$d/mnt/registry/$KEY"
  REGISTRY_ROOT=$d/mnt/registry "$build/turbomode" <<<t >/dev/null
  sync -f "$d/mnt"
  "$build/tests/sync_after_rename" "$d/mnt/registry/$KEY" "$pause" &
  local writer=$!
  if [ "$2" = own ]; then sleep "$wait"; else sleep 1; "$build/tests/commit_now" "$d/mnt"; fi
  cp --sparse=always "$d/fs.img" "$d/copy.img"
  kill -KILL $writer
  wait $writer 2>/dev/null
  mount -o loop,"$copy" "$d/copy.img" "$d/copy-mnt" || { echo "the copy does not mount"; return 1; }
  od -An -tx1 "$d/copy-mnt/registry/$KEY/@QuendalTurboMode" | tr -d ' \n' || echo "no value"
  umount "$d/copy-mnt" "$d/mnt"
}

for s in "$@"; do
  (value "$s" own >"$work/$s.own"; value "$s" helper >"$work/$s.helper") &
done
wait
status=0
for s in "$@"; do
  own=$(<"$work/$s.own") helper=$(<"$work/$s.helper")
  echo "$s: own commit '${own}', commit_now '${helper}'"
  [ "$own" = "$helper" ] || { echo "  differ"; status=1; }
done
exit $status
