#!/bin/sh
# Installs what is missing and builds into $KORVEL_BUILD_DIR (default build/).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"

"$root/scripts/setup-debian.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake"
cmake --build "$build"
