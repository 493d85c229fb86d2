"""Writes a copy of turbomode.exe with one fault in its identity, for the
identity gate (packaging/windows/check_identity.py) to catch: bytes
replaced in place (same length), or one header field changed.

Usage: break_identity.py EXE OUT FAULT
  FAULT: unclosed_manifest   the manifest without its </assembly>
         translation_1252    VarFileInfo's Translation 0x409/1252 (the strings are 040904B0)
         ui_access           uiAccess="true"
         manifest_id_2       the manifest as RT_MANIFEST ID 2, which an exe's loader ignores
         no_dynamic_base     DllCharacteristics without DYNAMIC_BASE (no ASLR)
         no_nx               DllCharacteristics without NX_COMPAT (no DEP)
         no_tsaware          DllCharacteristics without TERMINAL_SERVER_AWARE
         force_integrity     DllCharacteristics with FORCE_INTEGRITY
         appcontainer        DllCharacteristics with APPCONTAINER
         relocs_stripped     Characteristics with RELOCS_STRIPPED
         empty_relocations   the relocation directory's size 0
         subsystem_6_0       subsystem version 6.0 (Vista), not the documented one
         debug_flag          FileFlags with VS_FF_DEBUG
         prerelease_flag     FileFlags with VS_FF_PRERELEASE
         user32_import       ADVAPI32.dll's import renamed USER32.dll
"""
import sys

import pefile

exe, out, fault = sys.argv[1:4]
with open(exe, "rb") as f:
    data = f.read()


def replace(old, new, start=0, pad=b" "):
    at = data.index(old, start)
    return data[:at] + new.ljust(len(old), pad) + data[at + len(old):]


def dll_characteristic(name, on):
    flag = pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + name]
    header = pe.OPTIONAL_HEADER
    header.DllCharacteristics = header.DllCharacteristics | flag if on else header.DllCharacteristics & ~flag


pe = pefile.PE(data=data)
header_faults = {
    "no_dynamic_base": lambda: dll_characteristic("DYNAMIC_BASE", False),
    "no_nx": lambda: dll_characteristic("NX_COMPAT", False),
    "no_tsaware": lambda: dll_characteristic("TERMINAL_SERVER_AWARE", False),
    "force_integrity": lambda: dll_characteristic("FORCE_INTEGRITY", True),
    "appcontainer": lambda: dll_characteristic("APPCONTAINER", True),
    "relocs_stripped": lambda: setattr(pe.FILE_HEADER, "Characteristics", pe.FILE_HEADER.Characteristics |
                                       pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]),
    "empty_relocations": lambda: setattr(pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]], "Size", 0),
    "subsystem_6_0": lambda: (setattr(pe.OPTIONAL_HEADER, "MajorSubsystemVersion", 6),
                              setattr(pe.OPTIONAL_HEADER, "MinorSubsystemVersion", 0)),
    "debug_flag": lambda: setattr(pe.VS_FIXEDFILEINFO[0], "FileFlags", 0x1),
    "prerelease_flag": lambda: setattr(pe.VS_FIXEDFILEINFO[0], "FileFlags", 0x2),
}

if fault in header_faults:
    header_faults[fault]()
    data = pe.write()
elif fault == "unclosed_manifest":
    data = replace(b"</assembly>", b"")
elif fault == "translation_1252":
    key = data.index("Translation\0".encode("utf-16-le"))
    data = replace(b"\x09\x04\xb0\x04", b"\x09\x04\xe4\x04", key)
elif fault == "ui_access":
    data = replace(b'uiAccess="false"', b'uiAccess="true"')
elif fault == "manifest_id_2":
    manifests = next(e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries
                     if e.id == pefile.RESOURCE_TYPE["RT_MANIFEST"])
    at = manifests.directory.entries[0].struct.get_file_offset()  # its Name: the ID
    data = data[:at] + (2).to_bytes(4, "little") + data[at + 4:]
elif fault == "user32_import":
    data = replace(b"ADVAPI32.dll\0", b"USER32.dll\0", pad=b"\0")
else:
    sys.exit("no fault " + fault)
with open(out, "wb") as f:
    f.write(data)
