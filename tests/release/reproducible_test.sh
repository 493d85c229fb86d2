#!/usr/bin/env bash
# Makes the release of the committed HEAD with scripts/release --unsigned,
# from clones whose builders differ in everything a build might leak: user,
# directory (name and depth), file ages (past, and 2 hours ahead), time
# zone, umask, locale, compiler and linker flags in the environment, and a
# clone made with core.autocrlf=true. Every dist/ must hold the same files
# (the .deb, the ZIPs, the MSIs, the Ansible collection, the build-info,
# the SBOM),
# byte for byte, with SHA256SUMS right; so must the
# binaries built on the way. Given the build directories where the Wine
# cases ran, the released exes must be theirs. The first release is made
# over a stale build tree; where git fails, the release and cpack stop.
# Then signed releases (a throwaway root, an intermediate, code-signing
# certificates it issued, a time-stamping server, CRLs and an OpenPGP key):
# a good certificate verifies against the roots alone, and SHA256SUMS's
# signature against the OpenPGP key; an expired certificate, a
# serverAuth-only one, a revoked one, a PKCS#12 file without the
# intermediate, an exe signed already, a missing time stamp, a wrong
# signer, a signature that does not match its file, and OpenPGP's wrong
# passphrase, wrong key and bad signature each stop the release, which
# leaves nothing in TMPDIR; the docs' checks of dist/ run as written, and
# refuse what they must; told not to check revocation, a release ships and
# says so; scripts/sign-windows on its own refuses wrong signers and bad
# signatures. Then the refusals: no credentials, unreadable ones, no CRL,
# an intermediate among the roots, a SOURCE_DATE_EPOCH not the commit's,
# an exe unfit to release.
#
#   reproducible_test.sh [--first DIR] [SOURCE [TESTED_WINDOWS_BUILD...]]   SOURCE: a git checkout, . by default
#     --first DIR       the release tests/release/head_release.sh made in
#                       DIR, copied, as the first one
set -uo pipefail
first=''
case ${1:-} in
  --first) first=$(realpath -m "${2:?$1 needs a directory}"); shift 2 ;;
esac
source=$(realpath "${1:-.}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
# shellcheck source=tests/release/clone_release.sh
. "$here/clone_release.sh"
[ $# -gt 0 ] && shift
work=$(mktemp -d)
tsa=
trap '[ -z "$tsa" ] || kill "$tsa"; GNUPGHOME=$work/gnupg gpgconf --kill gpg-agent 2>/dev/null
  GNUPGHOME=$work/other-gnupg gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH TURBOMODE_SIGN_PKCS12 TURBOMODE_SIGN_PASSWORD_FILE TURBOMODE_SIGN_TIMESTAMP TURBOMODE_SIGN_CA \
  TURBOMODE_SIGN_CRL TURBOMODE_SIGN_GPG_KEY TURBOMODE_SIGN_GPG_PASSPHRASE_FILE
commit_time=$(git -C "$source" log -1 --format=%ct) commit=$(git -C "$source" rev-parse HEAD)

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

# What a builder's environment may hold that would change the bytes, were
# it used (dpkg-buildflags' kind among them); the release clears each,
# saying so.
# A compiler launcher that adds a flag, and a toolchain file that sets one,
# are flags by other names.
printf '#!/bin/sh\nexec "$@" -O0\n' >"$work/launcher" && chmod 755 "$work/launcher"
printf 'set(CMAKE_CXX_FLAGS_INIT -fstack-protector-strong)\n' >"$work/toolchain.cmake"
# shellcheck disable=SC2054 # the commas are the linker's
flags=(CFLAGS=-O0 "CXXFLAGS=-O2 -g -fstack-protector-strong" CPPFLAGS=-DNDEBUG=2 LDFLAGS=-Wl,-z,relro
       RCFLAGS=-DTURBOMODE_RC=1 CC=clang CXX=clang++ CMAKE_CXX_COMPILER_LAUNCHER="$work/launcher"
       CMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake")


a=$work/a/turbomode b=$work/b/c/elsewhere crlf=$work/crlf
mkdir -p "$work/b/c" && chmod 755 "$work/b" "$work/b/c"
if [ -n "$first" ]; then
  mkdir -p "$(dirname "$a")" && cp -a "$first" "$a" || { echo "FAIL: no first release in $first"; exit 1; }
else
  release "$a" "${head_release[@]}" || { echo "FAIL: the first release"; exit 1; }
fi
release "$b" Pacific/Kiritimati 077 C.UTF-8 aged other flags || { echo "FAIL: the second release"; exit 1; }
release "$crlf" Europe/Berlin 022 C crlf future ||
  { echo "FAIL: the release from a clone with core.autocrlf=true, its files dated 2 hours ahead"; exit 1; }
for row in "${flags[@]}"; do
  grep -qF "release: $row from the environment is not used" "$b.log" || fail "the release did not say it ignores $row"
done

listing() { (cd "$1/dist" && ls -A); }
[ "$(listing "$a")" = "$(listing "$b")" ] || fail "dist/ holds $(listing "$a" | tr '\n' ' ') and $(listing "$b" | tr '\n' ' ')"
[ "$(listing "$a" | wc -l)" -eq 9 ] ||
  fail "dist/ holds $(listing "$a" | tr '\n' ' '), expected a .deb, two ZIPs, two MSIs, the collection, the build-info, the SBOM and SHA256SUMS"
(cd "$a/dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match dist/"
[ "$(cut -d' ' -f3 "$a/dist/SHA256SUMS" | sort | tr '\n' ' ')" = "$(listing "$a" | grep -vx SHA256SUMS | sort | tr '\n' ' ')" ] ||
  fail "SHA256SUMS does not name every package"

# The build-info names the commit; the archive's point release, as apt's
# lists have it (base-files' /etc/debian_version may lag it); the compilers
# and resource compilers that CMake's cache says each build ran, and not
# another that PATH finds first; and, with their installed versions, their
# packages and what else the build draws on (the C library's headers, the
# Debian package's tools, msitools' libraries, ansible-core, Python): not
# the host.
buildinfo() {
  local file preset key path package line codename point
  file=$(echo "$a"/dist/*.buildinfo)
  [ -f "$file" ] || { echo "no build-info in dist/"; return 1; }
  grep -qF "$commit" "$file" || { echo "no commit"; cat "$file"; return 1; }
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  point=$(apt-cache policy | sed -n "s/.* release v=\([^,]*\),o=Debian,.*n=$codename,l=Debian,.*/\1/p" | sort -u)
  [ -n "$point" ] && grep -qF "$point" "$file" || { echo "not the archive's point release '$point'"; cat "$file"; return 1; }
  in_file() {  # in_file PACKAGE...: one of them, at its installed version
    local p v
    for p in "$@"; do
      # (Of a package installed for two architectures, one version: Multi-Arch: same.)
      v=$(dpkg-query -W -f='${Version}\n' "$p" 2>/dev/null | head -1)
      [ -n "$v" ] || continue
      grep -qxF -e " $p (= $v)" -e " $p (= $v)," "$file" && return 0
    done
    echo "none of $* at its installed version"; return 1
  }
  for preset in windows windows-x86 linux; do
    for key in CMAKE_CXX_COMPILER CMAKE_C_COMPILER CMAKE_RC_COMPILER; do
      path=$(sed -n "s/^$key:[A-Z]*=//p" "$a/build-release/$preset/CMakeCache.txt")
      [ -n "$path" ] || continue
      path=$(realpath "$path")
      package=$(dpkg-query -S "$path" 2>/dev/null | sed -n '1s/:.*//p')
      grep -qF " $path " "$file" || { echo "$preset's $key $path not named"; cat "$file"; return 1; }
      in_file "$package" || { echo "($preset's $key)"; return 1; }
    done
  done
  for tool in x86_64-w64-mingw32-g++ i686-w64-mingw32-g++; do
    path=$(realpath "$(command -v "$tool")")
    grep -qxF "$path" <(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$a"/build-release/windows*/CMakeCache.txt |
      xargs -n1 realpath) && continue
    package=$(dpkg-query -S "$path" | sed -n '1s/:.*//p')
    ! grep -q "^ $package " "$file" || { echo "names $package ($tool in PATH), which the build did not run"; return 1; }
  done
  for line in libc6-dev linux-libc-dev dpkg-dev fakeroot wixl msitools gcab libgsf-1-114 "libglib2.0-0 libglib2.0-0t64" \
    zlib1g ansible-core python3 python3-pefile cmake ninja-build git; do
    # shellcheck disable=SC2086 # the alternatives, one word each
    in_file $line || return 1
  done
  ! grep -qiF "$(hostname)" "$file" || { echo "the host's name is in it"; return 1; }
}
check "the build-info" buildinfo

# The texts in the released ZIPs keep their CR LF line ends.
for zip in "$a"/dist/*.zip; do
  rm -rf "$work/texts" && mkdir "$work/texts"
  (cd "$work/texts" && cmake -E tar xf "$zip") || fail "$zip does not unpack"
  for text in README.txt THIRD-PARTY-NOTICES.txt; do
    file=$work/texts/$(basename "$zip" .zip)/$text
    [ -s "$file" ] && ! grep -qv $'\r$' "$file" || fail "$(basename "$zip")'s $text is missing or has a line without CR LF"
  done
done

progress "comparing the releases"
compared=0
for other in "$b" "$crlf"; do
  for artefact in $(listing "$a" | sed 's|^|dist/|') build-release/linux/turbomode \
                  build-release/windows/turbomode.exe build-release/windows-x86/turbomode.exe; do
    if [ ! -f "$a/$artefact" ] || [ ! -f "$other/$artefact" ]; then
      fail "$artefact was not built"
    elif cmp -s "$a/$artefact" "$other/$artefact"; then
      echo "same: $artefact ($(sha256sum <"$a/$artefact" | cut -c1-16)) in ${other#"$work"/}"
      compared=$((compared + 1))
    else
      fail "$artefact differs between the releases in ${a#"$work"/} and ${other#"$work"/}"
      cmp -l "$a/$artefact" "$other/$artefact" | head -5
    fi
  done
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

# The throwaway keys: a root, an intermediate it issued, code-signing
# certificates that one issued (good, expired, serverAuth only, revoked),
# each in a PKCS#12 file with the intermediate (the good one also without
# it), a time-stamping authority, the intermediate's and the authority's
# CRLs, and an OpenPGP key with a passphrase. The CA file the signer names
# holds the two roots: the root and the authority. A wrong signer: a
# stranger root, not among them, that issued a code-signing certificate
# (foreign), and another OpenPGP key (in a keyring of its own, other-gnupg).
keys=$work/keys password=throwaway-$RANDOM$RANDOM passphrase=openpgp-$RANDOM$RANDOM
mkdir -p "$keys"
ago() { date -u -d "$1" '+%Y-%m-%d %H:%M:%S'; }
# issue NAME ISSUER EXTENSIONS [ISSUED_AT]: NAME.pem and NAME.key, issued by ISSUER.
issue() {
  local name=$1 issuer=$2 extensions=$3 at=${4:-}
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=turbomode test $name" \
    -keyout "$keys/$name.key" -out "$keys/$name.csr" >/dev/null 2>&1 &&
    printf '%b' "$extensions" >"$keys/$name.ext" &&
    ${at:+faketime "$at"} openssl x509 -req -in "$keys/$name.csr" -CA "$keys/$issuer.pem" -CAkey "$keys/$issuer.key" \
      -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" -days 2 -extfile "$keys/$name.ext" \
      -out "$keys/$name.pem" >/dev/null 2>&1
}
# certificate NAME EXTENDED_KEY_USAGE [ISSUED_AT]: NAME.pem and NAME.p12 (with the intermediate).
certificate() {
  issue "$1" intermediate "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=$2\n" "${3:-}" &&
    openssl pkcs12 -export -inkey "$keys/$1.key" -in "$keys/$1.pem" -certfile "$keys/intermediate.pem" \
      -out "$keys/$1.p12" -passout fd:3 3< <(printf '%s\n' "$password")
}
# crl ISSUER [REVOKED...]: ISSUER.crl, revoking those certificates.
crl() {
  local issuer=$1 cert
  shift
  mkdir -p "$keys/$issuer.db" && : >"$keys/$issuer.db/index.txt" && echo 01 >"$keys/$issuer.db/crlnumber" &&
    printf '[ca]\ndefault_ca = ca\n[ca]\ndatabase = %s\ncrlnumber = %s\ndefault_md = sha256\ndefault_crl_days = 2\n' \
      "$keys/$issuer.db/index.txt" "$keys/$issuer.db/crlnumber" >"$keys/$issuer.cnf" || return 1
  for cert in "$@"; do
    openssl ca -config "$keys/$issuer.cnf" -cert "$keys/$issuer.pem" -keyfile "$keys/$issuer.key" \
      -revoke "$keys/$cert.pem" >/dev/null 2>&1 || return 1
  done
  openssl ca -config "$keys/$issuer.cnf" -cert "$keys/$issuer.pem" -keyfile "$keys/$issuer.key" -gencrl \
    -out "$keys/$issuer.crl" >/dev/null 2>&1
}
faketime "$(ago '-30 days')" openssl req -x509 -newkey rsa:2048 -nodes -days 60 -subj '/CN=turbomode test root' \
  -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=critical,keyCertSign,cRLSign' \
  -keyout "$keys/root.key" -out "$keys/root.pem" >/dev/null 2>&1 &&
  issue intermediate root 'basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n' &&
  certificate signer codeSigning &&
  certificate expired codeSigning "$(ago '-10 days')" &&
  certificate server serverAuth &&
  certificate revoked codeSigning &&
  openssl pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -out "$keys/alone.p12" \
    -passout fd:3 3< <(printf '%s\n' "$password") &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=turbomode test TSA' \
    -addext 'extendedKeyUsage=critical,timeStamping' -keyout "$keys/tsa.key" -out "$keys/tsa.pem" >/dev/null 2>&1 &&
  cat "$keys/root.pem" "$keys/tsa.pem" >"$keys/trusted.pem" &&
  cat "$keys/root.pem" "$keys/intermediate.pem" "$keys/tsa.pem" >"$keys/with-intermediate.pem" &&
  crl intermediate revoked && crl tsa && cat "$keys/intermediate.crl" "$keys/tsa.crl" >"$keys/crls.pem" &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=turbomode test stranger' \
    -addext 'basicConstraints=critical,CA:true' -addext 'keyUsage=critical,keyCertSign,cRLSign' \
    -keyout "$keys/stranger.key" -out "$keys/stranger.pem" >/dev/null 2>&1 &&
  issue foreign stranger 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' &&
  openssl pkcs12 -export -inkey "$keys/foreign.key" -in "$keys/foreign.pem" -certfile "$keys/stranger.pem" \
    -out "$keys/foreign.p12" -passout fd:3 3< <(printf '%s\n' "$password") &&
  cat "$keys/stranger.pem" "$keys/tsa.pem" >"$keys/strangers.pem" ||
  { fail "openssl could not make the keys"; finish "reproducible"; }
# (A keyring of the test's own; the release imports the secret key into its own.)
mkdir -m 700 "$work/gnupg"
export GNUPGHOME=$work/gnupg
gpg --batch --quiet --pinentry-mode loopback --passphrase-fd 3 --quick-gen-key 'turbomode test <test@example.org>' \
  ed25519 sign never 3< <(printf '%s\n' "$passphrase") 2>/dev/null &&
  gpg_fingerprint=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }') &&
  gpg --batch --pinentry-mode loopback --passphrase-fd 3 --armor --export-secret-keys >"$keys/openpgp-secret.asc" \
    3< <(printf '%s\n' "$passphrase") &&
  gpg --batch --export "$gpg_fingerprint" >"$keys/openpgp-public.gpg" ||
  { fail "gpg could not make the key"; finish "reproducible"; }
gpgconf --kill gpg-agent
export GNUPGHOME=$work/other-gnupg
mkdir -m 700 "$GNUPGHOME" &&
  gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key 'turbomode stranger <stranger@example.org>' \
    ed25519 sign never 2>/dev/null || { fail "gpg could not make the other key"; finish "reproducible"; }
gpgconf --kill gpg-agent
unset GNUPGHOME
/usr/bin/python3 "$here/timestamp_server.py" "$keys/tsa.pem" "$keys/tsa.key" "$keys/url" &
tsa=$!
# Until it says where it listens, or it ended (the bound for a server that hangs).
until=$((SECONDS + 600))
until [ -s "$keys/url" ] || [ $SECONDS -ge $until ] || ! kill -0 "$tsa" 2>/dev/null; do sleep 0.05; done
[ -s "$keys/url" ] || { fail "the time-stamping server did not start"; finish "reproducible"; }
signing=(TURBOMODE_SIGN_PASSWORD_FILE=/dev/fd/3 TURBOMODE_SIGN_TIMESTAMP="$(cat "$keys/url")"
         TURBOMODE_SIGN_CA="$keys/trusted.pem" TURBOMODE_SIGN_CRL="$keys/crls.pem"
         TURBOMODE_SIGN_GPG_KEY="$keys/openpgp-secret.asc" TURBOMODE_SIGN_GPG_PASSPHRASE_FILE=/dev/fd/4)

# Spies, put first in PATH: cmake and osslsigncode as the release finds
# them, recording the arguments, descriptors and environment that each
# inherits, then running the real one.
mkdir -p "$work/spy/bin"
for tool in cmake osslsigncode; do
  printf '#!/bin/sh\nfor fd in 3 4; do [ ! -e /proc/$$/fd/$fd ] || echo "fd $fd open in %s $*" >>"%s"; done\n{ echo "args: $*"; env; } >>"%s"\nexec %s "$@"\n' \
    "$tool" "$work/spy/fds" "$work/spy/$tool" "$(command -v "$tool")" >"$work/spy/bin/$tool"
done
chmod +x "$work"/spy/bin/*
mkdir -p "$work/unsigned" && cp "$a"/dist/* "$work/unsigned/"
# Faults of the tools, each a spy first in PATH: an osslsigncode whose
# signature does not match the exe it signed (the exe changed after), a gpg
# whose signature does not match SHA256SUMS (the file changed after), and
# one that signs with another key.
mkdir -p "$work/corrupts/bin" "$work/gpg-bad/bin" "$work/gpg-other/bin"
printf '#!/bin/bash\n%s "$@" || exit\nfor out; do :; done\ncase $1/$out in sign/*.exe.signed) printf BAD! | dd of="$out" bs=1 seek=1024 conv=notrunc status=none ;; esac\n' \
  "$(command -v osslsigncode)" >"$work/corrupts/bin/osslsigncode"
for fault in bad other; do
  printf '#!/bin/bash\n%s "$@" || exit\ncase " $* " in *" --detach-sign "*) ;; *) exit 0 ;; esac\nwhile [ $# -gt 1 ]; do [ "$1" != --output ] || out=$2; shift; done\n%s\n' \
    "$(command -v gpg)" "$(case $fault in
      bad) echo 'echo changed >>"$1"' ;;
      other) echo "GNUPGHOME=$work/other-gnupg $(command -v gpg) --batch --yes --quiet --pinentry-mode loopback --passphrase '' --armor --detach-sign --output \"\$out\" \"\$1\"" ;;
    esac)" >"$work/gpg-$fault/bin/gpg"
done
chmod +x "$work"/corrupts/bin/* "$work"/gpg-*/bin/*
# The release's temporary files (its GnuPG home, the key, its logs) are in
# TMPDIR: an empty one of its own each time, which it must leave empty.
fresh_tmp() { rm -rf "$work/tmp" && mkdir "$work/tmp"; }
left_in_tmp() { [ -z "$(ls -A "$work/tmp")" ] || fail "$1 left in TMPDIR: $(cd "$work/tmp" && find . -mindepth 1 | head -5 | tr '\n' ' ')"; }
version=$(sed -n 's/^project(turbomode VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
thumbprint() { openssl x509 -noout -fingerprint -sha256 -in "$keys/$1.pem" | sed 's/.*=//; s/://g'; }

# What a user does with dist/, from docs/releasing.md: the code block after
# "<!-- NAME -->", as written but for the version (1.0.0 there), run by
# bash in a directory holding the downloaded files and what the publisher
# gave: release-key.asc, roots.pem and crls.pem.
docs_block() {
  awk -v name="<!-- $1 -->" '$0 == name { want = 1; next } want && /^```/ { if (inside) exit; inside = 1; next } inside' \
    "$source/docs/releasing.md" | sed "s/1\.0\.0/$version/g"
}
# user_checks DIST ROOTS CRLS [CHANGE]: the docs' checks, OpenPGP and
# Authenticode, of a copy of DIST (CHANGE, a command, run in it first),
# in $work/user; their output in $work/user.openpgp and $work/user.authenticode.
user_checks() {
  local status=0
  rm -rf "$work/user" && mkdir -p "$work/user/home" && chmod 700 "$work/user/home" && cp "$1"/* "$work/user/" &&
    cp "$2" "$work/user/roots.pem" && cp "$3" "$work/user/crls.pem" &&
    GNUPGHOME=$work/gnupg gpg --batch --armor --export "$gpg_fingerprint" >"$work/user/release-key.asc" || return 2
  [ -z "${4:-}" ] || (cd "$work/user" && eval "$4") || return 2
  (cd "$work/user" && HOME=$work/user/home GNUPGHOME=$work/user/home bash -e <(docs_block check-openpgp)) \
    >"$work/user.openpgp" 2>&1 || status=1
  (cd "$work/user" && HOME=$work/user/home bash -e <(docs_block check-authenticode)) >"$work/user.authenticode" 2>&1 || status=1
  return $status
}
# openpgp_good / authenticode_good: what the docs say to look for.
openpgp_good() { grep -q 'Good signature' "$work/user.openpgp" && grep -qF "$gpg_fingerprint" "$work/user.openpgp"; }
authenticode_good() {
  [ "$(grep -cx 'Signature verification: ok' "$work/user.authenticode")" -eq 4 ] &&
    [ "$(grep -cx 'Timestamp Server Signature verification: ok' "$work/user.authenticode")" -eq 4 ] &&
    ! grep -q 'verification: failed' "$work/user.authenticode"
}

# A signed release with the good certificate, traced, under allexport and
# a trace prefix that expands the secrets' variables (through BASH_ENV:
# bash as root takes no PS4 from the environment), and with variables
# named password and passphrase exported by the caller. The signed exes
# are in their ZIPs and MSIs, and every exe and MSI verifies against the
# roots alone, time-stamped; SHA256SUMS.asc is a good signature by the
# OpenPGP key, and no longer once SHA256SUMS is changed; the release names
# the certificate's thumbprint and the key's fingerprint; the .deb is the
# unsigned release's.
signed() {
  printf '%s\n' "PS4='+[\${password-}\${passphrase-}] '" >"$work/spy/bash_env"
  (cd "$a" && env PATH="$work/spy/bin:$PATH" SHELLOPTS=allexport BASH_ENV="$work/spy/bash_env" \
     PS4='+[${password-}${passphrase-}] ' password=the-callers-own passphrase=the-callers-own \
     TURBOMODE_SIGN_PKCS12="$keys/signer.p12" "${signing[@]}" TMPDIR="$work/tmp" \
     bash -x scripts/release 3< <(printf '%s\n' "$password") 4< <(printf '%s\n' "$passphrase") >"$work/signed.log" 2>&1) ||
    { fail "signed release: $(grep -v '^+' "$work/signed.log" | tail -5)"; return; }
  left_in_tmp "signed release"
  user_checks "$a/dist" "$keys/trusted.pem" "$keys/crls.pem" ||
    fail "signed release: the docs' checks failed: $(cat "$work/user.openpgp" "$work/user.authenticode" | tail -8)"
  openpgp_good || fail "signed release: the docs' OpenPGP check does not show a good signature by the key: $(cat "$work/user.openpgp")"
  authenticode_good || fail "signed release: the docs' Authenticode check does not show each file ok: $(cat "$work/user.authenticode")"
  local msi
  for msi in "$a"/dist/*.msi; do
    msiinfo streams "$msi" | grep -qx $'\005MsiDigitalSignatureEx' || fail "signed release: $(basename "$msi") has no MsiDigitalSignatureEx"
  done
  [ -s "$work/spy/cmake" ] && [ -s "$work/spy/osslsigncode" ] || fail "signed release: the spies did not run"
  [ ! -e "$work/spy/fds" ] || fail "signed release: a secret's descriptor reached a child: $(head -1 "$work/spy/fds")"
  [ "$(listing "$a" | wc -l)" -eq 10 ] && [ -f "$a/dist/SHA256SUMS.asc" ] ||
    fail "signed release: dist/ holds $(listing "$a" | tr '\n' ' '), expected the unsigned one's files and SHA256SUMS.asc"
  # The unsigned release's Windows files are named VERSION-unsigned, the
  # signed one's not; the .deb (not Authenticode-signed) keeps its name.
  [ "$(find "$work/unsigned" -maxdepth 1 -type f -name '*-unsigned-*' -printf '%f\n' | sed 's/-unsigned-/-/' | sort | tr '\n' ' ')" = \
    "$(listing "$a" | grep -E '\.(msi|zip)$' | sort | tr '\n' ' ')" ] && [ "$(listing "$a" | grep -c unsigned)" -eq 0 ] ||
    fail "signed release: its Windows files, $(listing "$a" | tr '\n' ' '), are not the unsigned ones', $(ls "$work/unsigned" | tr '\n' ' '), without -unsigned"
  gpgv --status-fd 1 --keyring "$keys/openpgp-public.gpg" "$a/dist/SHA256SUMS.asc" "$a/dist/SHA256SUMS" 2>/dev/null |
    grep -q "^\[GNUPG:\] VALIDSIG .* $gpg_fingerprint\$" || fail "signed release: SHA256SUMS.asc is no good signature by the key"
  { cat "$a/dist/SHA256SUMS"; echo "$(printf '0%.0s' {1..64})  turbomode-9.9.9-x64.msi"; } >"$work/SHA256SUMS.changed"
  gpgv --keyring "$keys/openpgp-public.gpg" "$a/dist/SHA256SUMS.asc" "$work/SHA256SUMS.changed" >/dev/null 2>&1 &&
    fail "signed release: SHA256SUMS.asc verifies a changed SHA256SUMS"
  local thumbprint
  thumbprint=$(thumbprint signer)
  # (What the release printed, its trace lines aside.)
  for printed in "$gpg_fingerprint" "$thumbprint"; do
    grep -v '^+' "$work/signed.log" | grep -qF "$printed" || fail "signed release: $printed not printed"
  done
  [ "$(grep -c '^args: sign ' "$work/spy/osslsigncode")" -eq 4 ] || fail "signed release: not four files signed"
  (cd "$a/dist" && sha256sum --quiet -c SHA256SUMS) || fail "signed release: SHA256SUMS does not match"
  cmp -s "$a"/dist/turbomode_*.deb "$work"/unsigned/turbomode_*.deb || fail "signed release: the .deb differs"
  local zip flavour unsigned_flavour arch
  for zip in "$a"/dist/*.zip; do
    flavour=$(basename "$zip" .zip)
    arch=x64 && [ "$flavour" = "${flavour%win64}" ] && arch=x86
    unsigned_flavour=${flavour/-win/-unsigned-win}
    rm -rf "$work/unzipped" "$work/unsigned/$unsigned_flavour" && mkdir -p "$work/unzipped/msi"
    (cd "$work/unzipped" && cmake -E tar xf "$zip" && cd "$work/unsigned" && cmake -E tar xf "$unsigned_flavour.zip")
    cmp -s "$work/unzipped/$flavour/turbomode.exe" "$work/unsigned/$unsigned_flavour/turbomode.exe" &&
      fail "signed release: $flavour holds the unsigned exe"
    # The MSI holds the signed exe.
    msiinfo extract "$a"/dist/turbomode-*-"$arch".msi turbomode.cab >"$work/unzipped/msi.cab" &&
      gcab -x -C "$work/unzipped/msi" "$work/unzipped/msi.cab" >/dev/null &&
      cmp -s "$work/unzipped/msi/turbomode.exe" "$work/unzipped/$flavour/turbomode.exe" ||
      fail "signed release: the $arch MSI does not hold $flavour's signed exe"
    local file
    for file in "$work/unzipped/$flavour/turbomode.exe" "$a"/dist/turbomode-*-"$arch".msi; do
      osslsigncode verify -CAfile "$keys/root.pem" -TSA-CAfile "$keys/tsa.pem" -in "$file" >"$work/verify" 2>&1 ||
        fail "signed release: $(basename "$file") ($arch) does not verify: $(tail -5 "$work/verify")"
      grep -qx "Timestamp Server Signature verification: ok" "$work/verify" ||
        fail "signed release: $(basename "$file") ($arch) has no time stamp"
    done
  done
  for secret in "$password" "$passphrase"; do
    grep -rqF "$secret" "$a/build-release" "$a/dist" "$work/signed.log" "$work/spy" && fail "signed release: a secret was left behind"
  done
  (cd "$a" && bash scripts/release --unsigned >"$work/again.log" 2>&1) || fail "unsigned again: $(tail -5 "$work/again.log")"
  for artefact in $(listing "$b"); do
    cmp -s "$a/dist/$artefact" "$b/dist/$artefact" || fail "unsigned again after signing: $artefact differs"
  done
}
progress "a release signed with a good certificate"
fresh_tmp
signed

# The docs' checks refuse what they must: a changed SHA256SUMS, a
# signature by another key, a file changed, a certificate from a root the
# user does not trust, and roots without the time-stamping authority's.
user_refusals=(  # what|roots|change made first|the check that must fail
  "a changed SHA256SUMS|trusted|echo \"\$(printf '0%.0s' {1..64})  turbomode-9.9.9-x64.msi\" >>SHA256SUMS|openpgp"
  "a signature by another key|trusted|GNUPGHOME=$work/other-gnupg gpg --batch --yes --armor --detach-sign --output SHA256SUMS.asc SHA256SUMS|openpgp"
  "a changed .deb|trusted|echo changed >>turbomode_*.deb|openpgp"
  "a root the user does not trust|strangers||authenticode"
  "roots without the time-stamping authority's|root||authenticode"
)
for row in "${user_refusals[@]}"; do
  IFS='|' read -r what roots change check <<<"$row"
  progress "the docs' checks of a release with $what, to fail"
  user_checks "$a/dist" "$keys/$roots.pem" "$keys/crls.pem" "$change"
  status=$?
  [ "$status" -ne 2 ] || { fail "the docs' checks with $what: could not be set up"; continue; }
  if [ "$check" = openpgp ]; then
    [ "$status" -ne 0 ] || fail "the docs' checks with $what: status 0"
    ! openpgp_good || fail "the docs' OpenPGP check with $what shows a good signature: $(cat "$work/user.openpgp")"
  else
    ! authenticode_good || fail "the docs' Authenticode check with $what shows each file ok: $(cat "$work/user.authenticode")"
  fi
done

# Told in so many words not to check revocation, a release ships even a
# revoked certificate's signatures, and says beside its thumbprint that
# revocation was not checked; the docs' check, with the CRLs, refuses them.
progress "a release told not to check revocation, with a revoked certificate"
fresh_tmp
(cd "$a" && env TURBOMODE_SIGN_PKCS12="$keys/revoked.p12" \
   "${signing[@]/TURBOMODE_SIGN_CRL=*/TURBOMODE_SIGN_NO_REVOCATION_CHECK=yes-i-know}" TMPDIR="$work/tmp" \
   bash scripts/release 3< <(printf '%s\n' "$password") 4< <(printf '%s\n' "$passphrase") >"$work/unchecked.log" 2>&1)
status=$?
if [ "$status" -ne 0 ] || [ ! -d "$a/dist" ]; then
  fail "release told not to check revocation: status $status, $(tail -5 "$work/unchecked.log")"
else
  grep -A1 -F "$(thumbprint revoked)" "$work/unchecked.log" | grep -qi 'revocation.*not checked' ||
    fail "release told not to check revocation does not say so beside the thumbprint: $(tail -4 "$work/unchecked.log")"
  left_in_tmp "release told not to check revocation"
  user_checks "$a/dist" "$keys/trusted.pem" "$keys/crls.pem"
  ! authenticode_good || fail "the docs' Authenticode check passes a revoked certificate: $(cat "$work/user.authenticode")"
fi

# Signatures that must stop the release, each with its fault: an expired
# certificate, a serverAuth-only one (no code signing), a revoked one (its
# issuer's CRL says so), a PKCS#12 file without the intermediate (a PC that
# trusts the root alone could not build the chain), an exe signed already
# when the release comes to sign it (a build that signs), a signature
# without its time stamp (an osslsigncode that drops -ts), and a wrong
# OpenPGP passphrase. Each stops the release (status 1, saying why) and
# leaves no dist/, not even the one an earlier release left.
mkdir -p "$work/signs/bin" "$work/drops/bin"
printf '#!/bin/sh\n%s "$@" || exit\nfor exe in build-release/windows/turbomode.exe; do\n  [ ! -f "$exe" ] || [ -f "$exe.pre-signed" ] || { %s sign -pkcs12 %s -pass %s -in "$exe" -out "$exe.pre-signed" >/dev/null && cp "$exe.pre-signed" "$exe"; }\ndone\n' \
  "$(command -v cmake)" "$(command -v osslsigncode)" "$keys/signer.p12" "$password" >"$work/signs/bin/cmake"
printf '#!/bin/bash\nargs=()\nwhile [ $# -gt 0 ]; do [ "$1" = -ts ] && { shift 2; continue; }; args+=("$1"); shift; done\nexec %s "${args[@]}"\n' \
  "$(command -v osslsigncode)" >"$work/drops/bin/osslsigncode"
chmod +x "$work"/signs/bin/* "$work"/drops/bin/*
printf 'not-the-passphrase\n' >"$work/wrong-passphrase"
# A bad exe signature is caught when it is made (sign-windows' check after
# signing), before any MSI is: the column "exe".
bad_signatures=(  # what|PKCS#12 file|spies first in PATH|what the release must say|caught at|more settings
  "an expired certificate|expired||does not verify against|exe|"
  "a serverAuth-only certificate|server||does not verify against|exe|"
  "a revoked certificate|revoked||does not verify against $keys/trusted.pem and $keys/crls.pem|exe|"
  "a PKCS#12 file without the intermediate|alone||the PKCS#12 file must hold the intermediates|exe|"
  "a certificate from a root not among the roots|foreign||does not verify against|exe|"
  "a signature that does not match the exe|signer|$work/corrupts/bin:|does not verify against|exe|"
  "an exe signed already|signer|$work/signs/bin:|is signed already|exe|"
  "no time stamp|signer|$work/drops/bin:|has no time stamp|exe|"
  "a wrong OpenPGP passphrase|signer||could not sign SHA256SUMS|SHA256SUMS|TURBOMODE_SIGN_GPG_PASSPHRASE_FILE=$work/wrong-passphrase"
  "an OpenPGP signature by another key|signer|$work/gpg-other/bin:|is no good signature|SHA256SUMS|"
  "an OpenPGP signature that does not match SHA256SUMS|signer|$work/gpg-bad/bin:|is no good signature|SHA256SUMS|"
)
for row in "${bad_signatures[@]}"; do
  IFS='|' read -r what certificate spies message caught settings <<<"$row"
  progress "a release with $what, to be stopped"
  what="release with $what"
  mkdir -p "$a/dist" && touch "$a/dist/from-an-earlier-release"
  fresh_tmp
  # shellcheck disable=SC2086 # the row's settings, one word each
  (cd "$a" && env PATH="$spies$PATH" TURBOMODE_SIGN_PKCS12="$keys/$certificate.p12" "${signing[@]}" $settings TMPDIR="$work/tmp" \
     bash scripts/release 3< <(printf '%s\n' "$password") 4< <(printf '%s\n' "$passphrase") >"$work/bad" 2>&1)
  status=$?
  [ "$status" -eq 1 ] || fail "$what: status $status, expected 1"
  grep -qF "$message" "$work/bad" || fail "$what: does not say '$message': $(tail -5 "$work/bad")"
  [ ! -e "$a/dist" ] || fail "$what left dist/"
  [ "$caught" != exe ] || ! compgen -G "$a/build-release/*.msi" >/dev/null || fail "$what: caught only after the MSIs were made"
  left_in_tmp "$what"
done

# scripts/sign-windows on its own, on copies of an unsigned exe and MSI
# (the second builder's): a good certificate signs, and the result
# verifies; a wrong signer or a signature that does not match the file is
# refused after signing (status 1), the file left as it was; without the
# CRLs it refuses (status 2) unless told in words not to check revocation,
# and then signs even with a revoked certificate, saying so. --verify then
# refuses a stranger's roots, a changed exe, and the revoked certificate's
# signature against the CRLs. None leaves anything in TMPDIR.
direct=$work/direct
mkdir -p "$direct" && cp "$b/build-release/windows/turbomode.exe" "$direct/unsigned.exe" &&
  cp "$b"/dist/turbomode-*-x64.msi "$direct/unsigned.msi" || fail "no unsigned exe and MSI for sign-windows"
direct_signing=(  # name|PKCS#12 file|spies first in PATH|more settings|status
  "good.exe|signer|||0"
  "good.msi|signer|||0"
  "foreign.exe|foreign|||1"
  "foreign.msi|foreign|||1"
  "corrupt.exe|signer|$work/corrupts/bin:||1"
  "nocrl.exe|signer||TURBOMODE_SIGN_CRL=|2"
  "revoked.exe|revoked||TURBOMODE_SIGN_CRL= TURBOMODE_SIGN_NO_REVOCATION_CHECK=yes-i-know|0"
)
for row in "${direct_signing[@]}"; do
  IFS='|' read -r name certificate spies settings want <<<"$row"
  progress "sign-windows: $name"
  cp "$direct/unsigned.${name##*.}" "$direct/$name" && fresh_tmp
  # shellcheck disable=SC2086 # the row's settings, one word each
  env PATH="$spies$PATH" TURBOMODE_SIGN_PKCS12="$keys/$certificate.p12" "${signing[@]}" $settings TMPDIR="$work/tmp" \
    bash "$source/scripts/sign-windows" "$direct/$name" 3< <(printf '%s\n' "$password") >"$work/direct.log" 2>&1
  status=$?
  [ "$status" -eq "$want" ] || fail "sign-windows $name: status $status, expected $want: $(tail -3 "$work/direct.log")"
  if [ "$want" -eq 0 ]; then
    cmp -s "$direct/$name" "$direct/unsigned.${name##*.}" && fail "sign-windows $name: not signed"
  else
    cmp -s "$direct/$name" "$direct/unsigned.${name##*.}" || fail "sign-windows $name: refused, yet the file was changed"
  fi
  [ ! -e "$direct/$name.signed" ] || fail "sign-windows $name: left $name.signed"
  [[ $settings != *NO_REVOCATION_CHECK* ]] || grep -qi 'revocation not checked' "$work/direct.log" ||
    fail "sign-windows $name: does not say that revocation was not checked: $(cat "$work/direct.log")"
  left_in_tmp "sign-windows $name"
done
msiinfo streams "$direct/good.msi" | grep -qx $'\005MsiDigitalSignatureEx' || fail "sign-windows: the MSI has no MsiDigitalSignatureEx"
cp "$direct/good.exe" "$direct/changed.exe" && printf 'BAD!' | dd of="$direct/changed.exe" bs=1 seek=1024 conv=notrunc status=none
direct_verifying=(  # file|more settings|status
  "good.exe||0"
  "good.msi||0"
  "good.exe|TURBOMODE_SIGN_CA=$keys/strangers.pem|1"
  "changed.exe||1"
  "revoked.exe||1"
  "revoked.exe|TURBOMODE_SIGN_CRL= TURBOMODE_SIGN_NO_REVOCATION_CHECK=yes-i-know|0"
  "good.exe|TURBOMODE_SIGN_CRL=|2"
)
for row in "${direct_verifying[@]}"; do
  IFS='|' read -r name settings want <<<"$row"
  fresh_tmp
  # shellcheck disable=SC2086 # the row's settings, one word each
  env "${signing[@]}" $settings TMPDIR="$work/tmp" bash "$source/scripts/sign-windows" --verify "$direct/$name" >"$work/direct.log" 2>&1
  status=$?
  [ "$status" -eq "$want" ] || fail "sign-windows --verify $name${settings:+ with $settings}: status $status, expected $want: $(tail -3 "$work/direct.log")"
  left_in_tmp "sign-windows --verify $name"
done
kill "$tsa" && wait "$tsa" 2>/dev/null
tsa=

# Without credentials and without --unsigned, signed without a time stamp
# or CA, with the password in a variable, or with credentials that cannot
# be read; and a SOURCE_DATE_EPOCH that is not the commit's: refused,
# before anything is built.
rm -rf "$a/dist" "$a/build-release"
printf 'x\n' >"$work/password"
sign="TURBOMODE_SIGN_TIMESTAMP=http://127.0.0.1:9/ TURBOMODE_SIGN_CA=$keys/trusted.pem TURBOMODE_SIGN_CRL=$keys/crls.pem
  TURBOMODE_SIGN_GPG_KEY=$keys/openpgp-secret.asc TURBOMODE_SIGN_GPG_PASSPHRASE_FILE=$work/password"
gpg_settings="TURBOMODE_SIGN_GPG_KEY=$keys/openpgp-secret.asc TURBOMODE_SIGN_GPG_PASSPHRASE_FILE=/dev/null"
refusals=(
  "|not set: TURBOMODE_SIGN_PKCS12 TURBOMODE_SIGN_PASSWORD_FILE TURBOMODE_SIGN_TIMESTAMP TURBOMODE_SIGN_CA TURBOMODE_SIGN_GPG_KEY TURBOMODE_SIGN_GPG_PASSPHRASE_FILE"
  "$gpg_settings TURBOMODE_SIGN_PKCS12=signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=/dev/null TURBOMODE_SIGN_CA=ca.pem|not set: TURBOMODE_SIGN_TIMESTAMP"
  "$gpg_settings TURBOMODE_SIGN_PKCS12=signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=/dev/null TURBOMODE_SIGN_TIMESTAMP=x|not set: TURBOMODE_SIGN_CA"
  "TURBOMODE_SIGN_PKCS12=signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=/dev/null TURBOMODE_SIGN_TIMESTAMP=x TURBOMODE_SIGN_CA=ca.pem|not set: TURBOMODE_SIGN_GPG_KEY TURBOMODE_SIGN_GPG_PASSPHRASE_FILE"
  "$sign TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password TURBOMODE_SIGN_PASSWORD=x|TURBOMODE_SIGN_PASSWORD is not read"
  "$sign TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password TURBOMODE_SIGN_GPG_PASSPHRASE=x|TURBOMODE_SIGN_GPG_PASSPHRASE is not read"
  "${sign/openpgp-secret.asc/none.asc} TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|cannot read the OpenPGP key file"
  "${sign/trusted.pem/with-intermediate.pem} TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|is not a self-signed root"
  "$sign TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|the password does not open"
  "$sign TURBOMODE_SIGN_PKCS12=$work/none.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|cannot read the PKCS#12 file"
  "$sign TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/none|cannot read a password from"
  "${sign/trusted.pem/none.pem} TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|cannot read the CA file"
  "$sign TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password SOURCE_DATE_EPOCH=$((commit_time - 1))|is not the commit's time"
  "${sign/TURBOMODE_SIGN_CRL=$keys\/crls.pem/} TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|TURBOMODE_SIGN_CRL is not set"
  "$sign TURBOMODE_SIGN_NO_REVOCATION_CHECK=yes-i-know TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|choose one"
  "${sign/TURBOMODE_SIGN_CRL=$keys\/crls.pem/} TURBOMODE_SIGN_NO_REVOCATION_CHECK=yes TURBOMODE_SIGN_PKCS12=$keys/signer.p12 TURBOMODE_SIGN_PASSWORD_FILE=$work/password|only yes-i-know"
)
progress "releases to be refused before anything is built"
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
# it (here a commit that links it so).
progress "a release of an exe without ASLR, to be stopped"
sed -i 's/-Wl,--tsaware)/-Wl,--tsaware -Wl,--disable-dynamicbase)/' "$a/src/console/CMakeLists.txt" &&
  git -C "$a" -c user.name=test -c user.email=test@example.org commit -qam "no ASLR" ||
  fail "could not commit a tree without ASLR"
(cd "$a" && bash scripts/release --unsigned >"$work/unfit" 2>&1)
status=$?
[ "$status" -eq 1 ] && grep -q "the header lacks DYNAMIC_BASE" "$work/unfit" ||
  fail "release of an exe without ASLR: status $status, $(tail -3 "$work/unfit")"
[ ! -e "$a/dist" ] || fail "release of an exe without ASLR wrote dist/"

echo "reproducible: $compared identical"
finish "reproducible"
