#!/usr/bin/env python3
"""Reads the packages and the shipped files back from the build:
- each ZIP unpacks into one folder, KorvelGUI/, and holds exactly its
  component's files, the same bytes as bin/, and every DLL its programs
  import that Windows does not have;
- every shipped PE is stripped and points at its split debug file, whose CRC
  matches; our own files and the installer carry the package version;
- every PE in both ZIPs, the installer and the uninstaller it writes carries
  an Authenticode SHA-256 signature that osslsigncode verifies against the
  build's certificate, and one changed byte makes that verification fail;
- our user-mode code is built with -fstack-protector-strong, the programs
  are terminal-server aware, the console's manifest names Windows 7 to 11
  and keeps "asInvoker";
- no shipped file names the build or the source folder;
- the shipped text files have Windows line ends;
- the installer and the uninstaller show the console's icon.

    check_packages.py PACKAGES SYMBOLS BIN VERSION CERT UNINSTALLER OBJDUMP BUILD SOURCE"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

import pefile

PACKAGES, SYMBOLS, BIN, VERSION, CERT, UNINSTALLER, OBJDUMP, BUILD, SOURCE = sys.argv[1:10]
del sys.argv[1:10]
BASE = "KorvelGUI-%s-win32" % VERSION
SETUP = os.path.join(PACKAGES, BASE + "-setup.exe")
TOP = "KorvelGUI/"

# Each package and its exact file list, below the top folder (folders end in /).
ZIPS = {
    BASE + ".zip": {"KorvelGUI.exe", "ostrel.dll", "libgcc_s_dw2-1.dll", "libwinpthread-1.dll", "LICENSE.txt", "Help.txt"},
    BASE + "-tryout.zip": {"korvelctl.exe", "i386/", "i386/korvel.sys", "amd64/", "amd64/korvel.sys"},
}
# Split debug files lie in SYMBOLS_DIR, those of the amd64 driver in its
# amd64 folder (the i386 driver's has the same name).
SYMBOL_FOLDERS = {"amd64/korvel.sys": "amd64"}
# Ours carry the package version; the runtime DLLs are the compiler's own.
OWN = {"KorvelGUI.exe", "ostrel.dll", "korvelctl.exe", "korvel.sys"}
# Our user-mode modules (the driver is kernel mode, the runtime DLLs the compiler's).
USER_MODE = {"KorvelGUI.exe", "ostrel.dll", "korvelctl.exe"}
PROGRAMS = {"KorvelGUI.exe", "korvelctl.exe"}
# What Windows itself provides.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "comctl32.dll", "msvcrt.dll",
               "shell32.dll", "ole32.dll", "ntoskrnl.exe", "hal.dll"}
# Windows 7, 8, 8.1, 10 and 11.
SUPPORTED_OS = {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}
IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000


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


def zip_entries():
    """(package, name below the top folder, bytes) of every file in the ZIPs."""
    for package in ZIPS:
        with zipfile.ZipFile(os.path.join(PACKAGES, package)) as z:
            for name in z.namelist():
                if not name.endswith("/"):
                    yield package, name[len(TOP):], z.read(name)


def shipped_pes():
    for package, name, data in zip_entries():
        if name.lower().endswith((".exe", ".dll", ".sys")):
            yield package, name, data


def read(path):
    with open(path, "rb") as f:
        return f.read()


def verify(path):
    """osslsigncode verify's exit code and output."""
    run = subprocess.run(["osslsigncode", "verify", "-CAfile", CERT, "-in", path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode, run.stdout


def signed_pes():
    """(name, bytes) of every PE that must be signed."""
    for package, name, data in shipped_pes():
        yield package + ":" + name, data
    yield os.path.basename(SETUP), read(SETUP)
    yield "Uninstall.exe", read(UNINSTALLER)


def icons(pe):
    """The bytes of each RT_ICON image, in id order."""
    out = []
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == pefile.RESOURCE_TYPE["RT_ICON"]:
            for icon in sorted(entry.directory.entries, key=lambda e: e.id):
                for lang in icon.directory.entries:
                    rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                    out.append(pe.get_data(rva, size))
    return out


class Packages(unittest.TestCase):
    def test_each_zip_unpacks_into_one_folder_and_holds_exactly_its_files(self):
        for package, expected in ZIPS.items():
            with self.subTest(package):
                with zipfile.ZipFile(os.path.join(PACKAGES, package)) as z:
                    names = z.namelist()
                self.assertEqual([], [n for n in names if not n.startswith(TOP)])
                self.assertEqual(expected, {n[len(TOP):] for n in names if n != TOP})

    def test_zips_hold_what_bin_holds(self):
        for package, name, data in zip_entries():
            with self.subTest(name):
                self.assertEqual(read(os.path.join(BIN, name)), data, name + " differs from bin/")

    def test_each_zip_brings_every_dll_its_programs_import(self):
        for package in ZIPS:
            with self.subTest(package):
                with zipfile.ZipFile(os.path.join(PACKAGES, package)) as z:
                    beside = {os.path.basename(n).lower() for n in z.namelist()}
                for p, name, data in shipped_pes():
                    if p != package:
                        continue
                    pe = pefile.PE(data=data)
                    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
                        dll = entry.dll.decode().lower()
                        self.assertTrue(dll in SYSTEM_DLLS or dll in beside,
                                        "%s in %s imports %s, which is not beside it" % (name, package, dll))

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
                debug = read(os.path.join(SYMBOLS, SYMBOL_FOLDERS.get(name, ""), link[0]))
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
        data = read(SETUP)
        pe = pefile.PE(data=data)
        strings = version_strings(pe)
        self.assertEqual(VERSION, fixed_version(pe))
        self.assertEqual(VERSION, strings.get("FileVersion"))
        self.assertEqual(VERSION, strings.get("ProductVersion"))
        self.assertEqual("KorvelGUI", strings.get("ProductName"))
        self.assertEqual([], [s for s in section_names(pe, data) if s.startswith((".debug", "/"))])


class Signatures(unittest.TestCase):
    def test_every_shipped_pe_is_signed_with_sha256_and_verifies(self):
        names = []
        for name, data in signed_pes():
            names.append(name)
            with self.subTest(name):
                pe = pefile.PE(data=data, fast_load=True)
                security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
                self.assertGreater(security.Size, 0, name + " has no certificate table")
                with tempfile.NamedTemporaryFile(suffix=".exe") as f:
                    f.write(data)
                    f.flush()
                    code, out = verify(f.name)
                self.assertEqual(0, code, out)
                self.assertIn("Signature verification: ok", out)
                self.assertRegex(out, r"Message digest algorithm\s*:\s*SHA256")
                self.assertIn("Number of verified signatures: 1", out)
        self.assertEqual(9, len(names), names)

    def test_one_changed_byte_fails_verification(self):
        for name, data in signed_pes():
            with self.subTest(name):
                pe = pefile.PE(data=data, fast_load=True)
                code = pe.sections[0]
                at = code.PointerToRawData + code.SizeOfRawData // 2
                changed = bytearray(data)
                changed[at] ^= 0x01
                with tempfile.NamedTemporaryFile(suffix=".exe") as f:
                    f.write(changed)
                    f.flush()
                    rc, out = verify(f.name)
                self.assertNotEqual(0, rc, name + " still verifies with a byte changed:\n" + out)
                self.assertNotIn("Signature verification: ok", out)


def compile_units(debug_file):
    """(name, producer) of each compile unit built in our build folder: its
    compile directory is "build" after the file-prefix map."""
    dump = subprocess.run([OBJDUMP, "--dwarf=info", debug_file], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=True).stdout
    units = []
    for block in dump.split("(DW_TAG_compile_unit)")[1:]:
        head = block.split("Abbrev Number", 1)[0]
        fields = {}
        for key in ("producer", "name", "comp_dir"):
            m = re.search(r"DW_AT_%s\s*:\s*(?:\(indirect[^)]*\):\s*)?(.*)" % key, head)
            fields[key] = m.group(1).strip() if m else ""
        if fields["comp_dir"] == "build" or fields["comp_dir"].startswith("build/"):
            units.append((fields["name"], fields["producer"]))
    return units


class Hardening(unittest.TestCase):
    def test_our_user_mode_code_has_the_strong_stack_protector(self):
        for base in sorted(USER_MODE):
            with self.subTest(base):
                units = compile_units(os.path.join(SYMBOLS, base + ".debug"))
                self.assertNotEqual([], units, "no compile unit of ours in " + base)
                self.assertEqual([], [n for n, p in units if "-fstack-protector-strong" not in p.split()])

    def test_programs_are_terminal_server_aware(self):
        programs = [(name, data) for package, name, data in shipped_pes() if os.path.basename(name) in PROGRAMS]
        programs += [(os.path.basename(SETUP), read(SETUP)), ("Uninstall.exe", read(UNINSTALLER))]
        self.assertEqual(4, len(programs))
        for name, data in programs:
            with self.subTest(name):
                flags = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DllCharacteristics
                self.assertTrue(flags & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, hex(flags))

    def test_console_manifest_names_windows_7_to_11_and_runs_as_invoker(self):
        pe = pefile.PE(os.path.join(BIN, "KorvelGUI.exe"))
        manifests = []
        for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if entry.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
                for item in entry.directory.entries:
                    for lang in item.directory.entries:
                        manifests.append(pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size).decode())
        self.assertEqual(1, len(manifests))
        text = manifests[0]
        self.assertEqual(SUPPORTED_OS, set(re.findall(r'<supportedOS\s+Id="(\{[^}]+\})"', text)))
        self.assertEqual(["asInvoker"], re.findall(r'requestedExecutionLevel\s+level="([^"]+)"', text))


class Contents(unittest.TestCase):
    def test_no_shipped_file_names_the_build_or_the_source_folder(self):
        folders = {os.path.realpath(BUILD), os.path.realpath(SOURCE)}
        needles = set()
        for folder in folders:
            for form in (folder, folder.replace("/", "\\"), "Z:" + folder.replace("/", "\\")):
                needles.add(form.encode())
                needles.add(form.encode("utf-16-le"))
        files = [(package + ":" + name, data) for package, name, data in zip_entries()]
        files += [(os.path.basename(SETUP), read(SETUP)), ("Uninstall.exe", read(UNINSTALLER))]
        for name in sorted(os.listdir(BIN)) + ["i386/" + n for n in os.listdir(os.path.join(BIN, "i386"))]:
            if os.path.isfile(os.path.join(BIN, name)):
                files.append(("bin/" + name, read(os.path.join(BIN, name))))
        for name, data in files:
            with self.subTest(name):
                self.assertEqual([], [n.decode("latin-1") for n in needles if n in data])

    def test_text_files_have_windows_line_ends(self):
        # Notepad before Windows 10 1809 shows a file of bare LFs as one line.
        for package, name, data in zip_entries():
            if name.endswith(".txt"):
                with self.subTest(name):
                    self.assertGreater(data.count(b"\r\n"), 1, name + " has no CRLF")
                    self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), name + " has a bare LF")
                    self.assertEqual(data.count(b"\r"), data.count(b"\r\n"), name + " has a bare CR")

    def test_installer_and_uninstaller_show_the_console_icon(self):
        console = icons(pefile.PE(os.path.join(BIN, "KorvelGUI.exe")))
        self.assertNotEqual([], console)
        for path in (SETUP, UNINSTALLER):
            with self.subTest(os.path.basename(path)):
                self.assertEqual(sorted(console), sorted(icons(pefile.PE(path))))


if __name__ == "__main__":
    unittest.main()
