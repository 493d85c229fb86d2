# What both platforms share, stated once: the module's options, the driver's key and value, the value's bytes
# of each mode, the answers turbomode takes, and the role's messages. The Linux module and the action read them.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import struct

HIVE = b"HKEY_LOCAL_MACHINE"  # spelled exactly: never matched in another case
KEY_NAMES = [b"System", b"CurrentControlSet", b"Services", b"KELMORAX"]
VALUE_ENTRY = b"@QuendalTurboMode"
# The value file: magic REGV, REG_DWORD (4), the data's length (4), the mode; little-endian.
VALUE_BYTES = {"fast": b"REGV" + struct.pack("<III", 4, 4, 0), "turbo": b"REGV" + struct.pack("<III", 4, 4, 1)}
ANSWERS = {"fast": b"f\n", "turbo": b"t\n"}

# The module's options (its DOCUMENTATION describes them), checked by the action before anything runs on the
# host, on both platforms, and by the module again. env is no_log: an operator's token may be in it.
ARGUMENT_SPEC = dict(
    mode=dict(type="str", required=True, choices=["turbo", "fast"]),
    program=dict(type="str"),
    env=dict(type="dict", default={}, no_log=True),
    force=dict(type="bool", default=False),
    timeout=dict(type="int", default=60),
)
# The longest wait either platform takes: Python's poll() and .NET's WaitForExit() both count milliseconds in
# a 32-bit int.
MAX_TIMEOUT = (2 ** 31 - 1) // 1000


def timeout_refused(seconds, name="timeout"):
    """Why a time limit is refused, or None: 0 is no limit, a negative or longer one is none of either's. A
    boolean is no number of seconds, though Python and ansible-core's int check take True for 1."""
    if isinstance(seconds, bool):
        return "%s must be a number of seconds, 0 for no limit, not %s" % (name, seconds)
    if 0 <= seconds <= MAX_TIMEOUT:
        return None
    return "%s must be 0 (no limit) or from 1 to %d seconds, not %d" % (name, MAX_TIMEOUT, seconds)


# The messages: each exit status's step, with its cause where nothing better is known and what it leaves
# behind.
TEXTS = {
    "not_found": "turbomode not found at %s",
    "not_executable": "turbomode not executable at %s",
    "timed_out": "turbomode: timed out after %d seconds and was stopped (turbomode_timeout)",
    "not_held": "turbomode: it exited 0 but the value holds %s: %s",
    "tree_failed": "reading the registry tree failed (%s): %s",
    "key_missing": "the key is missing",
    "python_floor": "turbomode_set needs Python %d.%d or later on the host under ansible-core %s; %s is Python %s",
    "steps": {
        "1": {"step": "opening the driver's key", "cause": "the key is missing or the rights are lacking"},
        "2": {"step": "setting the value", "after": "the old value is still there"},
        "4": {"step": "flushing the key to permanent storage"},
        "5": {"step": "closing the key"},
    },
}


def failure(status, reason, said=None):
    """The message of a failed step: a prediction (said is None) or turbomode's exit, with its own last line."""
    step = TEXTS["steps"].get(str(status))
    if step is None:
        return "turbomode: it ended with exit status %d; it said: %s" % (status, said)
    if said is None:
        return "turbomode would fail: %s (exit status %d): %s" % (step["step"], status, reason)
    cause = reason or step.get("cause")
    return "turbomode: %s failed (exit status %d)%s%s; it said: %s" % (
        step["step"], status, ": " + cause if cause else "", "; " + step["after"] if step.get("after") else "", said)
