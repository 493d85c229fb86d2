"""The release's identity gate: checks what Windows, Explorer and inventory
tools read from a turbomode.exe meant for one slot of the release (win64 or
win32): its header, its imports, its version resource and its embedded
manifest, parsed as XML. Prints one line per fault and exits 1 if there is
any. scripts/release runs it on each exe; so do the Wine tests.

Usage: check_identity.py EXE win64|win32 VERSION COPYRIGHT
"""
import sys
import xml.etree.ElementTree as ET

import pefile

exe, slot, version, copyright_line = sys.argv[1:5]
# Per slot: the machine, and the subsystem version that docs/windows.md
# documents (the oldest Windows the header admits).
SLOTS = {
    "win64": ("IMAGE_FILE_MACHINE_AMD64", (5, 2)),
    "win32": ("IMAGE_FILE_MACHINE_I386", (4, 0)),
}
if slot not in SLOTS:
    sys.exit("check_identity.py: slot %r is neither win64 nor win32" % slot)
machine, subsystem_version = SLOTS[slot]
faults = []
pe = pefile.PE(exe)
header = pe.OPTIONAL_HEADER

if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE[machine]:
    faults.append("machine %s, expected %s for %s" % (pefile.MACHINE_TYPE.get(pe.FILE_HEADER.Machine, hex(
        pe.FILE_HEADER.Machine)), machine, slot))
if pe.FILE_HEADER.TimeDateStamp != 0:
    faults.append("PE time stamp %d, expected none (0)" % pe.FILE_HEADER.TimeDateStamp)
if header.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
    faults.append("subsystem %d, expected the console's" % header.Subsystem)
if (header.MajorSubsystemVersion, header.MinorSubsystemVersion) != subsystem_version:
    faults.append("subsystem version %d.%d, expected %d.%d" % (
        header.MajorSubsystemVersion, header.MinorSubsystemVersion, *subsystem_version))
flags = ["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_NX_COMPAT",
         "IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE"]
if slot == "win64":
    flags.append("IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA")
for flag in flags:
    if not header.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag]:
        faults.append("the header lacks %s" % flag[len("IMAGE_DLLCHARACTERISTICS_"):])
# Integrity checks that an unsigned exe fails, and an AppContainer that
# would keep it from the registry.
for flag in ["IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY", "IMAGE_DLLCHARACTERISTICS_APPCONTAINER"]:
    if header.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag]:
        faults.append("the header has %s" % flag[len("IMAGE_DLLCHARACTERISTICS_"):])
# ASLR moves the image only if it can be relocated: relocations kept, and
# a relocation directory that holds some.
if pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]:
    faults.append("the header has RELOCS_STRIPPED")
relocations = header.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
if relocations.VirtualAddress == 0 or relocations.Size == 0 or not getattr(pe, "DIRECTORY_ENTRY_BASERELOC", None):
    faults.append("the relocation directory is empty")

# The DLLs every Windows carries, and no other, none of them loaded late.
imports = sorted(entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
if imports != ["ADVAPI32.dll", "KERNEL32.dll", "msvcrt.dll"]:
    faults.append("imports %s, expected ['ADVAPI32.dll', 'KERNEL32.dll', 'msvcrt.dll']" % imports)
if getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", None):
    faults.append("delay-loaded imports %s" % [entry.dll.decode() for entry in pe.DIRECTORY_ENTRY_DELAY_IMPORT])

# The version resource: one string block, whose language and code page are
# the ones VarFileInfo's Translation announces (Explorer looks the strings
# up by the Translation).
strings, blocks, translations = {}, [], []
for info in getattr(pe, "FileInfo", []):
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            blocks.append(table.LangID.decode().lower())
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        for var in getattr(entry, "Var", []):
            pairs = var.entry.get(b"Translation", "").split()
            translations += ["%04x%04x" % (int(pairs[i], 16), int(pairs[i + 1], 16))
                             for i in range(0, len(pairs) - 1, 2)]
if len(blocks) != 1 or translations != blocks:
    faults.append("VarFileInfo's Translation %s does not match the string block %s" % (translations, blocks))
expected = {
    "FileVersion": version,
    "ProductVersion": version,
    "ProductName": "turbomode",
    "OriginalFilename": "turbomode.exe",
    "LegalCopyright": copyright_line,
}
for key, want in expected.items():
    if strings.get(key) != want:
        faults.append("%s is %r, expected %r" % (key, strings.get(key), want))
if not strings.get("FileDescription"):
    faults.append("no FileDescription")

fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
numbers = [int(n) for n in version.split(".")] + [0]
want_ms, want_ls = numbers[0] << 16 | numbers[1], numbers[2] << 16 | numbers[3]
if fixed is None or (fixed.FileVersionMS, fixed.FileVersionLS) != (want_ms, want_ls) or \
        (fixed.ProductVersionMS, fixed.ProductVersionLS) != (want_ms, want_ls):
    faults.append("the fixed file and product versions are not %s.0" % version)
# A release is neither a debug build nor a prerelease, patched, private or
# special build, as the fixed file info's flags (within their mask) tell.
FILE_FLAGS = {0x1: "DEBUG", 0x2: "PRERELEASE", 0x4: "PATCHED", 0x8: "PRIVATEBUILD", 0x20: "SPECIALBUILD"}
if fixed is not None:
    set_flags = [name for bit, name in FILE_FLAGS.items() if fixed.FileFlags & fixed.FileFlagsMask & bit]
    if set_flags:
        faults.append("FileFlags has VS_FF_%s" % ", VS_FF_".join(set_flags))

# The loader reads an exe's manifest from RT_MANIFEST ID 1 alone (ID 2 is a
# DLL's): exactly one, with one language.
manifest = None
resources = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
ids = [(name.id, len(name.directory.entries)) for entry in resources
       if entry.id == pefile.RESOURCE_TYPE["RT_MANIFEST"] for name in entry.directory.entries]
if ids and ids != [(1, 1)]:
    faults.append("RT_MANIFEST (ID, languages) %s, expected exactly one, ID 1: [(1, 1)]" % ids)
elif ids:
    entry = next(e for e in resources if e.id == pefile.RESOURCE_TYPE["RT_MANIFEST"])
    data = entry.directory.entries[0].directory.entries[0].data.struct
    manifest = pe.get_data(data.OffsetToData, data.Size)
ASM_V1, ASM_V3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SUPPORTED_OS = {  # Windows Vista to Windows 10 and 11
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
if not ids:
    faults.append("no embedded manifest")
elif manifest is not None:
    try:
        root = ET.fromstring(manifest)
    except ET.ParseError as error:
        root = None
        faults.append("the manifest is not well-formed XML: %s" % error)
    if root is not None:
        if root.tag != ASM_V1 + "assembly" or root.get("manifestVersion") != "1.0":
            faults.append("the manifest's root is %s, not an asm.v1 assembly of version 1.0" % root.tag)
        levels = root.findall("./%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                              % (ASM_V3, ASM_V3, ASM_V3, ASM_V3))
        if len(levels) != 1:
            faults.append("the manifest has %d requestedExecutionLevel, expected 1" % len(levels))
        else:
            if levels[0].get("level") != "asInvoker":
                faults.append("the manifest asks for %r, not asInvoker" % levels[0].get("level"))
            if levels[0].get("uiAccess") != "false":
                faults.append("the manifest's uiAccess is %r, not false" % levels[0].get("uiAccess"))
        ids = [os.get("Id") for os in root.findall("./%scompatibility/%sapplication/%ssupportedOS"
                                                   % (COMPAT, COMPAT, COMPAT))]
        if sorted(ids) != sorted(SUPPORTED_OS):
            faults.append("the manifest's supportedOS are %s, expected Vista to 10 and 11: %s"
                          % (ids, sorted(SUPPORTED_OS)))

for fault in faults:
    print("FAIL: identity: " + fault)
sys.exit(1 if faults else 0)
