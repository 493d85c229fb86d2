"""Checks what Windows, Explorer and inventory tools read from turbomode.exe:
its header, its version resource and its embedded manifest, parsed as XML.
Prints one line per fault and exits 1 if there is any.

Usage: check_identity.py EXE VERSION COPYRIGHT
"""
import sys
import xml.etree.ElementTree as ET

import pefile

exe, version, copyright_line = sys.argv[1:4]
faults = []
pe = pefile.PE(exe)

if pe.FILE_HEADER.TimeDateStamp != 0:
    faults.append("PE time stamp %d, expected none (0)" % pe.FILE_HEADER.TimeDateStamp)
if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
    faults.append("subsystem %d, expected the console's" % pe.OPTIONAL_HEADER.Subsystem)
flags = ["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "IMAGE_DLLCHARACTERISTICS_NX_COMPAT",
         "IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE"]
if pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]:
    flags.append("IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA")
for flag in flags:
    if not pe.OPTIONAL_HEADER.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag]:
        faults.append("the header lacks %s" % flag[len("IMAGE_DLLCHARACTERISTICS_"):])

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
