#!/bin/sh
# Installs what is missing, builds, installs the console with the try-out
# component (the stand-in gate driver) into Program Files of a Wine prefix of
# its own (build/demo-prefix, never a test's), the way a user does, and starts
# it from there; without a display, on a virtual one with openbox.
# KORVEL_WINEARCH=win64 makes that prefix 64-bit Windows (build/demo-prefix64),
# where the installer chooses Program Files (x86) and the console installs the
# amd64 driver. Safe to run again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"

"$root/scripts/setup-debian.sh"
# One build at a time in a tree, should two runs start together.
mkdir -p "$build"
KORVEL_BUILD_DIR="$build" flock "$build/.build.lock" "$root/scripts/build.sh"

. "$root/scripts/installed.sh"
if [ "${KORVEL_WINEARCH:-win32}" = win64 ]; then
    korvel_prefix "$build/demo-prefix64"
else
    korvel_prefix "$build/demo-prefix"
fi
trap korvel_end EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
korvel_display
korvel_window_manager
korvel_install "$(cat "$build/installer-path")"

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
(cd "$KORVEL_DIR" && wine "$KORVEL_DIR_WIN\\KorvelGUI.exe") || status=$?
exit $status
