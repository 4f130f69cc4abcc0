#!/bin/sh
# scripts/screenshots.sh as the README points to it, into a folder of the
# test's: it must exit 0, print korvelctl's verdict lines, and make each of
# the README's pictures, the size of the one in docs/ (a change of size
# means the README's pictures are out of date).
#   screenshots_test.sh BUILD
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
# A prefix of the test's own, never the build/screenshot-prefix of a user's
# screenshots.sh; ended as screenshots.sh ends it, should it not have.
mkdir -p "$build/test-runs"
scratch=$(mktemp -d "$build/test-runs/screenshots.XXXXXX")
trap '(. "$root/scripts/installed.sh" && WINEPREFIX="$scratch/prefix" && korvel_end_prefix) || true; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; cat "$scratch/out" 2>/dev/null || true; exit 1; }

unset DISPLAY
status=0
(cd "$root" && KORVEL_BUILD_DIR="$build" KORVEL_SCREENSHOT_PREFIX="$scratch/prefix" ./scripts/screenshots.sh "$scratch/shots") >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "screenshots.sh exited $status"
[ -f "$scratch/prefix/system.reg" ] || fail "screenshots.sh did not use the prefix it was given"
grep -q 'notepad.exe denied: terminated' "$scratch/out" || fail "no denied line"
grep -q 'winver.exe allowed: resumed' "$scratch/out" || fail "no allowed line"
for picture in console-main-not-installed.png console-main.png console-greylist-real.png; do
    [ -s "$scratch/shots/$picture" ] || fail "no $picture"
    made=$(identify -format '%m %wx%h' "$scratch/shots/$picture") || fail "$picture is no picture"
    docs=$(identify -format '%m %wx%h' "$root/docs/$picture")
    [ "$made" = "$docs" ] || fail "$picture is $made, docs/$picture $docs"
done
echo "ok: screenshots.sh made the README's three pictures and printed both verdicts"
