"""Writes a copy of turbomode.exe with one fault in its identity, bytes
replaced in place (same length), for the identity check to catch.

Usage: break_identity.py EXE OUT FAULT
  FAULT: unclosed_manifest   the manifest without its </assembly>
         translation_1252    VarFileInfo's Translation 0x409/1252 (the strings are 040904B0)
         ui_access           uiAccess="true"
         manifest_id_2       the manifest as RT_MANIFEST ID 2, which an exe's loader ignores
"""
import sys

exe, out, fault = sys.argv[1:4]
with open(exe, "rb") as f:
    data = f.read()


def replace(old, new, start=0):
    at = data.index(old, start)
    return data[:at] + new.ljust(len(old)) + data[at + len(old):]


if fault == "unclosed_manifest":
    data = replace(b"</assembly>", b"")
elif fault == "translation_1252":
    key = data.index("Translation\0".encode("utf-16-le"))
    data = replace(b"\x09\x04\xb0\x04", b"\x09\x04\xe4\x04", key)
elif fault == "ui_access":
    data = replace(b'uiAccess="false"', b'uiAccess="true"')
elif fault == "manifest_id_2":
    import pefile
    pe = pefile.PE(data=data)
    manifests = next(e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries
                     if e.id == pefile.RESOURCE_TYPE["RT_MANIFEST"])
    at = manifests.directory.entries[0].struct.get_file_offset()  # its Name: the ID
    data = data[:at] + (2).to_bytes(4, "little") + data[at + 4:]
else:
    sys.exit("no fault " + fault)
with open(out, "wb") as f:
    f.write(data)
