#!/bin/sh
# Unpacks Boost.Thread's sources from Debian's boost1.81 source package into $1.
# Debian ships no mingw build of the library, only these sources.
set -eu
dest="$1"
[ -f "$dest/libs/thread/src/win32/thread.cpp" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! grep -rqs 'deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ \
   && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/; then
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        | $SUDO tee /etc/apt/sources.list.d/bookworm-src.sources >/dev/null
    $SUDO apt-get update
fi

work="$dest.download"
mkdir -p "$work"
cd "$work"
ls boost1.81_1.81.0.orig.tar.xz >/dev/null 2>&1 || apt-get source --download-only boost1.81
mkdir -p "$dest"
tar -xJf boost1.81_1.81.0.orig.tar.xz -C "$dest" --strip-components=1 --wildcards 'boost*/libs/thread/src/*'
rm -rf "$work"
test -f "$dest/libs/thread/src/win32/thread.cpp"
