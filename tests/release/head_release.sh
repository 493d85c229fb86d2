#!/usr/bin/env bash
# Makes the release of the committed HEAD once, with scripts/release
# --unsigned in a new clone, for the stages that read it: the MSIs under
# Wine, the SBOM, the rebuild, the SSH fleet, and the reproducibility test,
# which compares its own releases with this one.
#
#   head_release.sh DIR [SOURCE]   DIR: made anew (the release is DIR/dist);
#                                  SOURCE: a git checkout, . by default
set -uo pipefail
first=$(realpath -m "${1:?usage: head_release.sh DIR [SOURCE]}")
source=$(realpath "${2:-.}")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/harness.sh
. "$here/../lib/harness.sh"
# shellcheck source=tests/release/clone_release.sh
. "$here/clone_release.sh"
unset SOURCE_DATE_EPOCH TURBOMODE_SIGN_PKCS12 TURBOMODE_SIGN_PASSWORD_FILE TURBOMODE_SIGN_TIMESTAMP TURBOMODE_SIGN_CA \
  TURBOMODE_SIGN_CRL TURBOMODE_SIGN_GPG_KEY TURBOMODE_SIGN_GPG_PASSPHRASE_FILE
# Read by release(); this builder is none of the others.
# shellcheck disable=SC2034
work=$(dirname "$first") as_other=() flags=() commit_time=

[ ! -e "$first" ] || { echo "FAIL: $first exists: the release is made in a new clone"; exit 1; }
mkdir -p "$work" || exit 1
release "$first" "${head_release[@]}" || { echo "FAIL: the release of HEAD"; exit 1; }
echo "PASS: the release of HEAD, in $first"
