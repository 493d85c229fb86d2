# shellcheck shell=bash
# The facts about the product that the tests rely on, stated once. Shell
# harnesses source this file; tests/data/facts_h.sh writes it out as facts.h
# for the C and C++ tests (tests/CMakeLists.txt makes it in the build tree).
# shellcheck disable=SC2034  # every name here is for the files that source it

# The driver's key and the value turbomode sets in it.
DRIVER_KEY='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\KELMORAX'
MODE_VALUE=QuendalTurboMode
# The key's path below its hive, as the program opens it.
DRIVER_KEY_PATH=${DRIVER_KEY#HKEY_LOCAL_MACHINE\\}
# Where they are in the stand-in's registry tree (docs/registry.md): the key a
# directory under the root, the value a file named @ and the value's name.
TREE_KEY_PATH=${DRIVER_KEY//\\//}
TREE_VALUE_FILE=@$MODE_VALUE

# The REG_DWORD data of each mode, and the stand-in's value file holding it,
# in hex as `od -An -tx1` shows it without blanks: magic REGV, type 4
# (REG_DWORD), length 4, the data, all little-endian.
DWORD_FAST=0
DWORD_TURBO=1
VALUE_FILE_FAST=52454756040000000400000000000000
VALUE_FILE_TURBO=52454756040000000400000001000000

# What turbomode writes, to the byte, each line end a "\n" (CR LF on Windows,
# in text mode): the question, the prompt that stands while it waits, and
# the two line ends after the answer; then, after them, the message of the
# step that failed, by the exit status that names it.
QUESTION=$'\n\n       Will the controller be in TURBO or FAST mode\n'
PROMPT='        (T/F)? (default=T) '
AFTER_ANSWER=$'\n\n'
DIALOGUE=$QUESTION$PROMPT$AFTER_ANSWER
OPEN_KEY_FAILED=$' open key failed!!\n'      # status 1
SET_VALUE_FAILED=$'>> setValue failed\n'     # status 2
FLUSH_KEY_FAILED=$'>> FlushKey  failed\n'    # status 4
CLOSE_KEY_FAILED=$'>> close key  failed\n'   # status 5
# The exit statuses that name a failed step, each with its message's name;
# 0 is success, with no message, and no other status is used.
FAILED_STEPS=([1]=OPEN_KEY_FAILED [2]=SET_VALUE_FAILED [4]=FLUSH_KEY_FAILED [5]=CLOSE_KEY_FAILED)

# The role's messages (deploy/ansible_collections/turbomode/fleet), as a
# play reports them. A failed run: "ROLE_FAILED_N[: REASON][ROLE_AFTER_N]ROLE_SAIDLINE",
# REASON where one is known, LINE turbomode's last line, stripped; a failure foreseen in check
# mode: "ROLE_WOULD_FAIL_N: REASON". %s and %d as printf fills them.
ROLE_FAILED_1="turbomode: opening the driver's key failed (exit status 1)"
ROLE_FAILED_2="turbomode: setting the value failed (exit status 2)"
ROLE_AFTER_2="; the old value is still there"
ROLE_SAID="; it said: "
ROLE_WOULD_FAIL_1="turbomode would fail: opening the driver's key (exit status 1)"
ROLE_WOULD_FAIL_2="turbomode would fail: setting the value (exit status 2)"
ROLE_KEY_MISSING="the key is missing"
# Status 1's reason on Windows, where turbomode's status is all there is.
ROLE_OPEN_CAUSE="the key is missing or the rights are lacking"
ROLE_NOT_FOUND="turbomode not found at %s"
ROLE_NOT_EXECUTABLE="turbomode not executable at %s"
ROLE_TIMED_OUT="turbomode: timed out after %d seconds and was stopped (turbomode_timeout)"
ROLE_NOT_HELD="turbomode: it exited 0 but the value holds %s: %s"
ROLE_TREE_FAILED="reading the registry tree failed (%s): %s"  # the step, the error
# role_said TEXT: how a failed run's message quotes turbomode's TEXT:
# ROLE_SAID, then TEXT's last line without the blanks around it.
role_said() {
  local line
  line=$(printf '%s' "$1" | sed '/^[[:space:]]*$/d' | tail -n 1 | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
  printf '%s%s' "$ROLE_SAID" "$line"
}

# Answers and the mode each chooses: INPUT=MODE, INPUT a printf format (no
# %; \xHH takes at most two digits). Only the first character counts, and
# only F or f chooses FAST.
ANSWERS=(
  'f\n=FAST' 'F\n=FAST' 'fast\n=FAST' 'Fast\n=FAST' 'FAST\n=FAST' 'f=FAST'
  '\n=TURBO' 't\n=TURBO' 'T\n=TURBO' 'turbo\n=TURBO' 'x\n=TURBO' '0\n=TURBO' '1\n=TURBO'
  ' f\n=TURBO' '\tF\n=TURBO' '\r\n=TURBO' '\0f=TURBO' '\xfff=TURBO'
  # The end of input at once.
  '=TURBO'
  # A UTF-8 byte order mark first, as a pipe from PowerShell may begin.
  '\xef\xbb\xbff\n=TURBO'
)

# value_file MODE: writes the stand-in's value file of MODE (FAST or TURBO).
value_file() {
  local hex=VALUE_FILE_$1
  # shellcheck disable=SC2059  # the format is made of \xHH escapes alone
  printf "$(sed 's/../\\x&/g' <<<"${!hex}")"
}

# value_hex FILE: FILE's bytes in hex, as VALUE_FILE_FAST and VALUE_FILE_TURBO
# spell them; nothing, and od's failure, where FILE cannot be read.
value_hex() { od -An -tx1 "$1" | tr -d ' \n'; }
