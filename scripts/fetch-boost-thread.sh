#!/bin/sh
# Puts Debian's boost1.81 source tarball, whose Boost.Thread sources the build
# compiles (Debian ships no mingw build of the library), into a cache outside
# the build tree ($KORVEL_CACHE_DIR, default ~/.cache/korvel), checked against
# its hash, so that no build folder downloads it again. Configuring only
# unpacks it from there. Part of the set-up; safe to run again.
# --check fetches nothing: fails, saying so, when the tarball is not there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)

tarball=boost1.81_1.81.0.orig.tar.xz
sha256=449afecf5ef98edc0a46826cde6af98d1fb95c2e92962fa8c9e3eb1e8a2928ec
cache="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"

intact() { [ -f "$1" ] && echo "$sha256  $1" | sha256sum -c --status; }

if [ "${1:-}" = --check ]; then
    intact "$cache/$tarball" && exit 0
    echo "missing: Boost.Thread's sources, $cache/$tarball" >&2
    exit 1
fi

mkdir -p "$cache"
if ! intact "$cache/$tarball"; then
    rm -f "$cache/$tarball"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    # The source entry comes from the machine's own Debian entry: same host
    # or mirror, same keys.
    entry=$(python3 "$here/deb-src-entry.py")
    if [ -n "$entry" ]; then
        name=$(printf '%s\n' "$entry" | head -n 1)
        printf '%s\n' "$entry" | tail -n +2 | $SUDO tee "/etc/apt/sources.list.d/$name" >/dev/null
        echo "fetch-boost-thread.sh: added /etc/apt/sources.list.d/$name"
        $SUDO apt-get update
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && apt-get source --download-only boost1.81)
    if ! intact "$work/$tarball"; then
        echo "fetch-boost-thread.sh: $tarball does not have the expected SHA-256" >&2
        exit 1
    fi
    mv "$work/$tarball" "$cache/$tarball.part"
    mv "$cache/$tarball.part" "$cache/$tarball"
fi
