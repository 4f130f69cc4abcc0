#!/bin/sh
# Installs what is missing, builds, and starts the console under Wine with the
# stand-in gate driver beside it as i386\korvel.sys. Safe to run again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"

KORVEL_BUILD_DIR="$build" "$root/scripts/build.sh"

export WINEPREFIX="$build/wine" WINEARCH=win32 WINEDEBUG="${WINEDEBUG:--all}"

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
    n=90
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    sleep 1
    cat <<MSG
No display was set, so the console runs on a virtual one, $DISPLAY.
To see it:
  a screenshot:  DISPLAY=$DISPLAY import -window root console.png
  live:          x11vnc -display $DISPLAY -localhost   (apt-get install x11vnc; then a VNC viewer on localhost:5900)
To hold real processes at the gate from another terminal (after Install,
Start and Monitoring Start in the console):
  WINEPREFIX=$WINEPREFIX wine $build/bin/korvelctl.exe hold notepad.exe
MSG
fi

cd "$build/bin"
status=0
wine KorvelGUI.exe || status=$?
if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
exit $status
