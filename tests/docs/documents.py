"""What the documents' checks share: the tree's tracked documents, each with
its format, read as they stand; and the checks' verdict."""
import os
import re
import subprocess
import sys


def tracked(source):
    """The names of the files git tracks in source."""
    return subprocess.run(["git", "-c", "safe.directory=*", "-C", source, "ls-files", "-z"], check=True,
                          capture_output=True).stdout.decode().split("\0")[:-1]


def formats(names):
    """(name, format) of each document among names: "markdown" (*.md), "plain" (*.txt, not CMakeLists.txt)
    or "manual" (*.1 to *.9, and their *.in templates)."""
    for name in names:
        if name.endswith(".md"):
            yield name, "markdown"
        elif name.endswith(".txt") and os.path.basename(name) != "CMakeLists.txt":
            yield name, "plain"
        elif re.search(r"\.[1-9](\.in)?$", name):
            yield name, "manual"


def read(source, name):
    """A document's text, its CR LF line ends (a clone with core.autocrlf) as LF."""
    with open(os.path.join(source, name), encoding="utf-8", newline="") as f:
        return f.read().replace("\r\n", "\n")


def verdict(failures, failed, passed):
    """Prints each failure, then failed (and ends with status 1) if there were any, passed otherwise."""
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        print(failed)
        sys.exit(1)
    print(passed)
