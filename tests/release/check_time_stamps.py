#!/usr/bin/env python3
"""Every shipped PE file's header time stamp is 0 or the build's configured
time, whatever time it was built at: the files in bin/, those in the ZIPs,
the installer and the uninstaller it writes.

    check_time_stamps.py BIN PACKAGES UNINSTALLER EPOCH"""
import os
import struct
import sys
import unittest
import zipfile

BIN, PACKAGES, UNINSTALLER, EPOCH = sys.argv[1:5]
del sys.argv[1:5]
EPOCH = int(EPOCH)
PE_SUFFIXES = (".exe", ".dll", ".sys")


def time_stamp(data):
    """The COFF file header's TimeDateStamp, or None for a file that is no PE."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    (offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<I", data, offset + 8)[0]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def shipped_pes():
    """(name, bytes) of every shipped PE."""
    for folder, _, files in os.walk(BIN):
        for name in sorted(files):
            if name.lower().endswith(PE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, BIN), read(path)
    for package in sorted(os.listdir(PACKAGES)):
        path = os.path.join(PACKAGES, package)
        if package.endswith(".zip"):
            with zipfile.ZipFile(path) as z:
                for name in z.namelist():
                    if name.lower().endswith(PE_SUFFIXES):
                        yield package + ":" + name, z.read(name)
        elif package.lower().endswith(".exe"):
            yield package, read(path)
    yield os.path.basename(UNINSTALLER), read(UNINSTALLER)


class TimeStamps(unittest.TestCase):
    def test_every_shipped_pe_has_no_time_or_the_configured_one(self):
        seen = set()
        for name, data in shipped_pes():
            with self.subTest(name):
                stamp = time_stamp(data)
                self.assertIsNotNone(stamp, name + " is no PE file")
                self.assertIn(stamp, (0, EPOCH),
                              "%s: header time %d, not 0 or the configured %d" % (name, stamp, EPOCH))
                seen.add(os.path.basename(name.split(":")[-1]).lower())
        # The check saw what ships: the product, the try-out and the installer.
        for expected in ("korvelgui.exe", "ostrel.dll", "korvelctl.exe", "korvel.sys", "uninstall.exe"):
            self.assertIn(expected, seen)
        self.assertTrue(any(name.endswith("-setup.exe") for name in seen), "no installer in " + PACKAGES)

    def test_reads_the_header_time_where_windows_does(self):
        # A PE whose header says 0x12345678 at the COFF header's TimeDateStamp.
        data = bytearray(0x200)
        data[0:2] = b"MZ"
        struct.pack_into("<I", data, 0x3C, 0x80)
        data[0x80:0x84] = b"PE\0\0"
        struct.pack_into("<HHI", data, 0x84, 0x14C, 3, 0x12345678)
        self.assertEqual(time_stamp(bytes(data)), 0x12345678)
        self.assertIsNone(time_stamp(b"MZ" + bytes(0x100)))


if __name__ == "__main__":
    unittest.main()
