#!/usr/bin/env bash
# Power cuts at every system call of a run that is not a memory mapping,
# on real file systems.
#
# The registry tree lives on a file system in an image file, mounted through a
# loop device. What the image holds at any moment is what the device has
# received; dirty pages the file system has not written out yet are not in it.
# So a copy of the image taken at that moment is the disk after a power cut at
# that moment. The copy is mounted (which replays its journal or log) and the
# value read back. A run is held at each of its system calls in turn; two
# copies are taken there: one at once, and one after the file system has
# committed on its own (COMMIT_NOW makes that commit happen then).
#
#   powerloss_test.sh SETUP            turbomode, on one file-system setup
#   powerloss_test.sh catch FAULT      a wrong writer, on every setup: passes
#                                      only if at least one setup catches it
#
# SETUP is a line of tests/powerloss/setups. FAULT is one of wrong_writer.c,
# which then stores FAST in the key's directory. Environment: TURBOMODE (the
# program under test), COMMIT_NOW (commit_now.c, built), WRONG_WRITER
# (wrong_writer.c, built; for catch). Needs root and loop devices; without
# them the test is skipped (exit 77) and says why; under CI=true it fails.
set -uo pipefail
: "${TURBOMODE:?}" "${COMMIT_NOW:?}"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
# shellcheck source=tests/data/facts.sh
. "$here/../data/facts.sh"
KEY=$TREE_KEY_PATH
# shellcheck disable=SC2034  # OLD and NEW are read by name, through cut_now's arguments
OLD=$VALUE_FILE_TURBO NEW=$VALUE_FILE_FAST
mapfile -t SETUPS < <(awk '!/^#/ && NF { print $1 }' "$here/setups")

[ "$(id -u)" -eq 0 ] || skip_or_fail 77 "needs root, to make and mount file systems"
for tool in strace losetup mkfs.ext4 mkfs.xfs mkfs.btrfs unshare; do
  command -v "$tool" >/dev/null || skip_or_fail 77 "no $tool here"
done
# Mounts live in a namespace of the test's own, so that none outlives it.
if [ -z "${POWERLOSS_NAMESPACE:-}" ]; then
  POWERLOSS_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
probe=$(mktemp /dev/shm/turbomode-loop-probe.XXXXXX)
truncate -s 1M "$probe"
loop=$(losetup -f --show "$probe" 2>/dev/null) || { rm -f "$probe"; skip_or_fail 77 "no loop devices here"; }
losetup -d "$loop"
rm -f "$probe"

work=$(mktemp -d /dev/shm/turbomode-powerloss.XXXXXX)
held=
trap '[ -n "$held" ] && kill -KILL "$held"; umount -q "$work"/mnt "$work"/copy-mnt 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/mnt" "$work/copy-mnt"
printf 'f\n' >"$work/fast"
printf 't\n' >"$work/turbo"

# configure SETUP: sets size, mkfs (a command), live and copy (mount
# options) from the setup's line in tests/powerloss/setups.
configure() {
  local name rest
  while read -r name size live copy rest; do
    # shellcheck disable=SC2206  # the mkfs command is split into its words
    [ "$name" = "$1" ] && { mkfs=($rest); return; }
  done < <(grep -v '^#' "$here/setups")
  echo "no setup $1"
  exit 2
}

# run_writer: one run of the writer on the live file system, answering FAST.
# Its standard error (and a tracer's) is left in $work/run.err.
run_writer() {
  REGISTRY_ROOT=$work/mnt/registry "$@" "${command[@]}" <"$input" >/dev/null 2>"$work/run.err"
}

# hold NAME N: starts a run and holds it at its Nth call of NAME, the call
# not made (strace fails it and stops the run there). Returns once the run
# is held, or has ended. Sets tracer and held (the run's pid, once stopped).
# Succeeds only if the run is stopped right at that call: a run that ends
# first, or is stopped elsewhere, leaves a copy that is no cut there; then
# it fails and says why in $why.
hold() {
  : >"$work/held"
  REGISTRY_ROOT=$work/mnt/registry ASAN_OPTIONS=detect_leaks=0 strace -qq -o "$work/held" -e trace="$1" \
    -e inject="$1:error=EINTR:signal=SIGSTOP:when=$2" "${command[@]}" <"$input" >/dev/null 2>&1 &
  tracer=$!
  held=
  while kill -0 "$tracer" 2>/dev/null; do
    if grep -q '^--- stopped by SIGSTOP' "$work/held"; then
      # The file holds the pid and a space, without a newline.
      read -r held <"/proc/$tracer/task/$tracer/children"
      break
    fi
    sleep 0.002
  done
  local stat status calls
  if [ -z "$held" ]; then
    wait "$tracer"
    status=$?
    why="it ended without being stopped (strace exited $status)"
    return 1
  fi
  why="it is not stopped"
  read -r stat <"/proc/$held/stat" && [[ ${stat##*) } = [tT]* ]] || return 1
  # Its Nth call of NAME is its last, and the one strace failed.
  mapfile -t calls < <(grep "^$1(" "$work/held")
  why="it stopped before any call of $1"
  [ ${#calls[@]} -gt 0 ] || return 1
  why="it stopped after call ${#calls[@]} of $1: ${calls[-1]}"
  [ "${#calls[@]}" -eq "$2" ] && [[ ${calls[-1]} = *'(INJECTED)' ]]
}

# The run ends here: the power is already gone.
release() {
  [ -n "$held" ] && kill -KILL "$held"
  wait "$tracer" 2>/dev/null
  held=
}

# Puts the old value (TURBO) back and makes the whole file system durable.
reset_tree() {
  rm -f "$work/mnt/registry/$KEY"/.tmp.*
  REGISTRY_ROOT=$work/mnt/registry "$TURBOMODE" <"$work/turbo" >/dev/null 2>&1 || return 1
  sync -f "$work/mnt"
}

# Every entry under the registry but temporary files, with its type and
# mode, and the content of the value beside the driver's.
listing() {
  (cd "$1/registry" && find . -not -name '.tmp.*' -printf '%p %y %m\n' | sort && cat "$KEY/@Other")
}

# cut_now LABEL WANTED...: takes the power cut now, mounts the copy, and
# checks that the value is one of WANTED (OLD, NEW) and nothing else changed.
# Its violations are counted in count[$counting].
cut_now() {
  local label=$1 got
  shift
  cp --sparse=always "$work/fs.img" "$work/copy.img"
  if ! mount -o loop,"$copy" "$work/copy.img" "$work/copy-mnt" 2>"$work/mount.err"; then
    violation "$label: the copy does not mount: $(cat "$work/mount.err")"
    rm -f "$work/copy.img"
    return
  fi
  got=$(value_hex "$work/copy-mnt/registry/$KEY/$TREE_VALUE_FILE" 2>/dev/null)
  local ok=0 want
  for want in "$@"; do [ "$got" = "${!want}" ] && ok=1; done
  [ $ok = 1 ] || violation "$label: value '${got}' is not ${*// / or }"
  listing "$work/copy-mnt" >"$work/listing" 2>&1
  cmp -s "$work/expected" "$work/listing" ||
    violation "$label: the registry tree changed: $(diff "$work/expected" "$work/listing" | tr '\n' ' ')"
  umount "$work/copy-mnt"
  rm -f "$work/copy.img"
}

violation() {
  echo "VIOLATION ($setup): $*"
  violations=$((violations + 1))
  count[$counting]=$((${count[$counting]} + 1))
}

# test_setup SETUP: every crash point of one run, each without and with a
# commit, then a cut right after a run that reported success. Sets
# $violations; prints the count of points and of violations in each state.
test_setup() {
  setup=$1
  violations=0
  declare -gA count=([not_held]=0 [uncommitted]=0 [committed]=0 [after_exit]=0)
  configure "$setup"
  rm -f "$work/fs.img"
  truncate -s "$size" "$work/fs.img"
  "${mkfs[@]}" "$work/fs.img" >/dev/null || { echo "mkfs for $setup failed"; exit 1; }
  mount -o loop,"$live" "$work/fs.img" "$work/mnt" || { echo "mount for $setup failed"; exit 1; }
  # Makes the helper's own file, outside the registry tree, before the tree
  # is there.
  "$COMMIT_NOW" "$work/mnt" || { echo "no commit on $setup"; exit 1; }
  mkdir -p "$work/mnt/registry/$KEY" "$work/mnt/registry/HKEY_LOCAL_MACHINE/Sibling"
  printf 'kept' >"$work/mnt/registry/$KEY/@Other"
  reset_tree || { echo "turbomode cannot store on $setup"; exit 1; }
  # The old value's copy: what every cut must leave, but for the value.
  listing "$work/mnt" >"$work/expected"

  # The calls of one whole run, each a point at which the power goes. A
  # tracer that cannot trace here fails this run and lists nothing.
  # LeakSanitizer (in the sanitize build) fails any run under ptrace; the
  # untraced runs still look for leaks.
  local status=0
  : >"$work/trace"
  ASAN_OPTIONS=detect_leaks=0 run_writer strace -qq -o "$work/trace" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "the traced run on $setup exited $status: $(head -c 600 "$work/run.err")"
    exit 1
  fi
  local -A seen=()
  local points=0 name line
  while IFS= read -r line; do
    name=${line%%(*}
    [ "$name" = "$line" ] && continue
    # Calls that only map memory write nothing to any file: a cut there
    # leaves the disk a cut at the next call leaves. They are also the calls
    # whose number varies between runs of the sanitize build (its runtime's
    # own mappings), where a point counted in one run is not in the next.
    case $name in execve | exit_group | mmap | munmap | mprotect | madvise | mremap | brk | ---* | +++*) continue ;; esac
    seen[$name]=$((${seen[$name]:-0} + 1))
    reset_tree || { echo "reset failed"; exit 1; }
    points=$((points + 1))
    # The run is the same each time: every point of the listing is reached.
    if ! hold "$name" "${seen[$name]}"; then
      counting=not_held violation "cut at $name #${seen[$name]}: the run was not held there: $why"
      release
      continue
    fi
    # Nothing more reached the device than when the run got there.
    counting=uncommitted cut_now "cut at $name #${seen[$name]}" OLD NEW
    # The file system committed on its own while the run was there.
    "$COMMIT_NOW" "$work/mnt" || { echo "no commit on $setup"; exit 1; }
    counting=committed cut_now "cut at $name #${seen[$name]}, after a commit" OLD NEW
    release
  done <"$work/trace"
  [ "$points" -gt 0 ] || { echo "the traced run on $setup listed no calls to cut at"; exit 1; }

  reset_tree || { echo "reset failed"; exit 1; }
  counting=after_exit
  if run_writer; then
    cut_now "cut right after a run that exited 0" NEW
  else
    violation "the run failed"
  fi
  umount "$work/mnt"
  echo "$setup: $points crash points, ${count[not_held]} not held;" \
    "violations: ${count[uncommitted]} with nothing more on the device," \
    "${count[committed]} after a commit, ${count[after_exit]} after exit 0"
}

if [ "${1:?usage: powerloss_test.sh SETUP | catch FAULT}" = catch ]; then
  fault=${2:?catch needs a fault of wrong_writer}
  command=("${WRONG_WRITER:?}" "$fault" "$work/mnt/registry/$KEY") input=/dev/null
  caught=()
  for s in "${SETUPS[@]}"; do
    test_setup "$s"
    # A point not held is a fault of the test, not a catch.
    if [ "${count[not_held]}" -ne 0 ]; then
      fail "the run of wrong_writer $fault was not held at ${count[not_held]} points on $s"
      finish "$fault"
    fi
    [ "$violations" -gt 0 ] && caught+=("$s")
  done
  [ ${#caught[@]} -gt 0 ] || { fail "wrong_writer $fault was caught on no setup"; finish "$fault"; }
  finish "wrong_writer $fault caught on ${caught[*]}"
else
  command=("$TURBOMODE") input=$work/fast
  test_setup "$1"
  [ "$violations" -eq 0 ] || fail "$violations violations on $1"
  finish "$1"
fi
