#!/bin/sh
# Every target, the test programs and benchmarks included, configured with
# -DCMAKE_BUILD_TYPE=Debug and built. At -O0 nothing is inlined away, so a
# function defined in two objects stops the link (multiple definition) that
# the default build's optimiser can hide. The folder is kept between runs:
# a run after a small change builds only what changed.
#   check_debug_build.sh CMAKE SOURCE WORK BOOST_THREAD_SOURCE_DIR JOBS
set -eu
cmake=$1 source=$2 work=$3 boost=$4 jobs=$5
mkdir -p "$work"
log="$work/build.log"
configure() {
    "$cmake" -S "$source" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
        -DBOOST_THREAD_SOURCE_DIR="$boost" -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
        -DKORVEL_BUILD_TEST_PREFIXES=OFF >"$log" 2>&1
}
# A folder kept from another place of the tree (a moved build folder) does
# not configure again: it is made afresh then.
if ! configure && ! { rm -rf "$work/build" && configure; }; then
    tail -40 "$log"; echo "FAILED: configuring the Debug build"; exit 1
fi
if ! "$cmake" --build "$work/build" -j "$jobs" >>"$log" 2>&1; then
    grep -B2 -A8 'FAILED:\|multiple definition\|error:' "$log" | head -80
    echo "FAILED: the Debug build"; exit 1
fi
# It was a Debug build, and it made the test programs.
grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$work/build/CMakeCache.txt" ||
    { echo "FAILED: the build folder is not configured as Debug"; exit 1; }
for file in bin/KorvelGUI.exe bin/ostrel.dll test-bin/package_install_tests.exe test-bin/monitor_tests.exe; do
    [ -s "$work/build/$file" ] || { echo "FAILED: the Debug build made no $file"; exit 1; }
done
echo "ok: every target builds and links in a Debug build"
