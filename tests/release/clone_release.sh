# shellcheck shell=bash disable=SC2034,SC2154 # its variables are the sourcing script's, both ways
# Sourced by the release tests: a release of HEAD with scripts/release
# --unsigned, in a clone of its own, by a builder who differs as told.
# Reads source (the checkout), work (a scratch directory), as_other (the
# command that makes another user, or none) and flags (the variables of
# the "flags" builder), and commit_time; progress comes from
# tests/lib/harness.sh.

# The builder of the release the other stages read (head_release.sh), and
# the first one the reproducibility test compares: over a stale build tree.
head_release=(UTC 022 C stale)

# release CLONE TZ UMASK LOCALE [aged|future|other|stale|flags|crlf...]:
# clones HEAD and releases it there.
release() {
  local tree=$1 tz=$2 mask=$3 locale=$4 user=() environment=()
  shift 4
  progress "releasing in ${tree#"$work"/}: TZ $tz, umask $mask, $locale${*:+, $*}"
  local clone=(git clone -q --no-local)
  [[ " $* " = *" crlf "* ]] && clone=(git -c core.autocrlf=true clone -q --no-local)
  "${clone[@]}" "$source" "$tree" || return 1
  # Files of another age, as a checkout made on another day has them.
  [[ " $* " = *" aged "* ]] && find "$tree" -not -path '*/.git/*' -exec touch -h -d @1000000000 {} +
  # Files dated ahead, as a copy from a machine with a fast clock has them.
  [[ " $* " = *" future "* ]] && find "$tree" -not -path '*/.git/*' -exec touch -h -d '+2 hours' {} +
  # What an earlier release may leave: a build configured otherwise (no
  # ASLR) and the ZIP of another version.
  if [[ " $* " = *" stale "* ]]; then
    (cd "$tree" && cmake --preset windows -B build-release/windows -DTURBOMODE_TESTS=OFF \
       -DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-dynamicbase >/dev/null &&
       touch build-release/windows/turbomode-0.9.0-win64.zip) || return 1
  fi
  if [[ " $* " = *" other "* ]] && [ ${#as_other[@]} -gt 0 ]; then
    mkdir -p "$work/home" && chmod 755 "$work" && chown -R nobody:nogroup "$work/home" "$tree" || return 1
    user=("${as_other[@]}")
  fi
  # The commit's own time, preset, is taken.
  [[ " $* " = *" flags "* ]] && environment=("${flags[@]}" SOURCE_DATE_EPOCH="$commit_time")
  (
    cd "$tree" && umask "$mask" &&
      env TZ="$tz" LC_ALL="$locale" LANG="$locale" "${environment[@]}" "${user[@]}" \
        bash scripts/release --unsigned >"$tree.log" 2>&1
  ) || { cat "$tree.log"; return 1; }
}
