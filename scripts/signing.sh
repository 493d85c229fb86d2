# shellcheck shell=bash
# Sourced first by scripts/release and scripts/sign-windows, which read a
# signing password (and the release an OpenPGP passphrase): the shell
# settings under which they do, whatever the caller's: no variable exported
# by itself (allexport), a trace prefix that expands nothing, and no
# inherited variable named password or passphrase (one exported by the
# caller would keep its export attribute when assigned, and take the secret
# to every child).
set +a
PS4='+ '
unset -v password passphrase

# No trace while the password is in a command's words; restored after.
quiet() { case $- in *x*) trace=1 ;; *) trace= ;; esac; { set +x; } 2>/dev/null; }
loud() { [ -z "$trace" ] || set -x; }

# read_secret NAME FILE: the first line of FILE (a file, or a descriptor
# such as /dev/fd/3) into the variable NAME, with no trace meanwhile; then
# the descriptor that held it (standard input, or one above 2) is closed,
# so that no later process inherits it. Status 1 if FILE holds no line.
read_secret() {
  quiet
  if ! { IFS= read -r "$1" <"$2" || [ -n "${!1}" ]; } 2>/dev/null; then
    loud
    return 1
  fi
  loud
  local fd
  case $2 in
    /dev/stdin | /dev/fd/0 | /proc/self/fd/0) exec </dev/null ;;
    /dev/fd/[0-9]* | /proc/self/fd/[0-9]*)
      fd=${2##*/}
      if [[ $fd =~ ^[0-9]+$ ]] && [ "$fd" -gt 2 ]; then exec {fd}<&-; fi
      ;;
  esac
}

# refuse_password_variable PREFIX: a password or passphrase in a variable
# reaches every later process; refused, with status 2.
refuse_password_variable() {
  local variable
  for variable in TURBOMODE_SIGN_PASSWORD TURBOMODE_SIGN_GPG_PASSPHRASE; do
    [ -z "${!variable+set}" ] && continue
    echo "${1}$variable is not read: a variable reaches every later process;" \
      "unset it and give ${variable}_FILE" >&2
    exit 2
  done
}
