#!/bin/sh
# Installs what is missing, builds, and runs every test under Wine, all test
# programs at once: each has its own Wine prefix and virtual display.
# Extra arguments go to ctest (e.g. -R monitor). Safe to run again.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"

"$root/scripts/setup-debian.sh"
# A folder once built with -DBUILD_TESTING=OFF keeps that in its cache; ctest
# would then find no test at all and pass.
KORVEL_BUILD_DIR="$build" "$root/scripts/build.sh" -DBUILD_TESTING=ON

cd "$build"
exec ctest --output-on-failure -j "$(nproc)" "$@"
