#!/bin/sh
# Installs what is missing, builds, installs the console with the try-out
# component (the stand-in gate driver) into Program Files of a Wine prefix of
# its own (build/demo-prefix, never a test's), the way a user does, and starts
# it from there. KORVEL_WINEARCH=win64 makes that prefix 64-bit Windows
# (build/demo-prefix64), where the installer chooses Program Files (x86) and
# the console installs the amd64 driver. Safe to run again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"

KORVEL_BUILD_DIR="$build" "$root/scripts/build.sh"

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
korvel_install "$(cat "$build/installer-path")"

if [ -n "$korvel_xvfb_pid" ]; then
    cat <<MSG
No display was set, so the console runs on a virtual one, $DISPLAY.
To see it:
  a screenshot:  DISPLAY=$DISPLAY import -window root console.png
  live:          x11vnc -display $DISPLAY -localhost   (apt-get install x11vnc; then a VNC viewer on localhost:5900)
MSG
fi
cat <<MSG
Installed in $KORVEL_DIR_WIN. To hold real programs at the gate from another
terminal (after Install, Start and Monitoring Start in the console):
  WINEPREFIX=$WINEPREFIX wine '$KORVEL_DIR_WIN\\korvelctl.exe' hold 'C:\\windows\\notepad.exe'
MSG

status=0
(cd "$KORVEL_DIR" && wine "$KORVEL_DIR_WIN\\KorvelGUI.exe") || status=$?
exit $status
