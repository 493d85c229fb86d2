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
# Where they are in the stand-in's store (docs/registry.md): the key a
# directory under the root, the value a file named @ and the value's name.
STORE_KEY_PATH=${DRIVER_KEY//\\//}
STORE_VALUE_FILE=@$MODE_VALUE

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
