#!/usr/bin/env python3
"""Makes an installer of another version from the build's installer script,
for the upgrade and downgrade tests (never shipped, unsigned):

    other_version.py MAKENSIS INSTALLER_NSI CONFIG_NSH FILES_NSH OUT_EXE VERSION WORK_DIR

It installs the build's files, but for the try-out's drivers, which carry a
few bytes more (a version of the stand-in with other bytes), so that an
upgrade from it has a driver file to replace."""
import os
import re
import shutil
import subprocess
import sys


def main():
    makensis, nsi, config, files, out, version, work = sys.argv[1:8]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    lines = []
    for line in open(files).read().splitlines():
        m = re.match(r'(\s*!insertmacro \$\{ACTION\} driver "([^"]*)" "([^"]*)" )"([^"]*)"$', line)
        if m:
            copy = os.path.join(work, m.group(2), m.group(3))
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            with open(m.group(4), "rb") as f:
                data = f.read()
            with open(copy, "wb") as f:
                f.write(data + ("\0stand-in of version %s\0" % version).encode())
            line = '%s"%s"' % (m.group(1), copy)
        lines.append(line)
    other_files = os.path.join(work, "files.nsh")
    with open(other_files, "w") as f:
        f.write("\n".join(lines) + "\n")
    defines = []
    for line in open(config).read().splitlines():
        if line.startswith("!define VERSION "):
            line = '!define VERSION "%s"' % version
        elif line.startswith("!define KORVEL_FILES_NSH "):
            line = '!define KORVEL_FILES_NSH "%s"' % other_files
        elif line.startswith("!define KORVEL_OUTFILE "):
            line = '!define KORVEL_OUTFILE "%s"' % out
        elif line.startswith("!define KORVEL_FINALIZE "):
            continue
        elif line.startswith("!define KORVEL_UNINSTFINALIZE "):
            line = "!define KORVEL_UNINSTFINALIZE 'true \"%1\"'"
        defines.append(line)
    other_config = os.path.join(work, "config.nsh")
    with open(other_config, "w") as f:
        f.write("\n".join(defines) + "\n")
    subprocess.run([makensis, "-V2", "-WX", "-INPUTCHARSET", "UTF8", "-DKORVEL_CONFIG=" + other_config, nsi],
                   check=True, cwd=work)


if __name__ == "__main__":
    main()
