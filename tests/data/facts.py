"""The tests' facts (tests/data/facts.sh) for the Python tests, read by bash
itself, so that each is stated once."""
import os
import subprocess

FACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "facts.sh")


def read(*names):
    """The values of the facts named, as strings, in that order."""
    script = '. "$1"; shift; for name; do printf "%s\\0" "${!name}"; done'
    out = subprocess.run(["bash", "-c", script, "facts", FACTS, *names], check=True, capture_output=True).stdout
    return out.decode().split("\0")[:-1]


def role_said(text):
    """How the role's message quotes turbomode's output text: ROLE_SAID and its last line, stripped."""
    (said,) = read("ROLE_SAID")
    return said + (text.strip().splitlines() or [""])[-1].strip()
