"""Gives a Wine prefix the control sets of a real Windows: the keys under
HKLM\\System\\CurrentControlSet move to ControlSet001, and CurrentControlSet
becomes a registry link to it, kept as Wine keeps links in its registry
files (a key marked #link, with a REG_LINK value SymbolicLinkValue).
Only while the prefix's wineserver is stopped.

Usage: link_control_set.py PREFIX/system.reg
"""
import sys

path = sys.argv[1]
with open(path, encoding="utf-8", newline="") as f:
    text = f.read()
if "\n[System\\\\ControlSet001]" in text or "\n[System\\\\ControlSet001\\\\" in text:
    sys.exit("already linked: " + path)
text = text.replace("\n[System\\\\CurrentControlSet]", "\n[System\\\\ControlSet001]")
text = text.replace("\n[System\\\\CurrentControlSet\\\\", "\n[System\\\\ControlSet001\\\\")
target = "\\Registry\\Machine\\System\\ControlSet001".encode("utf-16-le")
text += ("\n[System\\\\CurrentControlSet] 0\n#link\n"
         '"SymbolicLinkValue"=hex(6):' + ",".join("%02x" % b for b in target) + "\n")
with open(path, "w", encoding="utf-8", newline="") as f:
    f.write(text)
