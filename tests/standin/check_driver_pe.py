"""Checks that the built stand-in is a loadable 32-bit kernel driver: native
subsystem, i386, relocatable, and importing from ntoskrnl.exe and hal.dll only
(winedevice and Windows both refuse anything else in kernel mode)."""
import sys

import pefile

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_SUBSYSTEM_NATIVE = 1
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
ALLOWED = {"ntoskrnl.exe", "hal.dll"}


def problems(path):
    pe = pefile.PE(path)
    found = []
    if pe.FILE_HEADER.Machine != IMAGE_FILE_MACHINE_I386:
        found.append("machine is 0x%X, not i386" % pe.FILE_HEADER.Machine)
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
    if len(sys.argv) != 2:
        print("usage: check_driver_pe.py DRIVER.sys")
        return 2
    found = problems(sys.argv[1])
    for line in found:
        print("korvel.sys: " + line)
    print("%d passed, %d failed" % (0 if found else 1, 1 if found else 0))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
