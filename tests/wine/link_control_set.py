"""Gives a Wine prefix the control sets of a real Windows: the keys under
HKLM\\System\\CurrentControlSet move to ControlSet001, and CurrentControlSet
becomes a registry link to it, kept as Wine keeps links in its registry
files (a key marked #link, with a REG_LINK value SymbolicLinkValue). A
prefix whose wineboot made that link already (Wine 10's does; Wine 8's
makes a plain key) is left as it is, once the link is seen to point to
ControlSet001. Only while the prefix's wineserver is stopped.

Usage: link_control_set.py PREFIX/system.reg
"""
import sys

TARGET = "\\Registry\\Machine\\System\\ControlSet001"
CURRENT = "[System\\\\CurrentControlSet]"

path = sys.argv[1]
with open(path, encoding="utf-8", newline="") as f:
    text = f.read()


def section(header):
    """The lines of the key whose header line starts with HEADER, up to the
    blank line that ends it, or None."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line == header or line.startswith(header + " "):
            end = i + 1
            while end < len(lines) and lines[end].strip():
                end += 1
            return lines[i + 1:end]
    return None


def link_target(lines):
    """The target of a key marked #link, from its SymbolicLinkValue, or None
    for a key that is no link."""
    if "#link" not in lines:
        return None
    value = ""
    for i, line in enumerate(lines):
        if line.startswith('"SymbolicLinkValue"=hex(6):'):
            value = line.split(":", 1)[1]
            while value.endswith("\\") and i + 1 < len(lines):
                i += 1
                value = value[:-1] + lines[i].strip()
    data = bytes(int(b, 16) for b in value.split(",") if b)
    return data.decode("utf-16-le")


current = section(CURRENT)
if current is not None and "#link" in current:
    target = link_target(current)
    if target is None or target.lower() != TARGET.lower():
        sys.exit("CurrentControlSet links to %r, not %s: %s" % (target, TARGET, path))
    if "\n[System\\\\CurrentControlSet\\\\" in text:
        sys.exit("CurrentControlSet is a link and has keys of its own: " + path)
    if "\n[System\\\\ControlSet001\\\\" not in text:
        sys.exit("CurrentControlSet links to ControlSet001, which has no keys: " + path)
    sys.exit(0)
if "\n[System\\\\ControlSet001]" in text or "\n[System\\\\ControlSet001\\\\" in text:
    sys.exit("ControlSet001 is there beside a CurrentControlSet that is no link: " + path)
text = text.replace("\n[System\\\\CurrentControlSet]", "\n[System\\\\ControlSet001]")
text = text.replace("\n[System\\\\CurrentControlSet\\\\", "\n[System\\\\ControlSet001\\\\")
target = TARGET.encode("utf-16-le")
text += ("\n[System\\\\CurrentControlSet] 0\n#link\n"
         '"SymbolicLinkValue"=hex(6):' + ",".join("%02x" % b for b in target) + "\n")
with open(path, "w", encoding="utf-8", newline="") as f:
    f.write(text)
