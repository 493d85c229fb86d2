"""Checks what Explorer and inventory tools read from turbomode.exe: its
version resource, its embedded manifest, and a header without a time stamp.
Prints one line per fault and exits 1 if there is any.

Usage: check_identity.py EXE VERSION COPYRIGHT
"""
import re
import sys

import pefile

exe, version, copyright_line = sys.argv[1:4]
faults = []
pe = pefile.PE(exe)

if pe.FILE_HEADER.TimeDateStamp != 0:
    faults.append("PE time stamp %d, expected none (0)" % pe.FILE_HEADER.TimeDateStamp)

strings = {}
for info in getattr(pe, "FileInfo", []):
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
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

manifest = None
resources = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
for entry in resources:
    if entry.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
        data = entry.directory.entries[0].directory.entries[0].data.struct
        manifest = pe.get_data(data.OffsetToData, data.Size).decode("utf-8")
if manifest is None:
    faults.append("no embedded manifest")
else:
    if not re.search(r'<requestedExecutionLevel level="asInvoker"', manifest):
        faults.append("the manifest does not ask for asInvoker")
    for name, guid in [("Vista", "e2011457-1546-43c5-a5fe-008deee3d3f0"),
                       ("7", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"),
                       ("8", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38"),
                       ("8.1", "1f676c76-80e1-4239-95bb-83d0f6d0da78"),
                       ("10 and 11", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a")]:
        if '<supportedOS Id="{%s}"/>' % guid not in manifest:
            faults.append("the manifest does not name Windows %s" % name)

for fault in faults:
    print("FAIL: identity: " + fault)
sys.exit(1 if faults else 0)
