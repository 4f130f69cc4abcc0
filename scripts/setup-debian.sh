#!/bin/sh
# Installs what the build and the tests need on Debian 12. Safe to run again.
set -eu

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS="g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix mingw-w64-tools cmake ninja-build wine wine32:i386 wine64 \
xvfb xauth imagemagick googletest libboost1.81-dev python3 python3-pefile icoutils \
xz-utils dpkg-dev nsis openbox x11-utils xdotool osslsigncode openssl git"

missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    missing="$missing update"
fi

if [ -n "$missing" ]; then
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $PKGS
fi

# Boost.Thread's sources, which configuring unpacks but never downloads.
"$(dirname "$0")/fetch-boost-thread.sh"
