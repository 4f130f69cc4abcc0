#!/bin/sh
# Retakes the README's pictures of the console from where a user has it:
# the packages installed into Program Files of a prefix of its own
# (build/screenshot-prefix, made afresh; KORVEL_SCREENSHOT_PREFIX names
# another folder for it), on a virtual display; the folder is the one the
# installer chose. An argument names another folder for the pictures.
#   docs/console-main-not-installed.png  the main window, nothing installed
#   docs/console-main.png                the driver installed and started
#   docs/console-greylist-real.png       two real held programs, one ticked
# Prints korvelctl's answer lines for the README.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"
mkdir -p "${1:-$root/docs}"
shots=$(cd "${1:-$root/docs}" && pwd)
"$root/scripts/setup-debian.sh" >/dev/null
mkdir -p "$build"
KORVEL_BUILD_DIR="$build" flock "$build/.build.lock" "$root/scripts/build.sh" >/dev/null

. "$root/scripts/installed.sh"
prefix="${KORVEL_SCREENSHOT_PREFIX:-$build/screenshot-prefix}"
rm -rf "$prefix"
work=$(mktemp -d)
trap 'korvel_end; rm -rf "$work"' EXIT
unset DISPLAY
korvel_prefix "$prefix"
korvel_display
korvel_install "$(cat "$build/installer-path")"

drive() { wine "$build/test-bin/console_drive.exe" "$@"; }
shot() {
    drive shot "$1" "Z:$work/shot.bmp"
    convert "$work/shot.bmp" "$shots/$2"
    echo "wrote $shots/$2"
}

(cd "$KORVEL_DIR" && wine "$KORVEL_DIR_WIN\\KorvelGUI.exe") &
drive wait KorvelGUI
sleep 1
shot KorvelGUI console-main-not-installed.png
drive click KorvelGUI 1000
drive status KorvelGUI 1006 "Status: Driver is installed"
drive click KorvelGUI 1001
drive status KorvelGUI 1006 "Status: Driver is started"
sleep 0.5
shot KorvelGUI console-main.png
drive click KorvelGUI 1004
sleep 1

wine "$KORVEL_DIR_WIN\\korvelctl.exe" hold --timeout 60 'C:\windows\notepad.exe' -- 'C:\windows\system32\winver.exe' \
    >"$work/hold.txt" 2>&1 &
hold=$!
drive wait "Greylisted process"
drive tick "Greylisted process" 1007 0
sleep 1.5  # past the prompt's arming time, and the tick painted
shot "Greylisted process" console-greylist-real.png
drive click "Greylisted process" 1
wait $hold
tr -d '\r' <"$work/hold.txt"
