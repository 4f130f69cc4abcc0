#!/bin/sh
# Installs what the build and the tests need on Debian 12. Safe to run again.
#   setup-debian.sh          installs what is missing
#   setup-debian.sh --check  installs nothing: says what the build itself
#                            lacks and fails, or says nothing (build.sh asks)
set -eu
here=$(cd "$(dirname "$0")" && pwd)

# The product and its packages.
BUILD_PKGS="g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix mingw-w64-tools cmake ninja-build \
libboost1.81-dev python3 xz-utils dpkg-dev nsis osslsigncode openssl git wixl msitools python3-olefile"
# The tests (static analysis among them), the benchmarks and run.sh.
TEST_PKGS="wine wine32:i386 wine64 xvfb xauth imagemagick googletest python3-pefile icoutils \
openbox x11-utils xdotool procps clang-tidy clang-format cppcheck"

missing_of() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$p"
    done
}

if [ "${1:-}" = --check ]; then
    missing=$(missing_of $BUILD_PKGS)
    status=0
    if [ -n "$missing" ]; then
        echo "missing packages:$missing" >&2
        status=1
    fi
    "$here/fetch-boost-thread.sh" --check || status=1
    exit $status
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=$(missing_of $BUILD_PKGS $TEST_PKGS)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    missing="$missing update"
fi

if [ -n "$missing" ]; then
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $BUILD_PKGS $TEST_PKGS
fi

# Boost.Thread's sources, which configuring unpacks but never downloads.
"$here/fetch-boost-thread.sh"
