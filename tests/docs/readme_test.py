"""The README's way in, as its readers take it.

  readme_test.py [SOURCE_DIR]

  - Whoever builds it finds the set-up commands on the first screen: each
    of SETUP is a line of a code block (less its # comment) within the
    first FIRST_SCREEN lines.
  - The Windows administrator is served first: the first install command
    (msiexec /i, dpkg -i, ansible-galaxy collection install) is
    msiexec /i of an MSI that the README's MSI table names.
  - The MSI does not touch PATH, so every Windows command names the exe by
    a path the MSI table says it installs, in double quotes where it has a
    blank: a command is a line of a code block, or a code span of two
    words or more.
"""
import os
import re
import sys

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = "README.md"
SETUP = ["bash scripts/try", "bash scripts/test"]
FIRST_SCREEN = 25
INSTALLS = re.compile(r"(?:sudo\s+)?(msiexec /i|dpkg -i|ansible-galaxy collection install)\s+(\S+)")
EXE = "turbomode.exe"

failures = []


def fail(line, what):
    failures.append(f"{DOC}:{line}: {what}")


def spans(text):
    return [m.group(2).strip() for m in re.finditer(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", text)]


with open(os.path.join(SOURCE, DOC), encoding="utf-8") as f:
    lines = f.read().split("\n")

# Commands (line, text), and the MSI table's rows (MSI, what it installs).
commands, msis, fence = [], {}, None
for number, line in enumerate(lines, 1):
    stripped = line.strip()
    if fence:
        if stripped.startswith(fence):
            fence = None
        elif stripped:
            commands.append((number, re.sub(r"\s+#.*", "", stripped), True))
        continue
    match = re.match(r"(`{3,}|~{3,})", stripped)
    if match:
        fence = match.group(1)
        continue
    if stripped.startswith("|"):
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", stripped.strip("|"))]
        first = spans(cells[0])
        if len(cells) > 1 and first and first[0].endswith(".msi") and spans(cells[1]):
            msis[first[0]] = spans(cells[1])[0]
    commands.extend((number, span.replace("\\|", "|"), False) for span in spans(line) if " " in span)

for command in SETUP:
    at = [number for number, text, block in commands if block and text == command]
    if not at:
        fail(0, f"no code block line '{command}'")
    elif at[0] > FIRST_SCREEN:
        fail(at[0], f"'{command}' is not on the first screen (its first {FIRST_SCREEN} lines)")

if not msis:
    fail(0, "no MSI table (a row whose first cell is an .msi, its second what it installs)")
paths = set(msis.values())
for msi, path in msis.items():
    if not path.endswith("\\" + EXE):
        fail(0, f"the MSI table says {msi} installs '{path}', not a {EXE}")

installs = [(number, m) for number, text, block in commands if block for m in [INSTALLS.match(text)] if m]
if not installs:
    fail(0, "no install command")
elif installs[0][1].group(1) != "msiexec /i" or installs[0][1].group(2) not in msis:
    fail(installs[0][0], f"the first install command is '{installs[0][1].group(0)}', not msiexec /i of an MSI "
                         f"of the table ({', '.join(sorted(msis))})")

for number, text, block in commands:
    for match in re.finditer(re.escape(EXE), text):
        path = next((p for p in paths if text[:match.end()].endswith(p)), None)
        if path is None:
            fail(number, f"'{text}' runs {EXE} by no path the MSIs install ({', '.join(sorted(paths))}): "
                         "they leave PATH alone")
        elif " " in path and text != path and not text[:match.end() - len(path)].endswith('"'):
            fail(number, f"'{text}': the path {path} has a blank and is not quoted")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"readme: the set-up commands on the first screen, msiexec the first install, "
      f"{sum(EXE in t for _, t, _ in commands)} commands running {EXE} by its installed path")
