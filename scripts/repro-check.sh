#!/bin/sh
# Builds the last commit twice, from two copies in two different folders,
# signed with one certificate made for the purpose, and compares byte for
# byte what ships: bin/, the ZIPs, the installer and the uninstaller it
# writes. Uncommitted changes are not part of it. Prints the time it took.
# Extra arguments go to cmake's configure step of both builds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-repro.XXXXXX")
# KORVEL_REPRO_KEEP=1 keeps both builds for a look.
[ -n "${KORVEL_REPRO_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

"$root/scripts/setup-debian.sh"
commit=$(git -C "$root" rev-parse HEAD)
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH

# One certificate for both, as a release has one.
openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650 \
    -subj "/CN=KorvelGUI reproducibility check/O=Korvel" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo check > "$work/pass"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout "file:$work/pass" -out "$work/sign.pfx"

# Two folders of different depths and name lengths.
one="$work/a/korvel"
two="$work/second-copy/elsewhere/korvel-source"
jobs=$(( $(nproc) / 2 )); [ "$jobs" -ge 1 ] || jobs=1
for src in "$one" "$two"; do
    mkdir -p "$src"
    git -C "$root" archive "$commit" | tar -x -C "$src"
done
build() {
    cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-i686.cmake" \
        -DKORVEL_SIGN_PFX="$work/sign.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/pass" "$@" >"$1.log" 2>&1 &&
    cmake --build "$1/build" --target packages -j "$jobs" >>"$1.log" 2>&1 ||
        { tail -30 "$1.log"; echo "the build in $1 failed" >&2; return 1; }
}
build "$one" "$@" & pid_one=$!
build "$two" "$@" & pid_two=$!
status=0
wait "$pid_one" || status=1
wait "$pid_two" || status=1
[ "$status" -eq 0 ] || exit 1

status=0
for part in bin packages packaging/Uninstall.exe; do
    if ! diff -r "$one/build/$part" "$two/build/$part" >/dev/null; then
        echo "differs: $part" >&2
        diff -r "$one/build/$part" "$two/build/$part" >&2 || true
        status=1
    fi
done
files=$(cd "$one/build" && find bin packages packaging/Uninstall.exe -type f | wc -l)
end=$(date +%s)
if [ "$status" -eq 0 ]; then
    echo "reproducible: commit $commit, $files files byte-identical in two folders ($((end - start)) s)"
fi
exit $status
