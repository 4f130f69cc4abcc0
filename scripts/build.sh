#!/bin/sh
# Configures and builds into $KORVEL_BUILD_DIR (default build/), once the
# set-up (scripts/setup-debian.sh) has run; it installs nothing itself.
# A new folder gets everything, the test programs and benchmarks too
# (BUILD_TESTING's default): test.sh and the tests' own commands build through
# this script and need them. -DBUILD_TESTING=OFF builds only the product and
# its packages, without the test tools (GoogleTest, pefile, Wine).
# Arguments go to the configure step and stay in the build folder's cache,
# e.g. a release:
#   ./scripts/build.sh -DKORVEL_RELEASE=ON -DKORVEL_SIGN_PFX=release.pfx -DKORVEL_SIGN_PASSWORD_FILE=password.txt
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KORVEL_BUILD_DIR:-$root/build}"

if ! "$root/scripts/setup-debian.sh" --check; then
    echo "build.sh: the set-up has not run: run scripts/setup-debian.sh (as root, or as a user with sudo)" >&2
    exit 1
fi
# A folder configured before (by hand, say) keeps its generator.
generator="-G Ninja"
[ ! -f "$build/CMakeCache.txt" ] || generator=""
cmake -S "$root" -B "$build" $generator -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" "$@"
cmake --build "$build"
