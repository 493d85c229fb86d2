"""Every repository path the documents name exists.

  paths_test.py [SOURCE_DIR]

Documents: the tracked Markdown (*.md) and plain text (*.txt, not
CMakeLists.txt). Read in them: a Markdown link's target, relative to the
document (not a URL, the part before # alone), and each word of a code
span, a code block or a plain text's line. A word is a repository path
when, less the quotes and punctuation around it, it has a / and its first
component is a tracked entry of the document's directory or of one above it
up to the repository's top: it must exist from one of those; a word with
$, %, <, { or ... is a pattern, not a path. So installed paths (/usr/sbin/...,
C:\\...) and what builds make (build/, dist/: not tracked) are not taken for
the tree's. A path with * or ? must match something.
"""
import glob
import os
import re
import sys

import documents

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
tracked = documents.tracked(SOURCE)
# The tracked entries of each directory: files, and the directories that hold them.
entries = {}
for name in tracked:
    parts = name.split("/")
    for depth in range(len(parts)):
        entries.setdefault("/".join(parts[:depth]), set()).add(parts[depth])

failures = []
named = 0


def exists(base, path):
    full = os.path.join(SOURCE, base, path)
    return bool(glob.glob(full)) if re.search(r"[*?]", path) else os.path.exists(full)


def check_word(doc, number, word):
    global named
    word = word.strip("\"'`()[],.;:")
    if "/" not in word or re.search(r"[$%<{]|\.\.\.|^[a-z]+:", word) or word.startswith(("/", "~", ".")):
        return
    first = word.split("/", 1)[0]
    bases, here = [], os.path.dirname(doc)
    while True:
        if first in entries.get(here, ()):
            bases.append(here)
        if not here:
            break
        here = os.path.dirname(here)
    if bases:
        named += 1
        if not any(exists(base, word) for base in bases):
            fail(doc, number, f"{word} does not exist (read from {', '.join(b or 'the top' for b in bases)})")


def check_link(doc, number, target):
    global named
    target = target.split("#", 1)[0]
    if not target or re.match(r"[a-z]+:", target):
        return
    named += 1
    if not os.path.exists(os.path.join(SOURCE, os.path.dirname(doc), target)):
        fail(doc, number, f"the link {target} leads nowhere")


def fail(doc, number, what):
    failures.append(f"{doc}:{number}: {what}")


def markdown(doc, text):
    fence = None
    # Code spans may go on over a line end: each span is read where it starts.
    prose = []
    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            else:
                for word in line.split():
                    check_word(doc, number, word)
            continue
        match = re.match(r"(`{3,}|~{3,})", stripped)
        if match:
            fence = match.group(1)
            continue
        prose.append((number, line))
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            check_link(doc, number, target)
    joined = "\n".join(line for _, line in prose)
    starts = []
    offset = 0
    for number, line in prose:
        starts.append((offset, number))
        offset += len(line) + 1
    for match in re.finditer(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", joined, re.S):
        number = max(n for o, n in starts if o <= match.start())
        for word in match.group(2).replace("\\|", "|").split():
            check_word(doc, number, word)


def plain(doc, text):
    for number, line in enumerate(text.split("\n"), 1):
        for word in line.split():
            check_word(doc, number, word)


READERS = {"markdown": markdown, "plain": plain}  # manual pages name no repository path
for doc, kind in documents.formats(tracked):
    if kind in READERS:
        READERS[kind](doc, documents.read(SOURCE, doc))
documents.verdict(failures, f"paths: {len(failures)} of the {named} repository paths the documents name do not exist",
                  f"paths: the {named} repository paths the documents name exist")
