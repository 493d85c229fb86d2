"""The program's texts where readers read them, held to the tests' facts
(tests/data/facts.sh): every tracked document is searched, so a copy is
found wherever it stands, by what it says.

  texts_test.py [SOURCE_DIR]

Documents: the tracked Markdown (*.md), plain text (*.txt, not
CMakeLists.txt) and manual pages (*.1 to *.9, and their *.in templates), each read as its format
writes text (Markdown code spans and code blocks, groff's escapes, plain
quotes). In them:
  - an exit-status entry (a table row whose first cell is "exit status N",
    or N in a table whose header's first cell is "exit status"; a manual
    page's ".TP" then ".B N"; a plain line "  N  meaning")
    names the message of status N, as the program writes it or, after the
    role's "it said: ", as the role quotes it; a group of entries lists
    every status that has a message;
  - whatever follows the role's "it said: " is the role's quote of a message;
  - a quoted text or code close to a message (a similarity of 0.8) is one;
  - a preformatted line close to the question or the prompt (0.6) is it,
    blanks included (the prompt may have the answer after it).
"""
import difflib
import os
import re
import subprocess
import sys

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "data"))
import facts  # noqa: E402
import documents  # noqa: E402

QUESTION, PROMPT, ROLE_SAID = facts.read("QUESTION", "PROMPT", "ROLE_SAID")
# Each failed step's status and message (without its line end), and the role's message of it where it has one.
_steps = subprocess.run(["bash", "-c", '. "$1"; for s in "${!FAILED_STEPS[@]}"; do n=${FAILED_STEPS[$s]}; '
                         'printf "%s\\0%s\\0%s\\0" "$s" "${!n}" "$(v=ROLE_FAILED_$s; printf %s "${!v-}")"; done',
                         "facts", facts.FACTS], check=True, capture_output=True).stdout.decode().split("\0")[:-1]
MESSAGES = {int(_steps[i]): _steps[i + 1].rstrip("\n") for i in range(0, len(_steps), 3)}
ROLE_FAILED = {int(_steps[i]): _steps[i + 2] for i in range(0, len(_steps), 3) if _steps[i + 2]}
QUOTED = {status: facts.role_said(text)[len(ROLE_SAID):] for status, text in MESSAGES.items()}
DIALOGUE_LINES = [line for line in QUESTION.split("\n") if line.strip()] + [PROMPT]
SIMILAR, SIMILAR_LINE = 0.8, 0.6

failures = []


def fail(doc, line, what):
    failures.append(f"{doc}:{line}: {what}")


def similar(a, b):
    return difflib.SequenceMatcher(None, a.strip(), b.strip()).ratio()


# Each document as (line, kind, text) items: "code" for quoted text and code spans, "pre" for a preformatted line,
# "entry" for an exit-status entry, text then (status, [its quoted texts], first line of its group).
def markdown(text):
    items, lines, fence, group, header = [], text.split("\n"), None, None, None
    prose = []
    for number, line in enumerate(lines, 1):
        stripped = line.lstrip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            else:
                items.append((number, "pre", line[min(indent, len(line) - len(stripped)):]))
            continue
        match = re.match(r"(`{3,}|~{3,})", stripped)
        if match:
            fence, indent = match.group(1), len(line) - len(stripped)
            continue
        if stripped.startswith("|"):
            cells = [c.strip() for c in re.split(r"(?<!\\)\|", stripped.strip().strip("|"))]
            spans = [s.replace("\\|", "|") for c in cells for s in spans_of(c, number, items)]
            # A table is one group, named by its first line.
            header, group = (header, group) if header is not None else (cells[0], number)
            status = re.fullmatch(r"(exit status )?(\d+)", cells[0])
            if status and (status.group(1) or header == "exit status"):
                items.append((number, "entry", (int(status.group(2)), spans, group)))
        else:
            prose.append((number, line))
            header, group = None, None
    # Code spans may go on over line ends: the prose is read as one text.
    joined, starts = "", []
    for number, line in prose:
        starts.append((len(joined), number))
        joined += line + "\n"
    spans_of(joined, starts, items)
    return items


def spans_of(text, where, items):
    """The code spans of text, each added to items as code; where is the line, or (offset, line) pairs."""
    found = []
    for match in re.finditer(r"(?<!`)(`+)(?!`)(.+?)(?<!`)\1(?!`)", text, re.S):
        span = match.group(2).replace("\n", " ")
        if span.startswith(" ") and span.endswith(" ") and span.strip():
            span = span[1:-1]
        if isinstance(where, int):
            number = where
        else:
            number = max(n for offset, n in where if offset <= match.start())
        items.append((number, "code", span))
        found.append(span)
    return found


GROFF = {"e": "\\", "-": "-", " ": " ", "~": " ", "&": "", "%": "", ":": "", "|": "", "^": "", "(em": "\u2014",
         "(en": "\u2013", "(aq": "'", "(dq": '"', "(rs": "\\", "(lq": "\u201c", "(rq": "\u201d"}


def groff(line):
    """A text line of a manual page as it reads: its escapes decoded, font changes dropped."""
    def escape(match):
        name = match.group(1)
        if name.startswith("f"):
            return ""
        return GROFF.get(name, match.group(0))
    return re.sub(r"\\(f\(..|f\[[^]]*\]|f.|\(..|\[[^]]*\]|.)", escape, line)


def manual(text):
    items, lines, pre, entry = [], text.split("\n"), False, None
    group = None
    for number, line in enumerate(lines, 1):
        if line.startswith((".", "'")):
            request = line[1:].split(None, 1)
            name = request[0] if request else ""
            if name == "nf":
                pre = True
            elif name == "fi":
                pre = False
            elif name == "B" and len(request) > 1 and re.fullmatch(r"\d+", request[1]) and number > 1 and \
                    lines[number - 2].startswith(".TP"):
                group = group or number
                entry = (int(request[1]), [], group)
                items.append((number, "entry", entry))
                continue
            elif name in ("TP", "PP", "SH", "SS"):
                if name != "TP":
                    group = None
                entry = None
            continue
        text_line = groff(line)
        if pre:
            items.append((number, "pre", text_line))
        for quoted in re.findall(r'"([^"]*)"', text_line):
            items.append((number, "code", quoted))
            if entry:
                entry[1].append(quoted)
    return items


def plain(text):
    items, group = [], None
    for number, line in enumerate(text.split("\n"), 1):
        quoted = re.findall(r'"([^"]*)"', line)
        items += [(number, "code", q) for q in quoted]
        status = re.match(r"\s+(\d+)  +\S", line)
        if status:
            group = group or number
            items.append((number, "entry", (int(status.group(1)), quoted, group)))
        else:
            group = None
        if line.startswith(" "):
            items.append((number, "pre", line))
    return items


def check(doc, items):
    groups = {}
    for number, kind, text in items:
        if kind == "entry":
            status, quoted, group = text
            groups.setdefault(group, set()).add(status)
            if status == 0:
                continue
            if status not in MESSAGES:
                fail(doc, number, f"exit status {status} is none of the program's ({sorted(MESSAGES)}, and 0)")
                continue
            said = [q for q in quoted if ROLE_SAID in q]
            if said and status in ROLE_FAILED and not any(q.startswith(ROLE_FAILED[status]) for q in said):
                fail(doc, number, f"the role's message of status {status} is not {ROLE_FAILED[status]!r}: {said}")
            if MESSAGES[status] not in quoted and not any(q.endswith(ROLE_SAID + QUOTED[status]) for q in said):
                fail(doc, number, f"exit status {status}'s message is not {MESSAGES[status]!r}"
                     f" (nor, after the role's {ROLE_SAID!r}, {QUOTED[status]!r}): it says {quoted}")
        elif kind == "code":
            if ROLE_SAID.strip() in text:
                after = text.split(ROLE_SAID.strip(), 1)[1].strip()
                if after not in QUOTED.values() and not after.startswith("..."):
                    fail(doc, number,
                         f"after {ROLE_SAID.strip()!r} stands {after!r}, not one of {list(QUOTED.values())}")
            elif text not in MESSAGES.values():
                near = [m for m in MESSAGES.values() if similar(text, m) >= SIMILAR]
                if near:
                    fail(doc, number, f"{text!r} is not the program's message {near[0]!r}")
        elif kind == "pre":
            if ROLE_SAID.strip() in text:
                check(doc, [(number, "code", text)])
            for want in DIALOGUE_LINES:
                if similar(text, want) >= SIMILAR_LINE and text != want.rstrip() and not text.startswith(want):
                    fail(doc, number, f"{text!r} is not the program's {want!r}")
    for group, statuses in groups.items():
        missing = set(MESSAGES) - statuses
        if missing:
            fail(doc, group, f"the exit statuses listed here lack {sorted(missing)}")


READERS = {"markdown": markdown, "plain": plain, "manual": manual}
read = 0
for name, kind in documents.formats(documents.tracked(SOURCE)):
    check(name, READERS[kind](documents.read(SOURCE, name)))
    read += 1
documents.verdict(failures, f"texts: {len(failures)} copies of the program's texts differ from tests/data/facts.sh",
                  f"texts: {read} documents hold the program's texts as tests/data/facts.sh states them")
