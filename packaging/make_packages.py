#!/usr/bin/env python3
"""Stages the install components and makes the two ZIPs and the installer's
file lists from them, the same bytes from the same files:

    make_packages.py CMAKE BUILD_DIR STAGING_DIR EPOCH PRODUCT_ZIP TRYOUT_ZIP FILES_NSH

Each component is installed (cmake --install) into STAGING_DIR/<component>,
every file and folder there gets the time EPOCH (the packages' file times),
and each ZIP holds its component under one top-level folder, KorvelGUI/, in
name order, with the time EPOCH and no other metadata. FILES_NSH lists each
component's files for packaging/installer.nsi: a driver file (*.sys) is
put and removed with care, the rest plainly."""
import os
import shutil
import subprocess
import sys
import time
import zipfile

TOP = "KorvelGUI"
COMPONENTS = ("product", "tryout")


def stage(cmake, build, staging, component, epoch):
    root = os.path.join(staging, component)
    shutil.rmtree(root, ignore_errors=True)
    subprocess.run([cmake, "--install", build, "--component", component, "--prefix", root],
                   check=True, stdout=subprocess.DEVNULL)
    entries = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in dirs + sorted(files):
            entries.append(os.path.relpath(os.path.join(folder, name), root))
    for entry in entries + ["."]:
        os.utime(os.path.join(root, entry), (epoch, epoch), follow_symlinks=False)
    return root, sorted(entries, key=lambda e: e.replace(os.sep, "/"))


def write_zip(path, root, entries, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a ZIP's times begin in 1980
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for entry in [""] + entries:
            full = os.path.join(root, entry)
            name = "/".join([TOP] + ([entry.replace(os.sep, "/")] if entry else []))
            is_dir = os.path.isdir(full)
            info = zipfile.ZipInfo(name + "/" if is_dir else name, date_time=stamp)
            info.create_system = 0
            info.external_attr = 0x10 if is_dir else 0x20
            if is_dir:
                z.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(full, "rb") as f:
                    z.writestr(info, f.read(), compresslevel=9)
    os.replace(tmp, path)


def nsis_lists(out, staged):
    lines = ["; Made by make_packages.py: each component's files, for installer.nsi.",
             "; ${ACTION} kind folder name source, kind file or driver, folder \"\" for the top."]
    for component, (root, entries) in staged.items():
        lines.append("!macro KorvelFiles_%s ACTION" % component)
        for entry in entries:
            full = os.path.join(root, entry)
            if os.path.isdir(full):
                continue
            folder, name = os.path.split(entry)
            kind = "driver" if name.lower().endswith(".sys") else "file"
            lines.append('  !insertmacro ${ACTION} %s "%s" "%s" "%s"'
                         % (kind, folder.replace(os.sep, "\\"), name, full))
        lines.append("!macroend")
        lines.append("!macro KorvelFolders_%s ACTION" % component)
        folders = [e for e in entries if os.path.isdir(os.path.join(root, e))]
        for folder in sorted(folders, key=lambda f: -f.count(os.sep)):
            lines.append('  !insertmacro ${ACTION} "%s"' % folder.replace(os.sep, "\\"))
        lines.append("!macroend")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    cmake, build, staging, epoch, product_zip, tryout_zip, files_nsh = sys.argv[1:8]
    epoch = int(epoch)
    staged = {c: stage(cmake, build, staging, c, epoch) for c in COMPONENTS}
    write_zip(product_zip, *staged["product"], epoch)
    write_zip(tryout_zip, *staged["tryout"], epoch)
    nsis_lists(files_nsh, staged)


if __name__ == "__main__":
    main()
