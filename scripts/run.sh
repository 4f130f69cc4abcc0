#!/bin/sh
# Installs what is missing, builds, installs the console with the try-out
# component (the stand-in gate driver) into Program Files of a Wine prefix of
# its own (build/demo-prefix, never a test's), the way a user does, and starts
# it from there; without a display, on a virtual one with openbox.
# KORVEL_WINEARCH=win64 makes that prefix 64-bit Windows (build/demo-prefix64),
# where the installer chooses Program Files (x86) and the console installs the
# amd64 driver. KORVEL_RUN_PREFIX names another folder for the prefix (the
# suite's test of this command uses one of its own). Safe to run again; while
# a console of run.sh's runs in the prefix, another run.sh there says so and
# exits 1, leaving that console alone.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"
if [ "${KORVEL_WINEARCH:-win32}" = win64 ]; then
    prefix="${KORVEL_RUN_PREFIX:-$build/demo-prefix64}"
else
    prefix="${KORVEL_RUN_PREFIX:-$build/demo-prefix}"
fi
mkdir -p "$(dirname "$prefix")"
prefix="$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")"

# One console per prefix: the installer of a second run would close the
# first console and leave its terminal waiting. The lock is held on fd 9
# for as long as this script runs; nothing it starts keeps it (9>&-), so a
# program left behind never blocks the next run.
exec 9>"$prefix.lock"
if ! flock -n 9; then
    echo "run.sh: a console already runs in $prefix (another run.sh started it); end that one first (Esc in its main window)" >&2
    exit 1
fi
. "$root/scripts/installed.sh"
running=$(korvel_prefix_programs "$prefix" | awk '$2 == "KorvelGUI.exe" { print $1 }' | tr '\n' ' ')
if [ -n "$running" ]; then
    echo "run.sh: a console already runs in $prefix (process ${running% }); end that one first" >&2
    exit 1
fi

"$root/scripts/setup-debian.sh" 9>&-
# One build at a time in a tree, should two runs start together.
mkdir -p "$build"
KORVEL_BUILD_DIR="$build" flock "$build/.build.lock" "$root/scripts/build.sh" 9>&-

korvel_prefix "$prefix" 9>&-
trap 'korvel_end 9>&-' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
korvel_display 9>&-
korvel_window_manager 9>&-
korvel_install "$(cat "$build/installer-path")" 9>&-

korvel_display_note
# Another terminal has neither this display nor this prefix: the hint names
# both, with absolute paths, so that it works from any folder.
cat <<MSG
Installed in $KORVEL_DIR_WIN. To hold real programs at the gate from another
terminal (after Install, Start and Monitoring Start in the console):
  DISPLAY=$DISPLAY WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all wine '$KORVEL_DIR_WIN\\korvelctl.exe' hold 'C:\\windows\\notepad.exe' -- 'C:\\windows\\system32\\winver.exe'
Esc or Cancel in the console's main window ends it and this command.
MSG

status=0
(cd "$KORVEL_DIR" && wine "$KORVEL_DIR_WIN\\KorvelGUI.exe") 9>&- || status=$?
exit $status
