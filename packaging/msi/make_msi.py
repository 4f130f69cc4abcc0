#!/usr/bin/env python3
"""Makes the Windows Installer package from the staged install components,
the same bytes from the same files:

    make_msi.py WIXL MSIBUILD STAGING ACTIONS ICON VERSION VENDOR UPGRADE_CODE
                URL_ABOUT URL_HELP EPOCH OUT WORK

STAGING holds product/ and tryout/ as make_packages.py staged them; ACTIONS
is the package's custom-action DLL. The package's source (WORK/KorvelGUI.wxs)
is written from them and built with wixl; what wixl 0.101 cannot write is
then set in its tables with msibuild: the try-out's TRYOUT=1 condition, the
place of RemoveExistingProducts, the same version's upgrade row, the error
action that refuses a folder outside Program Files. wixl stamps
the package with a new package code and the current time; both are then set
from the inputs: the product and package codes from a digest of every input,
the times to EPOCH."""
import hashlib
import os
import struct
import subprocess
import sys
import uuid
from xml.sax.saxutils import escape, quoteattr

import olefile

NAME = "KorvelGUI"
# The Start-menu entry, as the setup program makes it.
MENU_FOLDER = NAME
# The setup program's own Add/Remove Programs entry (32-bit view, which this
# 32-bit package reads).
SETUP_ENTRY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvelGUI"
FEATURES = (("Product", "product", 1), ("TryOut", "tryout", 1000))


def identifier(prefix, path):
    """A table key for a path: letters, digits, '_' and '.', at most 72."""
    clean = "".join(c if c.isalnum() or c == "." else "_" for c in path.replace(os.sep, "/"))
    key = prefix + clean
    if len(key) > 72:
        key = prefix + hashlib.sha256(path.encode()).hexdigest()[:40]
    return key


def staged_files(staging):
    """(feature, relative path, full path) of every staged file, in name order."""
    files = []
    for feature, component, _ in FEATURES:
        root = os.path.join(staging, component)
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                full = os.path.join(folder, name)
                files.append((feature, os.path.relpath(full, root), full))
    return sorted(files, key=lambda f: f[1].replace(os.sep, "/"))


def component_guid(upgrade_code, path):
    # One GUID per installed path for ever: an upgrade then replaces each file in place.
    return str(uuid.uuid5(uuid.UUID(upgrade_code), "component " + path.replace(os.sep, "\\"))).upper()


def directory_xml(tree, files_of, indent):
    out = []
    for name in sorted(tree):
        path = tree[name]["path"]
        out.append('%s<Directory Id=%s Name=%s>' % (indent, quoteattr(identifier("d_", path)), quoteattr(name)))
        out += files_of(path, indent + "  ")
        out += directory_xml(tree[name]["sub"], files_of, indent + "  ")
        out.append("%s</Directory>" % indent)
    return out


def wxs(args, files, product_code):
    by_folder = {}
    tree = {}
    for feature, rel, full in files:
        folder = os.path.dirname(rel)
        by_folder.setdefault(folder, []).append((feature, rel, full))
        node, parts = tree, []
        for part in folder.split(os.sep) if folder else []:
            parts.append(part)
            node = node.setdefault(part, {"path": os.sep.join(parts), "sub": {}})["sub"]

    def files_of(folder, indent):
        out = []
        for _, rel, full in by_folder.get(folder, []):
            out.append('%s<Component Id=%s Guid=%s>' % (indent, quoteattr(identifier("c_", rel)),
                                                         quoteattr(component_guid(args["upgrade"], rel))))
            out.append('%s  <File Id=%s Name=%s Source=%s KeyPath="yes"/>'
                       % (indent, quoteattr(identifier("f_", rel)), quoteattr(os.path.basename(rel)),
                          quoteattr(args["source"](full))))
            out.append("%s</Component>" % indent)
        return out

    refs = {feature: [] for feature, _, _ in FEATURES}
    for feature, rel, _ in files:
        refs[feature].append(identifier("c_", rel))
    refs["Product"].append("c_menu")

    about = args["about"] or "[INSTALLDIR]Help.txt"
    help_link = args["help"] or "[INSTALLDIR]Help.txt"
    lines = [
        '<?xml version="1.0" encoding="utf-8"?>',
        "<!-- Made by packaging/msi/make_msi.py. -->",
        # wixl reads the elements by their names alone: no namespace needed.
        "<Wix>",
        '  <Product Id=%s Name="%s" Language="1033" Version=%s Manufacturer=%s UpgradeCode=%s>'
        % (quoteattr(product_code), NAME, quoteattr(args["version"]), quoteattr(args["vendor"]),
           quoteattr(args["upgrade"])),
        '    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"'
        ' Description="%s %s" Manufacturer=%s/>' % (NAME, args["version"], quoteattr(args["vendor"])),
        '    <Media Id="1" Cabinet="korvel.cab" EmbedCab="yes"/>',
        '    <MajorUpgrade DowngradeErrorMessage="A newer version of KorvelGUI is installed, so this older one'
        ' ([ProductVersion]) was not. Nothing was changed. To go back to this version, remove the newer one'
        ' first."/>',
        # The setup program's install and this package's would fight over one folder.
        '    <Property Id="KORVELSETUPVERSION">',
        '      <RegistrySearch Id="KorvelSetupEntry" Root="HKLM" Key=%s Name="DisplayVersion" Type="raw"/>'
        % quoteattr(SETUP_ENTRY),
        "    </Property>",
        '    <Condition Message="KorvelGUI [KORVELSETUPVERSION] is installed by its setup program'
        ' (KorvelGUI-...-setup.exe), not by a Windows Installer package, so this package installed nothing.'
        ' Uninstall it first (Add/Remove Programs, or its Uninstall.exe /S), then install this package again.">'
        "Installed OR NOT KORVELSETUPVERSION</Condition>",
        '    <Icon Id="KorvelGUI.ico" SourceFile=%s/>' % quoteattr(args["source"](args["icon"])),
        '    <Property Id="ARPPRODUCTICON" Value="KorvelGUI.ico"/>',
        '    <Property Id="ARPNOMODIFY" Value="1"/>',
        '    <Binary Id="KorvelActions" SourceFile=%s/>' % quoteattr(args["source"](args["actions"])),
        '    <CustomAction Id="KorvelRepairWhenAgain" Property="REINSTALL" Value="ALL"/>',
        '    <CustomAction Id="KorvelRepairMode" Property="REINSTALLMODE" Value="amus"/>',
        '    <CustomAction Id="KorvelAboutLink" Property="ARPURLINFOABOUT" Value=%s/>' % quoteattr(about),
        '    <CustomAction Id="KorvelHelpLink" Property="ARPHELPLINK" Value=%s/>' % quoteattr(help_link),
        '    <CustomAction Id="KorvelRemoveDriverServiceData" Property="KorvelRemoveDriverService"'
        ' Value="[INSTALLDIR]|[ProductCode]"/>',
        '    <CustomAction Id="KorvelRemoveDriverService" BinaryKey="KorvelActions" DllEntry="RemoveDriverService"'
        ' Execute="deferred" Impersonate="no" Return="check"/>',
        '    <CustomAction Id="KorvelMarkUpgrade" BinaryKey="KorvelActions" DllEntry="MarkUpgrade"'
        ' Return="check"/>',
        '    <CustomAction Id="KorvelUnmarkUpgrade" BinaryKey="KorvelActions" DllEntry="UnmarkUpgrade"'
        ' Execute="deferred" Impersonate="no" Return="ignore"/>',
        '    <CustomAction Id="KorvelUnmarkUpgradeOnRollback" BinaryKey="KorvelActions" DllEntry="UnmarkUpgrade"'
        ' Execute="rollback" Impersonate="no" Return="ignore"/>',
        '    <CustomAction Id="KorvelRunAsAdministratorData" Property="KorvelRunAsAdministrator"'
        ' Value="[KorvelMenu]KorvelGUI.lnk"/>',
        '    <CustomAction Id="KorvelRunAsAdministrator" BinaryKey="KorvelActions" DllEntry="MarkRunAsAdministrator"'
        ' Execute="deferred" Impersonate="no" Return="check"/>',
        '    <Directory Id="TARGETDIR" Name="SourceDir">',
        '      <Directory Id="ProgramFilesFolder">',
        '        <Directory Id="INSTALLDIR" Name="%s">' % NAME,
    ]
    lines += files_of("", "          ")
    lines += directory_xml(tree, files_of, "          ")
    lines += [
        "        </Directory>",
        "      </Directory>",
        '      <Directory Id="ProgramMenuFolder">',
        '        <Directory Id="KorvelMenu" Name="%s">' % MENU_FOLDER,
        '          <Component Id="c_menu" Guid=%s>' % quoteattr(component_guid(args["upgrade"], "menu")),
        '            <Shortcut Id="s_console" Name="KorvelGUI" Target="[INSTALLDIR]KorvelGUI.exe"'
        ' WorkingDirectory="INSTALLDIR"/>',
        # The folder is the component's key path: nothing in the registry to leave behind.
        '            <CreateFolder/>',
        '            <RemoveFolder Id="r_menu" On="uninstall"/>',
        "          </Component>",
        "        </Directory>",
        "      </Directory>",
        "    </Directory>",
    ]
    # The try-out is the product's child feature: ADDLOCAL=TryOut alone
    # installs the product with it, as a child never comes without its parent.
    lines.append('    <Feature Id="Product" Level="1" Absent="disallow">')
    lines += ['      <ComponentRef Id=%s/>' % quoteattr(ref) for ref in refs["Product"]]
    lines.append('      <Feature Id="TryOut" Level="%d">' % dict((f, l) for f, _, l in FEATURES)["TryOut"])
    lines += ['        <ComponentRef Id=%s/>' % quoteattr(ref) for ref in refs["TryOut"]]
    lines += ["      </Feature>", "    </Feature>"]
    # Each action at its number: wixl 0.101 places one given Before= or
    # After= at a number that changes from run to run.
    lines.append("    <InstallExecuteSequence>")
    for action, condition in CONDITIONS.items():
        lines.append('      <Custom Action="%s" Sequence="%d">%s</Custom>'
                     % (action, SEQUENCE[action], escape(condition)))
    lines += [
        "    </InstallExecuteSequence>",
        "  </Product>",
        "</Wix>",
    ]
    return "\n".join(lines) + "\n"


# The package run again for what it has installed, with no features named:
# everything is installed again.
REPAIR_CONDITION = ("Installed AND NOT REMOVE AND NOT REINSTALL AND NOT ADDLOCAL AND NOT ADDSOURCE"
                    " AND NOT ADVERTISE AND NOT UPGRADINGPRODUCTCODE")
# A removal, not the removal of the older package in an upgrade: the driver
# service stays as it was through an upgrade.
REMOVAL = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'

# An install folder (resolved by CostFinalize) outside Program Files, or
# Program Files itself; ~<< is "starts with", whatever the case.
OUTSIDE_PROGRAM_FILES = ('NOT Installed AND NOT ((INSTALLDIR ~<< ProgramFilesFolder'
                         ' AND INSTALLDIR ~<> ProgramFilesFolder) OR (VersionNT64 AND INSTALLDIR ~<< ProgramFiles64Folder'
                         ' AND INSTALLDIR ~<> ProgramFiles64Folder))')

# An install that replaces an older version.
UPGRADE = 'WIX_UPGRADE_DETECTED AND NOT REMOVE~="ALL"'

# Where each action runs in the install's script. The older package goes at
# its start, so that a failed upgrade gives it back, between the mark that
# tells its removal to keep the driver service and the mark's removal. The
# driver service goes first of all in a removal's script, so that a refusal
# comes before anything has changed.
SEQUENCE = {
    "KorvelRepairWhenAgain": 790,
    "KorvelRepairMode": 791,
    "KorvelRefuseFolder": 1005,
    "KorvelAboutLink": 1010,
    "KorvelHelpLink": 1011,
    "KorvelUnmarkUpgradeOnRollback": 1502,
    "KorvelMarkUpgrade": 1504,
    "RemoveExistingProducts": 1510,
    "KorvelUnmarkUpgrade": 1512,
    "KorvelRemoveDriverServiceData": 1506,
    "KorvelRemoveDriverService": 1507,
    "KorvelRunAsAdministratorData": 4510,
    "KorvelRunAsAdministrator": 4520,
}


# When each of the package's actions runs ("" always).
CONDITIONS = {
    "KorvelRepairWhenAgain": REPAIR_CONDITION,
    "KorvelRepairMode": REPAIR_CONDITION,
    "KorvelAboutLink": "",
    "KorvelHelpLink": "",
    "KorvelUnmarkUpgradeOnRollback": UPGRADE,
    "KorvelMarkUpgrade": UPGRADE,
    "KorvelUnmarkUpgrade": UPGRADE,
    "KorvelRemoveDriverServiceData": REMOVAL,
    "KorvelRemoveDriverService": REMOVAL,
    "KorvelRunAsAdministratorData": 'NOT REMOVE~="ALL"',
    "KorvelRunAsAdministrator": 'NOT REMOVE~="ALL"',
}


def msibuild(tool, msi, query):
    subprocess.run([tool, msi, "-q", query], check=True, stdout=subprocess.DEVNULL)


def fix_tables(tool, msi, upgrade_code, version):
    for action, number in SEQUENCE.items():
        if action in CONDITIONS or action == "KorvelRefuseFolder":
            continue
        msibuild(tool, msi, "UPDATE `InstallExecuteSequence` SET `Sequence` = %d WHERE `Action` = '%s'"
                 % (number, action))
    # Only administrators may change a folder under Program Files: the console
    # and the driver it installs come from no other (an error action, type
    # 19, which wixl 0.101 cannot write).
    msibuild(tool, msi, "INSERT INTO `CustomAction` (`Action`, `Type`, `Target`) VALUES ('KorvelRefuseFolder', 19,"
             " 'The install folder must be a folder under Program Files ([ProgramFilesFolder]), where only"
             " administrators may change files; [INSTALLDIR] is not. Nothing was installed.')")
    msibuild(tool, msi, "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES"
             " ('KorvelRefuseFolder', '%s', %d)" % (OUTSIDE_PROGRAM_FILES, SEQUENCE["KorvelRefuseFolder"]))
    # The try-out, off by default, is on with TRYOUT=1 as with ADDLOCAL=TryOut.
    msibuild(tool, msi, "CREATE TABLE `Condition` (`Feature_` CHAR(38) NOT NULL, `Level` SHORT NOT NULL,"
             " `Condition` CHAR(255) PRIMARY KEY `Feature_`, `Level`)")
    msibuild(tool, msi, "INSERT INTO `Condition` (`Feature_`, `Level`, `Condition`) VALUES ('TryOut', 1, 'TRYOUT=1')")
    # The same version again, built anew, replaces the installed one
    # (msidbUpgradeAttributesMigrateFeatures | VersionMaxInclusive).
    msibuild(tool, msi, "DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'")
    msibuild(tool, msi, "INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`)"
             " VALUES ('{%s}', '%s', 513, 'WIX_UPGRADE_DETECTED')" % (upgrade_code, version))


def filetime(epoch):
    return (epoch + 11644473600) * 10000000


def fix_summary(msi, package_code, epoch):
    """The summary's package code and times, in place (same sizes)."""
    ole = olefile.OleFileIO(msi, write_mode=True)
    name = "\x05SummaryInformation"
    data = bytearray(ole.openstream(name).read())
    section = struct.unpack_from("<I", data, 44)[0]
    count = struct.unpack_from("<I", data, section + 4)[0]
    seen = set()
    for i in range(count):
        pid, offset = struct.unpack_from("<II", data, section + 8 + 8 * i)
        at = section + offset
        kind = struct.unpack_from("<I", data, at)[0]
        if pid == 9 and kind == 30:  # PID_REVNUMBER, the package code
            size = struct.unpack_from("<I", data, at + 4)[0]
            value = ("{%s}" % package_code).encode("ascii") + b"\0"
            if size != len(value):
                raise SystemExit("%s: a package code of %d bytes" % (msi, size))
            data[at + 8:at + 8 + size] = value
            seen.add(pid)
        elif pid in (11, 12, 13) and kind == 64:  # last printed, created, last saved
            struct.pack_into("<Q", data, at + 4, filetime(epoch))
            seen.add(pid)
    if not {9, 12, 13} <= seen:
        raise SystemExit("%s: its summary has no package code or times (%s)" % (msi, sorted(seen)))
    ole.write_stream(name, bytes(data))
    ole.close()


def main():
    (wixl, tool, staging, actions, icon, version, vendor, upgrade, about, help_link, epoch, out,
     work) = sys.argv[1:14]
    upgrade = upgrade.strip("{}").upper()
    args = {"version": version, "vendor": vendor, "upgrade": upgrade, "icon": icon, "actions": actions,
            "about": about, "help": help_link,
            # wixl finds a source only by a path relative to where it runs.
            "source": lambda path: os.path.relpath(path, work)}
    files = staged_files(staging)
    os.makedirs(work, exist_ok=True)
    # Every input in one digest: the same inputs give the same codes.
    digest = hashlib.sha256()
    digest.update(wxs(args, files, "00000000-0000-0000-0000-000000000000").encode())
    for path in [actions, icon] + [full for _, _, full in files]:
        with open(path, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    namespace = uuid.UUID(upgrade)
    product_code = str(uuid.uuid5(namespace, "product " + digest.hexdigest())).upper()
    package_code = str(uuid.uuid5(namespace, "package " + digest.hexdigest())).upper()

    source = os.path.join(work, NAME + ".wxs")
    with open(source, "w", encoding="utf-8") as f:
        f.write(wxs(args, files, product_code))
    tmp = out + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    subprocess.run([wixl, "--arch", "x86", "-o", os.path.abspath(tmp), NAME + ".wxs"], check=True, cwd=work)
    fix_tables(tool, tmp, upgrade, version)
    fix_summary(tmp, package_code, int(epoch))
    os.utime(tmp, (int(epoch), int(epoch)))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
