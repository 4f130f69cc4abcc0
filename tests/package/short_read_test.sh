#!/bin/sh
# The installer and the uninstaller know a try-out driver file as theirs by
# its size and CRC-32 (driver-file.nsh); a file they do not know is kept. A
# file that reads back shorter than its size is not known, whatever its
# bytes. Wine reads a file through the Unix file behind it, so a sysfs file
# (4096 bytes by its size, a few by its read) makes that short read on
# demand. The installer's own function, built alone (file_sum_probe.nsi),
# sums each file of a table; a sum taken of the short read's bytes, padded
# to the size, would be the one the installer recorded for such a file.
#   short_read_test.sh BUILD
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

sum_of() {
    python3 -c '
import os, sys, zlib
path = sys.argv[1]
size = os.stat(path).st_size
data = open(path, "rb").read()
data += b"\0" * (size - len(data))
print("%d:%08X" % (size, zlib.crc32(data) & 0xFFFFFFFF))' "$1"
}

short=""
for candidate in /sys/devices/system/cpu/online /sys/kernel/mm/transparent_hugepage/enabled /sys/power/state; do
    if [ -r "$candidate" ] && [ "$(stat -L -c %s "$candidate")" -gt "$(wc -c <"$candidate")" ]; then
        short=$candidate
        break
    fi
done
[ -n "$short" ] || fail "no sysfs file here reads back shorter than its size"
cp "$build/bin/i386/korvel.sys" "$scratch/korvel.sys"

# path | the sum the installer must take ("": not known, so kept)
cat >"$scratch/cases" <<CASES
$scratch/korvel.sys|$(sum_of "$scratch/korvel.sys")
$short|
$scratch/missing.sys|
CASES

failed=0
while IFS='|' read -r path expected; do
    rm -f "$scratch/out.txt"
    KORVEL_SUM_FILE="Z:$(echo "$path" | tr / '\\')" KORVEL_SUM_OUT="Z:$(echo "$scratch/out.txt" | tr / '\\')" \
        "$build/wine-test.sh" "$build/test-bin/file_sum_probe.exe" </dev/null || fail "the probe failed on $path"
    [ -f "$scratch/out.txt" ] || fail "the probe wrote nothing for $path"
    got=$(cat "$scratch/out.txt")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: $path: the installer's sum is '$got', expected '$expected'"
        [ "$path" != "$short" ] || echo "  (its bytes padded to its size sum to $(sum_of "$short"))"
        failed=1
    fi
done <"$scratch/cases"
[ "$failed" -eq 0 ] || exit 1
echo "ok: a whole file is known by its sum; one that reads back short ($short), or is missing, is not"
