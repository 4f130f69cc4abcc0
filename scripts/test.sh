#!/bin/sh
# Installs what is missing, builds, and runs every test under Wine and Xvfb.
# Extra arguments go to ctest (e.g. -R monitor). Safe to run again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"

KORVEL_BUILD_DIR="$build" "$root/scripts/build.sh"

cd "$build"
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure "$@" || status=$?
WINEPREFIX="$build/wine" wineserver -k 2>/dev/null || true
exit $status
