#!/usr/bin/env python3
"""Reads the packages back: each ZIP holds exactly its component's files,
nothing of the tests or of the other component; every shipped PE is stripped
(no .debug_* section) and points at its split debug file, whose CRC matches;
our own files and the installer carry the package version.

    check_packages.py PACKAGES_DIR SYMBOLS_DIR VERSION"""
import io
import os
import struct
import sys
import unittest
import zipfile
import zlib

import pefile

PACKAGES, SYMBOLS, VERSION = sys.argv[1:4]
del sys.argv[1:4]
BASE = "KorvelGUI-%s-win32" % VERSION

# Each package and its exact file list (directories end in /).
ZIPS = {
    BASE + ".zip": {"KorvelGUI.exe", "ostrel.dll", "libgcc_s_dw2-1.dll", "libwinpthread-1.dll"},
    BASE + "-tryout.zip": {"korvelctl.exe", "i386/", "i386/korvel.sys", "amd64/", "amd64/korvel.sys"},
}
# Split debug files lie in SYMBOLS_DIR, those of the amd64 driver in its
# amd64 folder (the i386 driver's has the same name).
SYMBOL_FOLDERS = {"amd64/korvel.sys": "amd64"}
# Ours carry the package version; the runtime DLLs are the compiler's own.
OWN = {"KorvelGUI.exe", "ostrel.dll", "korvelctl.exe", "korvel.sys"}


def version_strings(pe):
    out = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            if entry.Key == b"StringFileInfo":
                for table in entry.StringTable:
                    out.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return out


def fixed_version(pe):
    fixed = pe.VS_FIXEDFILEINFO[0]
    return "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                            fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)


def section_names(pe, data):
    """Section names, long ones ("/4") looked up in the COFF string table."""
    names = []
    strings = pe.FILE_HEADER.PointerToSymbolTable + 18 * pe.FILE_HEADER.NumberOfSymbols
    for section in pe.sections:
        name = section.Name.rstrip(b"\0")
        if name.startswith(b"/") and name[1:].isdigit() and pe.FILE_HEADER.PointerToSymbolTable:
            start = strings + int(name[1:])
            name = data[start:data.index(b"\0", start)]
        names.append(name.decode())
    return names


def debuglink(pe, data):
    """(file name, CRC-32) from .gnu_debuglink, or None."""
    for section, name in zip(pe.sections, section_names(pe, data)):
        if name == ".gnu_debuglink":
            data = section.get_data()
            name = data.split(b"\0", 1)[0]
            offset = (len(name) + 1 + 3) & ~3
            return name.decode(), struct.unpack_from("<I", data, offset)[0]
    return None


def shipped_pes():
    """(package, path in package, bytes) of every PE in the ZIPs."""
    for package in ZIPS:
        with zipfile.ZipFile(os.path.join(PACKAGES, package)) as z:
            for name in z.namelist():
                if name.lower().endswith((".exe", ".dll", ".sys")):
                    yield package, name, z.read(name)


class Packages(unittest.TestCase):
    def test_each_zip_holds_exactly_its_files(self):
        for package, expected in ZIPS.items():
            with self.subTest(package):
                with zipfile.ZipFile(os.path.join(PACKAGES, package)) as z:
                    self.assertEqual(expected, set(z.namelist()))

    def test_no_zip_holds_a_test_program(self):
        for package in ZIPS:
            with zipfile.ZipFile(os.path.join(PACKAGES, package)) as z:
                for name in z.namelist():
                    self.assertNotRegex(name.lower(), r"test|bench|held|shot|\.debug$|\.a$", package)

    def test_shipped_files_are_stripped_and_link_their_debug_file(self):
        found = 0
        for package, name, data in shipped_pes():
            with self.subTest(name):
                found += 1
                pe = pefile.PE(data=data)
                sections = section_names(pe, data)
                self.assertEqual([], [s for s in sections if s.startswith((".debug", "/"))],
                                 "%s in %s carries debug sections" % (name, package))
                self.assertEqual(0, pe.FILE_HEADER.NumberOfSymbols, "symbol table left in " + name)
                link = debuglink(pe, data)
                base = os.path.basename(name)
                self.assertIsNotNone(link, base + " has no .gnu_debuglink")
                self.assertEqual(base + ".debug", link[0])
                with open(os.path.join(SYMBOLS, SYMBOL_FOLDERS.get(name, ""), link[0]), "rb") as f:
                    debug = f.read()
                self.assertEqual(zlib.crc32(debug) & 0xFFFFFFFF, link[1], "CRC of " + link[0])
                self.assertIn(".debug_info", section_names(pefile.PE(data=debug), debug),
                                link[0] + " holds the debug information")
        self.assertEqual(7, found)

    def test_the_drivers_are_images_for_their_kernels(self):
        # Stripping keeps the amd64 driver's unwind data, which x64 stack walks need.
        expected = {"i386/korvel.sys": (0x14C, False), "amd64/korvel.sys": (0x8664, True)}
        seen = {}
        for _, name, data in shipped_pes():
            if name in expected:
                pe = pefile.PE(data=data)
                seen[name] = (pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.DATA_DIRECTORY[3].Size > 0)
                self.assertFalse(pe.FILE_HEADER.Characteristics & 0x2000, name + " is flagged as a DLL")
        self.assertEqual(expected, seen)

    def test_own_files_carry_the_package_version(self):
        seen = set()
        for package, name, data in shipped_pes():
            base = os.path.basename(name)
            if base not in OWN:
                continue
            seen.add(base)
            with self.subTest(base):
                pe = pefile.PE(data=data)
                strings = version_strings(pe)
                self.assertEqual(VERSION, fixed_version(pe))
                self.assertEqual(VERSION, strings.get("FileVersion"))
                self.assertEqual(VERSION, strings.get("ProductVersion"))
                self.assertEqual(base, strings.get("OriginalFilename"))
        self.assertEqual(OWN, seen)

    def test_installer_carries_the_package_version(self):
        with open(os.path.join(PACKAGES, BASE + "-setup.exe"), "rb") as f:
            data = f.read()
        pe = pefile.PE(data=data)
        strings = version_strings(pe)
        self.assertEqual(VERSION, fixed_version(pe))
        self.assertEqual(VERSION, strings.get("FileVersion"))
        self.assertEqual(VERSION, strings.get("ProductVersion"))
        self.assertEqual("KorvelGUI", strings.get("ProductName"))
        self.assertEqual([], [s for s in section_names(pe, data) if s.startswith((".debug", "/"))])


if __name__ == "__main__":
    unittest.main()
