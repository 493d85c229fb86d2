#!/usr/bin/env bash
# Makes the release of the committed HEAD twice with scripts/release
# --unsigned, from two clones whose builders differ in everything a build
# might leak: user, directory (name and depth), file ages, time zone, umask
# and locale. Both dist/ must hold the same files, byte for byte, with
# SHA256SUMS right; so must the binaries built on the way. Given the build
# directories where the Wine cases ran, the released exes must be theirs.
# The first release is made over a stale build tree; where git fails, the
# release and cpack stop. Then a signed release (a throwaway certificate, a
# throwaway time-stamping server), and the refusals: no credentials,
# unreadable ones, an exe unfit to release.
#
#   reproducible_test.sh [SOURCE [TESTED_WINDOWS_BUILD...]]   SOURCE: a git checkout, . by default
set -uo pipefail
source=$(realpath "${1:-.}")
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] && shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH TURBOMODE_SIGN_PKCS12 TURBOMODE_SIGN_PASSWORD_FILE TURBOMODE_SIGN_TIMESTAMP
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# The second builder is another user, unprivileged, on a clone of its own:
# nobody, when the test runs as root.
as_other=()
if [ "$(id -u)" -eq 0 ]; then
  as_other=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$work/home")
elif [ "${CI:-}" = true ]; then
  echo "FAIL: the second builder must be another user: run as root"; exit 1
else
  echo "note: not root, so both builders are $(id -un)"
fi

# release CLONE TZ UMASK LOCALE [aged|other|stale...]: clones HEAD and
# releases it there.
release() {
  local tree=$1 tz=$2 mask=$3 locale=$4 user=()
  shift 4
  git clone -q --no-local "$source" "$tree" || return 1
  # Files of another age, as a checkout made on another day has them.
  [[ " $* " = *" aged "* ]] && find "$tree" -not -path '*/.git/*' -exec touch -h -d @1000000000 {} +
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
  (
    cd "$tree" && umask "$mask" &&
      TZ=$tz LC_ALL=$locale LANG=$locale "${user[@]}" bash scripts/release --unsigned >"$tree.log" 2>&1
  ) || { cat "$tree.log"; return 1; }
}

a=$work/a/turbomode b=$work/b/c/elsewhere
mkdir -p "$work/b/c" && chmod 755 "$work/b" "$work/b/c"
release "$a" UTC 022 C stale || { echo "FAIL: the first release"; exit 1; }
release "$b" Pacific/Kiritimati 077 C.UTF-8 aged other || { echo "FAIL: the second release"; exit 1; }

listing() { (cd "$1/dist" && ls -A); }
[ "$(listing "$a")" = "$(listing "$b")" ] || fail "dist/ holds $(listing "$a" | tr '\n' ' ') and $(listing "$b" | tr '\n' ' ')"
[ "$(listing "$a" | wc -l)" -eq 4 ] || fail "dist/ holds $(listing "$a" | tr '\n' ' '), expected a .deb, two ZIPs and SHA256SUMS"
(cd "$a/dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match dist/"
[ "$(cut -d' ' -f3 "$a/dist/SHA256SUMS" | sort | tr '\n' ' ')" = "$(listing "$a" | grep -vx SHA256SUMS | sort | tr '\n' ' ')" ] ||
  fail "SHA256SUMS does not name every package"

# The texts in the released ZIPs keep their CR LF line ends.
for zip in "$a"/dist/*.zip; do
  rm -rf "$work/texts" && mkdir "$work/texts"
  (cd "$work/texts" && cmake -E tar xf "$zip") || fail "$zip does not unpack"
  for text in README.txt THIRD-PARTY-NOTICES.txt; do
    file=$work/texts/$(basename "$zip" .zip)/$text
    [ -s "$file" ] && ! grep -qv $'\r$' "$file" || fail "$(basename "$zip")'s $text is missing or has a line without CR LF"
  done
done

compared=0
for artefact in $(listing "$a" | sed 's|^|dist/|') build-release/linux/turbomode \
                build-release/windows/turbomode.exe build-release/windows-x86/turbomode.exe; do
  if [ ! -f "$a/$artefact" ] || [ ! -f "$b/$artefact" ]; then
    fail "$artefact was not built"
  elif cmp -s "$a/$artefact" "$b/$artefact"; then
    echo "same: $artefact ($(sha256sum <"$a/$artefact" | cut -c1-16))"
    compared=$((compared + 1))
  else
    fail "$artefact differs between the two releases"
    cmp -l "$a/$artefact" "$b/$artefact" | head -5
  fi
done

# Where git fails (a clone of another owner: "dubious ownership"), neither
# the clean-tree check nor the packages' time passes without it.
if [ ${#as_other[@]} -gt 0 ]; then
  rm -rf "$work/gitfails" && mkdir "$work/gitfails"
  (cd "$b" && env -u SOURCE_DATE_EPOCH GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 \
     bash scripts/release --unsigned >"$work/gitfails/release" 2>&1)
  status=$?
  [ "$status" -eq 2 ] && grep -q "git status failed" "$work/gitfails/release" ||
    fail "release where git fails: status $status, $(tail -3 "$work/gitfails/release")"
  [ -e "$b/dist" ] || fail "release where git fails removed dist/"
  (cd "$b/build-release/windows" && env -u SOURCE_DATE_EPOCH GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 \
     cpack -G ZIP -B "$work/gitfails" >"$work/gitfails/cpack" 2>&1) &&
    fail "cpack where git fails made a package"
  grep -q "no time for the packages" "$work/gitfails/cpack" || fail "cpack where git fails: $(tail -3 "$work/gitfails/cpack")"
fi

# The exes that the Wine cases ran are the released ones.
for tested in "$@"; do
  exe=$(realpath "$tested")/turbomode.exe
  case $("${OBJDUMP:-x86_64-w64-mingw32-objdump}" -f "$exe" 2>/dev/null) in
    *i386:x86-64*) released=$a/build-release/windows/turbomode.exe ;;
    *i386*) released=$a/build-release/windows-x86/turbomode.exe ;;
    *) fail "$exe: no Windows exe"; continue ;;
  esac
  cmp -s "$exe" "$released" && echo "same: $tested/turbomode.exe as released" ||
    fail "$tested/turbomode.exe, which the Wine cases ran, is not the released ${released#"$a"/}"
done

# A signed release, with a throwaway certificate and a throwaway RFC 3161
# time-stamping server on the loopback: both exes are signed and
# time-stamped inside their ZIPs; the .deb is the unsigned release's. Then
# an unsigned release from the same tree gives the unsigned bytes again.
signed() {
  local keys=$work/keys password=throwaway-$RANDOM$RANDOM
  mkdir -p "$keys"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=turbomode test signer' \
    -addext 'extendedKeyUsage=codeSigning' -keyout "$keys/signer.key" -out "$keys/signer.pem" >/dev/null 2>&1 &&
    openssl pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -out "$keys/signer.p12" \
      -passout fd:3 3< <(printf '%s\n' "$password") &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=turbomode test TSA' \
      -addext 'extendedKeyUsage=critical,timeStamping' -keyout "$keys/tsa.key" -out "$keys/tsa.pem" >/dev/null 2>&1 ||
    { fail "openssl could not make the certificates"; return; }
  /usr/bin/python3 "$here/timestamp_server.py" "$keys/tsa.pem" "$keys/tsa.key" "$keys/url" &
  tsa=$!
  local tries=0
  until [ -s "$keys/url" ] || [ $tries -ge 100 ]; do sleep 0.05; tries=$((tries + 1)); done
  [ -s "$keys/url" ] || { fail "the time-stamping server did not start"; return; }
  mkdir "$work/unsigned" && cp "$a"/dist/* "$work/unsigned/"
  # cmake as the release finds it: records the descriptors and environment
  # that the build inherits. The release runs traced, under allexport and a
  # trace prefix that expands the password's variable (through BASH_ENV:
  # bash as root takes no PS4 from the environment).
  mkdir -p "$work/spy/bin"
  printf '#!/bin/sh\n[ ! -e /proc/$$/fd/3 ] || echo "fd 3 open in cmake $*" >>"%s"\nenv >>"%s"\nexec %s "$@"\n' \
    "$work/spy/fds" "$work/spy/env" "$(command -v cmake)" >"$work/spy/bin/cmake"
  chmod +x "$work/spy/bin/cmake"
  printf '%s\n' "PS4='+[\${password-}] '" >"$work/spy/bash_env"
  (cd "$a" && env PATH="$work/spy/bin:$PATH" SHELLOPTS=allexport BASH_ENV="$work/spy/bash_env" \
     PS4='+[${password-}] ' TURBOMODE_SIGN_PKCS12="$keys/signer.p12" TURBOMODE_SIGN_PASSWORD_FILE=/dev/fd/3 \
     TURBOMODE_SIGN_TIMESTAMP="$(cat "$keys/url")" bash -x scripts/release 3< <(printf '%s\n' "$password") \
     >"$work/signed.log" 2>&1) || { fail "signed release: $(tail -5 "$work/signed.log")"; return; }
  [ -s "$work/spy/env" ] || fail "signed release: the cmake spy did not run"
  [ ! -e "$work/spy/fds" ] || fail "signed release: the password's descriptor reached the build: $(head -1 "$work/spy/fds")"
  kill "$tsa" && wait "$tsa" 2>/dev/null
  tsa=
  (cd "$a/dist" && sha256sum --quiet -c SHA256SUMS) || fail "signed release: SHA256SUMS does not match"
  cmp -s "$a"/dist/turbomode_*.deb "$work"/unsigned/turbomode_*.deb || fail "signed release: the .deb differs"
  local zip flavour
  for zip in "$a"/dist/*.zip; do
    flavour=$(basename "$zip" .zip)
    rm -rf "$work/unzipped" && mkdir "$work/unzipped"
    (cd "$work/unzipped" && cmake -E tar xf "$zip" && cd "$work/unsigned" && cmake -E tar xf "$flavour.zip")
    cmp -s "$work/unzipped/$flavour/turbomode.exe" "$work/unsigned/$flavour/turbomode.exe" &&
      fail "signed release: $flavour holds the unsigned exe"
    osslsigncode verify -CAfile "$keys/signer.pem" -TSA-CAfile "$keys/tsa.pem" \
      -in "$work/unzipped/$flavour/turbomode.exe" >"$work/verify" 2>&1 ||
      fail "signed release: $flavour's exe does not verify: $(tail -5 "$work/verify")"
    grep -q "Timestamp Server Signature verification: ok" "$work/verify" ||
      fail "signed release: $flavour's exe has no time stamp"
  done
  grep -rqF "$password" "$a/build-release" "$a/dist" "$work/signed.log" "$work/spy" && fail "signed release: the password was left behind"
  (cd "$a" && bash scripts/release --unsigned >"$work/again.log" 2>&1) || fail "unsigned again: $(tail -5 "$work/again.log")"
  for artefact in $(listing "$b"); do
    cmp -s "$a/dist/$artefact" "$b/dist/$artefact" || fail "unsigned again after signing: $artefact differs"
  done
}
tsa=
trap '[ -z "$tsa" ] || kill "$tsa"; rm -rf "$work"' EXIT
signed

# Without credentials and without --unsigned, signed without a time stamp,
# with the password in a variable, or with credentials that cannot be read:
# refused, before anything is built.
rm -rf "$a/dist" "$a/build-release"
printf 'x\n' >"$work/password"
sign="TURBOMODE_SIGN_TIMESTAMP=http://127.0.0.1:9/"
refusals=(
  "|not set: TURBOMODE_SIGN_PKCS12 TURBOMODE_SIGN_PASSWORD_FILE TURBOMODE_SIGN_TIMESTAMP"
  "TURBOMODE_SIGN_PKCS12=signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=/dev/null|not set: TURBOMODE_SIGN_TIMESTAMP"
  "$sign TURBOMODE_SIGN_PKCS12=$work/keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password TURBOMODE_SIGN_PASSWORD=x|TURBOMODE_SIGN_PASSWORD is not read"
  "$sign TURBOMODE_SIGN_PKCS12=$work/none.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|cannot read the PKCS#12 file"
  "$sign TURBOMODE_SIGN_PKCS12=$work/keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/none|cannot read a password from"
)
for row in "${refusals[@]}"; do
  # shellcheck disable=SC2086 # the row's assignments, one word each
  (cd "$a" && env ${row%|*} bash scripts/release >"$work/refused" 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "release with '${row%|*}': status $status, expected 2"
  grep -qF "${row##*|}" "$work/refused" || fail "release with '${row%|*}': $(cat "$work/refused")"
  [ ! -e "$a/dist" ] && [ ! -e "$a/build-release" ] || fail "release with '${row%|*}' built something"
  rm -rf "$a/dist" "$a/build-release"
done

# An exe that Windows would run without ASLR is not released, whatever set
# it (here the builder's LDFLAGS).
(cd "$a" && LDFLAGS=-Wl,--disable-dynamicbase bash scripts/release --unsigned >"$work/unfit" 2>&1)
status=$?
[ "$status" -eq 1 ] && grep -q "the header lacks DYNAMIC_BASE" "$work/unfit" ||
  fail "release of an exe without ASLR: status $status, $(tail -3 "$work/unfit")"
[ ! -e "$a/dist" ] || fail "release of an exe without ASLR wrote dist/"

echo "reproducible: $compared identical, $failed failed"
[ "$failed" -eq 0 ]
