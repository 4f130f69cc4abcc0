#!/usr/bin/env python3
"""Reads the built console and library back and checks what they carry:
PE32 kind, the seven imports by name, dialog templates 100, 102 and 1008
control by control, string 101, icon group 128, manifest and version."""
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

BIN = sys.argv.pop(1) if len(sys.argv) > 1 else "bin"
EXPORTS = {"Init", "Deinit", "Install", "Start", "Stop", "Uninstall", "GetStatus"}

BUTTON, STATIC = 0x80, 0x82


def resources(pe, type_id):
    """{id: bytes} of one resource type, first language."""
    out = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if t.id != type_id:
            continue
        for e in t.directory.entries:
            lang = e.directory.entries[0]
            out[e.id if e.id is not None else str(e.name)] = (
                pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size), lang.id)
    return out


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def sz_or_ord(self):
        first = self.take("H")
        if first == 0:
            return None
        if first == 0xFFFF:
            return self.take("H")
        chars = [first]
        while True:
            c = self.take("H")
            if c == 0:
                return "".join(map(chr, chars))
            chars.append(c)

    def align(self):
        self.pos = (self.pos + 3) & ~3


def parse_dialog_ex(data):
    r = Reader(data)
    ver, sig, _help, exstyle, style, count, x, y, cx, cy = r.take("HHIIIHhhhh")
    assert (ver, sig) == (1, 0xFFFF), "not an extended template"
    dlg = {"help": _help, "exstyle": exstyle, "style": style, "rect": (x, y, cx, cy), "menu": r.sz_or_ord(),
           "class": r.sz_or_ord(), "caption": r.sz_or_ord()}
    if style & 0x40:  # DS_SETFONT
        size, weight, italic, charset = r.take("HHBB")
        dlg["font"] = (size, weight, italic, charset, r.sz_or_ord())
    items = []
    for _ in range(count):
        r.align()
        ihelp, iexstyle, istyle, ix, iy, icx, icy, iid = r.take("IIIhhhhi")
        cls, text = r.sz_or_ord(), r.sz_or_ord()
        extra = r.take("H")
        r.pos += extra
        items.append({"id": iid, "class": cls, "text": text, "style": istyle, "exstyle": iexstyle,
                      "rect": (ix, iy, icx, icy), "help": ihelp, "extra": extra})
    dlg["items"] = items
    dlg["trailing"] = len(data) - r.pos  # bytes after the last item: at most its padding
    return dlg


def cls(name_or_ord):
    """Class names compare without case, as Windows compares them (windres
    stores custom class names in capitals)."""
    names = {"button": BUTTON, "static": STATIC}
    if isinstance(name_or_ord, str):
        return names.get(name_or_ord.lower(), name_or_ord.lower())
    return name_or_ord


FONT = (8, 400, 0, 1, "MS Shell Dlg")
ANY = object()  # a text of our choosing; None is no text

DIALOGS = {
    102: {"caption": "KorvelGUI", "rect": (0, 0, 232, 119), "style": 0x90C800C8, "exstyle": 0x00040000,
          "items": [
              (1, BUTTON, "OK", (123, 100, 50, 14), 0x50010001, 0),
              (2, BUTTON, "Cancel", (177, 100, 50, 14), 0x50010000, 0),
              (-1, BUTTON, "Driver Operations", (7, 7, 107, 89), 0x50000007, 0),
              (-1, BUTTON, "Monitoring", (120, 6, 108, 90), 0x50000007, 0),
              (1000, BUTTON, "Install", (12, 18, 97, 14), 0x50010000, 0),
              (1001, BUTTON, "Start", (12, 36, 97, 14), 0x50010000, 0),
              (1002, BUTTON, "Stop", (12, 54, 97, 14), 0x50010000, 0),
              (1003, BUTTON, "Uninstall", (12, 72, 97, 14), 0x50010000, 0),
              (1004, BUTTON, "Start", (126, 18, 97, 14), 0x50010000, 0),
              (1005, BUTTON, "Stop", (126, 36, 97, 14), 0x50010000, 0),
              (1006, STATIC, "Status:", (6, 102, 108, 8), 0x50020000, 0)]},
    100: {"caption": "About KorvelGUI", "rect": (0, 0, 170, 62), "style": 0x80C800C8, "exstyle": 0,
          "items": [
              (-1, STATIC, 128, (14, 14, 21, 20), 0x50000003, 0),
              (-1, STATIC, "KorvelGUI, Version 1.0", (42, 14, 114, 8), 0x50020080, 0),
              (-1, STATIC, ANY, (42, 26, 114, 8), 0x50020000, 0),
              (1, BUTTON, "OK", (113, 41, 50, 14), 0x50030001, 0)]},
    1008: {"caption": "Greylisted process", "rect": (0, 0, 318, 178), "style": 0x80C800C8, "exstyle": 0,
           "items": [
               (1, BUTTON, "OK", (131, 157, 49, 14), 0x50010001, 0),
               (-1, STATIC, "All checked processes will be stopped in", (7, 7, 210, 12), 0x50020000, 0),
               (-1, STATIC, "seconds.", (233, 7, 31, 12), 0x50020000, 0),
               (1009, STATIC, "180", (219, 7, 11, 12), 0x50020000, 0x00001000),
               (1007, "syslistview32", None, (7, 19, 304, 113), 0x50810801, 0),  # WS_BORDER, WS_TABSTOP, LVS_REPORT, LVS_ALIGNLEFT
               (1025, BUTTON, "Uncheck All", (261, 136, 50, 14), 0x50010000, 0)]},
}


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls_):
        cls_.exe = pefile.PE(BIN + "/KorvelGUI.exe")
        cls_.dll = pefile.PE(BIN + "/ostrel.dll")

    def test_pe32_gui_program_and_dll(self):
        self.assertEqual(0x14C, self.exe.FILE_HEADER.Machine)
        self.assertEqual(0x10B, self.exe.OPTIONAL_HEADER.Magic)
        self.assertEqual(2, self.exe.OPTIONAL_HEADER.Subsystem)  # Windows GUI
        self.assertEqual(0x14C, self.dll.FILE_HEADER.Machine)
        self.assertTrue(self.dll.FILE_HEADER.Characteristics & 0x2000)  # DLL

    def test_library_exports_seven_plain_names(self):
        names = {e.name.decode() for e in self.dll.DIRECTORY_ENTRY_EXPORT.symbols}
        self.assertEqual(EXPORTS, names)

    def test_console_imports_all_seven_by_name_at_load_time(self):
        entries = [d for d in self.exe.DIRECTORY_ENTRY_IMPORT if d.dll.decode().lower() == "ostrel.dll"]
        self.assertEqual(1, len(entries))
        self.assertEqual(EXPORTS, {i.name.decode() for i in entries[0].imports if i.name})
        self.assertFalse([i for i in entries[0].imports if i.import_by_ordinal])

    def test_dialog_templates(self):
        dialogs = resources(self.exe, pefile.RESOURCE_TYPE["RT_DIALOG"])
        for number, want in DIALOGS.items():
            with self.subTest(dialog=number):
                data, lang = dialogs[number]
                self.assertEqual(1033, lang)
                got = parse_dialog_ex(data)
                self.assertEqual(want["caption"], got["caption"])
                self.assertEqual(want["rect"], got["rect"])
                self.assertEqual(hex(want["style"]), hex(got["style"]))
                self.assertEqual(hex(want["exstyle"]), hex(got["exstyle"]))
                self.assertIsNone(got["menu"])
                self.assertIsNone(got["class"])
                self.assertEqual(0, got["help"])
                self.assertIn(got["trailing"], range(4), "bytes after the last item")
                self.assertEqual(FONT, got["font"])
                self.assertEqual(len(want["items"]), len(got["items"]))
                for i, (iid, icls, text, rect, style, exstyle) in enumerate(want["items"]):
                    item = got["items"][i]
                    where = "dialog %d item %d" % (number, i + 1)
                    self.assertEqual(iid, item["id"] if item["id"] < 0x8000 else item["id"] - 0x10000, where)
                    self.assertEqual(icls, cls(item["class"]), where)
                    if text is not ANY:
                        self.assertEqual(text, item["text"], where)
                    self.assertEqual(hex(style), hex(item["style"]), where)
                    self.assertEqual(hex(exstyle), hex(item["exstyle"]), where)
                    self.assertEqual(rect, item["rect"], where)
                    self.assertEqual((0, 0), (item["help"], item["extra"]), where + ": help id, creation data")

    def test_about_second_line_has_text(self):
        data, _ = resources(self.exe, pefile.RESOURCE_TYPE["RT_DIALOG"])[100]
        self.assertTrue(parse_dialog_ex(data)["items"][2]["text"])

    def test_string_101_is_the_only_string(self):
        tables = resources(self.exe, pefile.RESOURCE_TYPE["RT_STRING"])
        self.assertEqual([101 // 16 + 1], list(tables))
        data, lang = tables[101 // 16 + 1]
        self.assertEqual(1033, lang)
        r = Reader(data)
        strings = []
        for _ in range(16):
            n = r.take("H")
            strings.append("".join(chr(r.take("H")) for _ in range(n)))
        self.assertEqual("&About KorvelGUI...", strings[101 % 16])
        self.assertEqual(1, len([s for s in strings if s]))

    def test_icon_group_128_has_every_image(self):
        group, _ = resources(self.exe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])[128]
        icons = resources(self.exe, pefile.RESOURCE_TYPE["RT_ICON"])
        _res, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual(1, kind)
        got = set()
        for i in range(count):
            w, h, colours, _r, planes, bpp, size, nid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            w, h = w or 256, h or 256
            image, _ = icons[nid]
            self.assertEqual(size, len(image))
            if image[:8] == b"\x89PNG\r\n\x1a\n":
                pw, ph = struct.unpack_from(">II", image, 16)
                self.assertEqual((w, h, 32), (pw, ph, bpp))
                self.assertEqual(6, image[25], "RGBA")
            else:
                _hs, bw, bh, _p, bbpp = struct.unpack_from("<IiiHH", image, 0)
                self.assertEqual((w, h * 2, bpp), (bw, bh, bbpp))
            got.add((w, bpp))
        want = {(s, b) for s in (16, 24, 32, 48) for b in (4, 8, 32)} | {(256, 32)}
        self.assertEqual(want, got)
        self.assertEqual(len(want), count)

    def test_manifest(self):
        data, _ = resources(self.exe, 24)[1]
        root = ET.fromstring(data)
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3"}
        level = root.find(".//v3:requestedExecutionLevel", ns)
        self.assertEqual("asInvoker", level.get("level"))
        self.assertEqual("false", level.get("uiAccess"))
        dep = root.find("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
        self.assertEqual("Microsoft.Windows.Common-Controls", dep.get("name"))
        self.assertEqual("6.0.0.0", dep.get("version"))
        self.assertEqual("x86", dep.get("processorArchitecture"))
        self.assertEqual("*", dep.get("language"))

    def test_version(self):
        fixed = self.exe.VS_FIXEDFILEINFO[0]
        self.assertEqual((0x00010000, 0x00000001), (fixed.FileVersionMS, fixed.FileVersionLS))
        self.assertEqual((0x00010000, 0x00000001), (fixed.ProductVersionMS, fixed.ProductVersionLS))
        self.assertEqual(1, fixed.FileType)  # VFT_APP
        strings = {}
        for info in self.exe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        self.assertEqual("KorvelGUI.exe", strings["InternalName"])
        self.assertEqual("KorvelGUI.exe", strings["OriginalFilename"])
        self.assertEqual("1.0.0.1", strings["FileVersion"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
