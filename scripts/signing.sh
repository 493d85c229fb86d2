# shellcheck shell=bash
# Sourced first by scripts/release and scripts/sign-windows, which read a
# signing password: the shell settings under which they do, whatever the
# caller's: no variable exported by itself (allexport), a trace prefix that
# expands nothing, and no inherited variable named password (one exported by
# the caller would keep its export attribute when assigned, and take the
# password to every child).
set +a
PS4='+ '
unset -v password

# No trace while the password is in a command's words; restored after.
quiet() { case $- in *x*) trace=1 ;; *) trace= ;; esac; { set +x; } 2>/dev/null; }
loud() { [ -z "$trace" ] || set -x; }

# refuse_password_variable PREFIX: a password in a variable reaches every
# later process; refused, with status 2.
refuse_password_variable() {
  [ -z "${TURBOMODE_SIGN_PASSWORD+set}" ] && return 0
  echo "${1}TURBOMODE_SIGN_PASSWORD is not read: a variable reaches every later process;" \
    "unset it and give TURBOMODE_SIGN_PASSWORD_FILE" >&2
  exit 2
}
