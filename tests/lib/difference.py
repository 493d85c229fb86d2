#!/usr/bin/env python3
"""Shows where two files' bytes part, for a failing harness to print:
both escaped, one above the other, with a mark under the first byte that
differs; long texts only around it. The first line names the difference
itself (what each holds between the start and the end both share), so
that a harness can show each difference once.

    difference.py WANT_FILE GOT_FILE
"""
import sys

want, got = (open(path, "rb").read() for path in sys.argv[1:3])
at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
tail = 0
while tail < min(len(want), len(got)) - at and want[len(want) - 1 - tail] == got[len(got) - 1 - tail]:
    tail += 1
print(repr((want[at:len(want) - tail], got[at:len(got) - tail])))
line = want[:at].count(b"\n") + 1
column = at - (want[:at].rfind(b"\n") + 1) + 1
ends = ", where the output ends" if at == len(got) else ", where what was wanted ends" if at == len(want) else ""
print("they part at byte %d (line %d, column %d of what was wanted)%s" % (at, line, column, ends))


def escaped(data):
    """Each byte as a bytes literal spells it, a double quote escaped."""
    return ['\\"' if c == 0x22 else repr(bytes([c]))[2:-1] for c in data]


w, g = escaped(want), escaped(got)
start = at - 60 if at > 80 and max(len(w), len(g)) > 160 else 0
end = max(at + 60, 160)
lead = "..." if start else ""
for name, pieces in (("wanted:", w), ("got:   ", g)):
    print('    %s "%s%s"%s' % (name, lead, "".join(pieces[start:end]), "..." if end < len(pieces) else ""))
print(" " * 13 + " " * len(lead + "".join(w[start:at])) + "^")
