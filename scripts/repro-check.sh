#!/bin/sh
# Builds the last commit twice, from two clones in two different folders, the
# way the README builds (scripts/build.sh, with no SOURCE_DATE_EPOCH in the
# environment), signed with one certificate made for the purpose, and
# compares byte for byte what ships: bin/, the ZIPs, the installer, the
# uninstaller it writes and the Windows Installer package. The first clone is built as scripts/test.sh builds
# it, with the tests; the second as a release builder may, without them.
# Uncommitted changes are not part of it. Prints the time it took.
# Extra arguments go to the configure step of both builds.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
start=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-repro.XXXXXX")
# KORVEL_REPRO_KEEP=1 keeps both builds for a look.
[ -n "${KORVEL_REPRO_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

"$root/scripts/setup-debian.sh"
commit=$(git -C "$root" rev-parse HEAD)

# One certificate for both, as a release has one.
openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 30 \
    -subj "/CN=KorvelGUI reproducibility check/O=Korvel" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
echo check > "$work/pass"
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -passout "file:$work/pass" -out "$work/sign.pfx"

# Two folders of different depths and name lengths, each a clone of the
# commit (the build takes its time from the commit).
one="$work/a/korvel"
two="$work/second-copy/elsewhere/korvel-source"
for src in "$one" "$two"; do
    git init --quiet "$src"
    git -C "$src" fetch --quiet "$root" "$commit"
    git -C "$src" checkout --quiet FETCH_HEAD
done
# Both at once, each with half the cores.
jobs=$(( $(nproc) / 2 )); [ "$jobs" -ge 1 ] || jobs=1
build() {
    src=$1
    shift
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs KORVEL_BUILD_DIR="$src/build" "$src/scripts/build.sh" \
        -DKORVEL_SIGN_PFX="$work/sign.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/pass" "$@" >"$src.log" 2>&1 ||
        { tail -30 "$src.log"; echo "the build in $src failed" >&2; return 1; }
}
build "$one" "$@" & pid_one=$!
build "$two" -DBUILD_TESTING=OFF "$@" & pid_two=$!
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
