"""The commands CONTRIBUTING.md gives, run as written where that is cheap.

  contributing_test.py [SOURCE_DIR]

A command is a line of a code block (less its # comment), or a code span of
the prose of two words or more whose first is a program on PATH; && parts
are checked one by one. A command in a table cell is a failure: pasted
from the file, its \\| stays a backslash and a bar. Each ctest command is run
from SOURCE_DIR with --show-only=json-v1 and must select a test, and,
unless it only lists (-N, --show-only, --print-labels), run with every test
excluded (-E .) it must fail. Of the other commands: a preset they name is
one of CMakePresets.json's, a repository path they name exists (a word with
a / whose first component is a tracked top-level entry, $PWD/ before it
allowed), and each --option after a script is in that script's text.
ctest commands need their preset's build tree configured and built (the
docs stage of scripts/test runs after the builds); where one is missing
the command is skipped, saying so, and under CI=true that fails.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = "CONTRIBUTING.md"
tracked = subprocess.run(["git", "-c", "safe.directory=*", "-C", SOURCE, "ls-files", "-z"], check=True,
                         capture_output=True).stdout.decode().split("\0")[:-1]
top = {name.split("/", 1)[0] for name in tracked}
with open(os.path.join(SOURCE, "CMakePresets.json"), encoding="utf-8") as f:
    presets = json.load(f)
configure = {p["name"]: p for p in presets.get("configurePresets", [])}


def binary_dir(name):
    """Where a configure preset builds, following what it inherits."""
    preset = configure[name]
    while "binaryDir" not in preset:
        parents = preset.get("inherits", [])
        preset = configure[parents if isinstance(parents, str) else parents[0]]
    return preset["binaryDir"].replace("${sourceDir}", SOURCE)


kinds = {"configure": set(configure), "build": {p["name"] for p in presets.get("buildPresets", [])},
         "test": {p["name"]: p["configurePreset"] for p in presets.get("testPresets", [])}}
failures, skipped, checked = [], [], 0


def fail(number, what):
    failures.append(f"{DOC}:{number}: {what}")


def uncommented(line):
    """line less its comment: from a # outside quotes that begins a word, as the shell reads it."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i]
    return line


def commands():
    """(line, command text) for each command of the file; table cells' commands failed."""
    with open(os.path.join(SOURCE, DOC), encoding="utf-8", newline="") as f:
        lines = f.read().replace("\r\n", "\n").split("\n")
    fence, prose = None, []
    for number, line in enumerate(lines, 1):
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
                continue
            for part in uncommented(line).split("&&"):
                if part.strip():
                    yield number, part.strip()
            continue
        match = re.match(r"(`{3,}|~{3,})", stripped)
        if match:
            fence = match.group(1)
            continue
        in_table = stripped.startswith("|")
        for span in re.findall(r"(?<!`)`([^`]+)`(?!`)", line):
            words = span.split()
            if len(words) >= 2 and shutil.which(words[0]):
                if in_table:
                    fail(number, f"a command in a table cell, which is not pasted as written: {span}")
                else:
                    prose.append((number, span))
    for number, span in prose:
        for part in span.split("&&"):
            yield number, part.strip()


def run(command):
    return subprocess.run(["bash", "-c", command], cwd=SOURCE, capture_output=True, text=True)


def check_ctest(number, command, words):
    global checked
    preset = words[words.index("--preset") + 1] if "--preset" in words else None
    if preset not in kinds["test"]:
        fail(number, f"{command}: no test preset {preset!r} in CMakePresets.json")
        return
    tree = binary_dir(kinds["test"][preset])
    if not os.path.exists(os.path.join(tree, "CTestTestfile.cmake")):
        skipped.append(f"{DOC}:{number}: {command}: {os.path.relpath(tree, SOURCE)} is not configured")
        return
    checked += 1
    if "--print-labels" in words:
        out = run(command)
        if out.returncode != 0 or "Test project" not in out.stdout:
            fail(number, f"{command}: status {out.returncode}: {out.stdout}{out.stderr}")
        return
    out = run(command + " --show-only=json-v1")
    try:
        tests = json.loads(out.stdout)["tests"]
    except (ValueError, KeyError):
        fail(number, f"{command} --show-only=json-v1: status {out.returncode}: {out.stdout[-500:]}{out.stderr}")
        return
    if not tests:
        fail(number, f"{command}: selects no test")
    if {"-N", "--show-only"} & set(words) or any(w.startswith("--show-only") for w in words):
        return
    out = run(command + " -E .")
    if out.returncode == 0:
        fail(number, f"{command} -E .: selects no test and exits 0, as if tests had passed")


def check_other(number, command, words):
    global checked
    checked += 1
    if words[:2] == ["cmake", "--preset"] and words[2] not in kinds["configure"]:
        fail(number, f"{command}: no configure preset {words[2]!r}")
    if words[:3] == ["cmake", "--build", "--preset"] and words[3] not in kinds["build"]:
        fail(number, f"{command}: no build preset {words[3]!r}")
    script = None
    for word in words[1:]:
        path = word[len("$PWD/"):] if word.startswith("$PWD/") else word
        if "/" in path and path.split("/", 1)[0] in top:
            if not os.path.exists(os.path.join(SOURCE, path)):
                fail(number, f"{command}: {path} does not exist")
            elif script is None and os.path.isfile(os.path.join(SOURCE, path)):
                script = path
        elif word.startswith("--") and script:
            with open(os.path.join(SOURCE, script), encoding="utf-8") as f:
                if word.split("=", 1)[0] not in f.read():
                    fail(number, f"{command}: {script} takes no {word}")


for number, command in commands():
    words = shlex.split(command)
    if words[0] == "ctest":
        check_ctest(number, command, words)
    else:
        check_other(number, command, words)
for line in skipped:
    print(("FAIL: " if os.environ.get("CI") == "true" else "SKIPPED: ") + line +
          (" (under CI=true nothing may be skipped)" if os.environ.get("CI") == "true" else ""))
for failure in failures:
    print("FAIL: " + failure)
if failures or (skipped and os.environ.get("CI") == "true"):
    sys.exit(1)
print(f"contributing: {checked} commands of {DOC} checked" + (f", {len(skipped)} skipped" if skipped else ""))
