#!/usr/bin/env python3
"""Reads the Windows Installer package back on the build machine:

    check_msi.py MSI CERT BIN EPOCH UPGRADE_CODE VERSION

- signed: osslsigncode verifies it against the build's certificate, and one
  changed byte makes that fail; its custom-action DLL is signed too;
- it holds bin/'s files byte for byte, the try-out's in the feature TryOut,
  which is off unless TRYOUT=1;
- the summary's times are the build's time and its package code is the one
  the inputs give, not wixl's random one;
- the product's properties, the upgrade rows and the launch conditions are
  the ones deployment tools and Help.txt rely on."""
import calendar
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import olefile
import pefile

MSI, CERT, BIN, EPOCH, UPGRADE_CODE, VERSION = sys.argv[1:7]
del sys.argv[1:7]
TRYOUT = {"korvelctl.exe", "i386/korvel.sys", "amd64/korvel.sys"}


def verify(path):
    run = subprocess.run(["osslsigncode", "verify", "-CAfile", CERT, "-in", path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode, run.stdout


def table(name):
    """The rows of a table, each a tuple of its columns' texts."""
    out = subprocess.run(["msiinfo", "export", MSI, name], check=True, stdout=subprocess.PIPE, text=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines()[3:]]


def bin_files():
    files = set()
    for folder, _, names in os.walk(BIN):
        for name in names:
            files.add(os.path.relpath(os.path.join(folder, name), BIN).replace(os.sep, "/"))
    return files


class Package(unittest.TestCase):
    def test_it_is_signed_and_one_changed_byte_breaks_the_signature(self):
        code, out = verify(MSI)
        self.assertEqual(0, code, out)
        with tempfile.TemporaryDirectory() as work:
            changed = os.path.join(work, "changed.msi")
            shutil.copy(MSI, changed)
            with open(changed, "r+b") as f:
                # A byte of the cabinet's files, in the middle of the package.
                f.seek(os.path.getsize(changed) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0xFF]))
            self.assertNotEqual(0, verify(changed)[0])

    def test_its_custom_actions_are_signed_and_exported_by_name(self):
        with tempfile.TemporaryDirectory() as work:
            dll = os.path.join(work, "actions.dll")
            with open(dll, "wb") as f:
                subprocess.run(["msiinfo", "extract", MSI, "Binary.KorvelActions"], check=True, stdout=f)
            code, out = verify(dll)
            self.assertEqual(0, code, out)
            pe = pefile.PE(dll)
            exports = {e.name.decode() for e in pe.DIRECTORY_ENTRY_EXPORT.symbols}
            self.assertLessEqual({"RemoveDriverService", "MarkRunAsAdministrator", "MarkUpgrade", "UnmarkUpgrade"},
                                 exports)
            # Nothing beside it to load: no runtime DLL of ours.
            imports = {i.dll.decode().lower() for i in pe.DIRECTORY_ENTRY_IMPORT}
            self.assertEqual(set(), imports & {"libgcc_s_dw2-1.dll", "libwinpthread-1.dll", "libstdc++-6.dll"})

    def test_it_holds_the_files_of_bin_the_try_out_in_its_own_feature(self):
        with tempfile.TemporaryDirectory() as work:
            subprocess.run(["msiextract", "-C", work, MSI], check=True, stdout=subprocess.DEVNULL)
            root = os.path.join(work, "Program Files", "KorvelGUI")
            got = set()
            for folder, _, names in os.walk(root):
                for name in names:
                    rel = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                    got.add(rel)
                    with open(os.path.join(folder, name), "rb") as a, open(os.path.join(BIN, rel), "rb") as b:
                        self.assertTrue(a.read() == b.read(), rel + " differs from bin/")
            self.assertEqual(bin_files(), got)
        components = {row[1]: row[0] for row in table("FeatureComponents")}
        files = {row[1]: row[0] for row in table("File")}
        self.assertEqual(len(bin_files()), len(files))
        for component, feature in components.items():
            if component == "c_menu":
                continue
            name = [f for f in bin_files() if "c_" + f.replace("/", "_").replace("-", "_") == component]
            self.assertEqual(1, len(name), component)
            self.assertEqual("TryOut" if name[0] in TRYOUT else "Product", feature, component)
        features = {row[0]: row[5] for row in table("Feature")}
        self.assertEqual({"Product": "1", "TryOut": "1000"}, features)
        self.assertEqual([("TryOut", "1", "TRYOUT=1")], table("Condition"))

    def test_its_summary_has_the_builds_time_and_a_package_code_of_its_inputs(self):
        ole = olefile.OleFileIO(MSI)
        meta = ole.get_metadata()
        ole.close()
        for stamp in (meta.create_time, meta.last_saved_time):
            self.assertEqual(int(EPOCH), calendar.timegm(stamp.timetuple()))
        code = meta.revision_number.decode()
        product = dict(table("Property"))["ProductCode"]
        # Both name-based (version 5) UUIDs, not wixl's random (version 4) one.
        self.assertRegex(code, r"^\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$")
        self.assertRegex(product, r"^\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}$")
        self.assertNotEqual(code, product)

    def test_its_properties_upgrades_and_launch_conditions(self):
        props = dict(table("Property"))
        self.assertEqual("KorvelGUI", props["ProductName"])
        self.assertEqual("Korvel", props["Manufacturer"])
        self.assertEqual(VERSION, props["ProductVersion"])
        self.assertEqual("{%s}" % UPGRADE_CODE, props["UpgradeCode"])
        self.assertEqual("1", props["ALLUSERS"])
        upgrades = {row[6]: row for row in table("Upgrade")}
        # Anything up to this version, this one included, is replaced ...
        self.assertEqual(("{%s}" % UPGRADE_CODE, "", VERSION, "", "513"), upgrades["WIX_UPGRADE_DETECTED"][:5])
        # ... and anything newer refuses the install.
        self.assertEqual(("{%s}" % UPGRADE_CODE, VERSION, "", "", "2"), upgrades["WIX_DOWNGRADE_DETECTED"][:5])
        conditions = dict(table("LaunchCondition"))
        self.assertIn("A newer version of KorvelGUI is installed", conditions["NOT WIX_DOWNGRADE_DETECTED"])
        self.assertIn("installed by its setup program", conditions["Installed OR NOT KORVELSETUPVERSION"])
        search = {row[0]: row for row in table("RegLocator")}["KorvelSetupEntry"]
        self.assertEqual(("2", r"Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvelGUI", "DisplayVersion"),
                         search[1:4])


if __name__ == "__main__":
    unittest.main()
