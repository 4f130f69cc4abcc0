"""Checks that a built stand-in is a loadable kernel driver for its
architecture (i386: PE32, amd64: PE32+): native subsystem, relocatable, an
image and not a DLL, importing from ntoskrnl.exe and hal.dll only
(winedevice and Windows both refuse anything else in kernel mode); on amd64
with the unwind data (.pdata) that x64 stack walks need.

    check_driver_pe.py DRIVER.sys i386|amd64"""
import struct
import sys

import pefile

MACHINES = {"i386": (0x14C, 0x10B), "amd64": (0x8664, 0x20B)}
IMAGE_FILE_DLL = 0x2000
IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3
IMAGE_SUBSYSTEM_NATIVE = 1
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
ALLOWED = {"ntoskrnl.exe", "hal.dll"}


def unwind_problems(pe):
    """.pdata holds well-formed RUNTIME_FUNCTION entries, one of them for the
    entry point."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[IMAGE_DIRECTORY_ENTRY_EXCEPTION]
    if directory.Size == 0 or directory.Size % 12:
        return ["no unwind data (.pdata)"]
    data = pe.get_data(directory.VirtualAddress, directory.Size)
    entries = sorted(struct.unpack_from("<III", data, i) for i in range(0, len(data), 12))
    found = []
    if any(begin >= end or unwind == 0 for begin, end, unwind in entries):
        found.append("a malformed unwind entry")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    if not any(begin <= entry < end for begin, end, _ in entries):
        found.append("the entry point has no unwind entry")
    return found


def problems(path, arch):
    pe = pefile.PE(path)
    found = []
    machine, magic = MACHINES[arch]
    if pe.FILE_HEADER.Machine != machine:
        found.append("machine is 0x%X, not %s" % (pe.FILE_HEADER.Machine, arch))
    if pe.OPTIONAL_HEADER.Magic != magic:
        found.append("optional header magic is 0x%X, not 0x%X" % (pe.OPTIONAL_HEADER.Magic, magic))
    if pe.FILE_HEADER.Characteristics & IMAGE_FILE_DLL:
        found.append("flagged as a DLL")
    if arch == "amd64":
        found.extend(unwind_problems(pe))
    if pe.OPTIONAL_HEADER.Subsystem != IMAGE_SUBSYSTEM_NATIVE:
        found.append("subsystem is %d, not native" % pe.OPTIONAL_HEADER.Subsystem)
    if pe.FILE_HEADER.Characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        found.append("relocations are stripped")
    if not pe.OPTIONAL_HEADER.AddressOfEntryPoint:
        found.append("no entry point")
    imports = [entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    for dll in imports:
        if dll not in ALLOWED:
            found.append("imports from " + dll)
    if "ntoskrnl.exe" not in imports:
        found.append("does not import ntoskrnl.exe")
    if hasattr(pe, "DIRECTORY_ENTRY_TLS"):
        found.append("has a TLS directory")
    return found


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in MACHINES:
        print("usage: check_driver_pe.py DRIVER.sys i386|amd64")
        return 2
    found = problems(sys.argv[1], sys.argv[2])
    for line in found:
        print("korvel.sys: " + line)
    print("%d passed, %d failed" % (0 if found else 1, 1 if found else 0))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
