#!/bin/sh
# A release tree signs only with the certificate that configuring accepted.
# Built with the release certificate, all nine signed files carry it. Its
# PFX file then replaced by the test certificate, or by another one, the
# next build fails at its first signing and no file carries that
# certificate. And the installer's signing steps (makensis's !finalize and
# !uninstfinalize) fail the build when their command fails.
#   check_release_signing.sh CMAKE SOURCE WORK BOOST_THREAD_SOURCE_DIR JOBS PACKAGE_BASE MAKENSIS
set -eu
cmake=$1 source=$2 work=$3 boost=$4 jobs=$5 base=$6 makensis=$7
rm -rf "$work"
mkdir -p "$work/cert"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

. "$(dirname "$0")/certificates.sh"
pfx release "/CN=Korvel release signing/O=Korvel"
pfx test "/CN=KorvelGUI test signing (not for release)/O=Korvel"
pfx other "/CN=Someone else/O=Korvel"
use() { cp "$work/$1.pfx" "$work/cert/signing.pfx"; cp "$work/$1.pass" "$work/cert/signing.pass"; }

build="$work/build"
signed="bin/KorvelGUI.exe bin/ostrel.dll bin/libgcc_s_dw2-1.dll bin/libwinpthread-1.dll bin/korvelctl.exe
    bin/i386/korvel.sys bin/amd64/korvel.sys packages/$base-setup.exe packaging/Uninstall.exe"
signer() { osslsigncode verify -in "$1" 2>/dev/null | sed -n 's/^[[:space:]]*Subject: //p' | head -n 1; }

use release
if ! "$cmake" -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
        -DBOOST_THREAD_SOURCE_DIR="$boost" -DBUILD_TESTING=OFF -DKORVEL_RELEASE=ON \
        -DKORVEL_SIGN_PFX="$work/cert/signing.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/cert/signing.pass" \
        >"$work/configure.log" 2>&1 ||
   ! "$cmake" --build "$build" -j "$jobs" >"$work/build.log" 2>&1; then
    echo "FAILED: the release build with the release certificate:"; tail -n 40 "$work/configure.log" "$work/build.log"
    exit 1
fi
for file in $signed; do
    who=$(signer "$build/$file")
    [ "$who" = "/CN=Korvel release signing/O=Korvel" ] || fail "$file is signed by \"$who\", not the release certificate"
done
[ "$failures" -eq 0 ] && echo "ok: the nine signed files carry the release certificate"

# refused NAME PATTERN: the PFX file replaced by NAME's, the build fails,
# says PATTERN, and no shipped file carries NAME's certificate.
refused() {
    use "$1"
    if "$cmake" --build "$build" -j "$jobs" >"$work/$1.log" 2>&1; then
        fail "built with the PFX file replaced by the $1 certificate"
    elif ! tr -s ' \n' '  ' <"$work/$1.log" | grep -q -F -- "$2"; then
        fail "the build with the $1 certificate did not say \"$2\":"; tail -n 30 "$work/$1.log"
    else
        echo "ok: the $1 certificate is refused at signing"
    fi
    subject=$(openssl x509 -in "$work/$1.pem" -noout -subject -nameopt compat | sed 's/^subject=//')
    for file in $signed; do
        [ ! -e "$build/$file" ] || [ "$(signer "$build/$file")" != "$subject" ] ||
            fail "$file is signed with the $1 certificate"
    done
}
refused test "now holds a test certificate, not the release one"
refused other "no longer holds the certificate that configuring accepted"

# The installer's own signing steps: a command that fails fails makensis.
# The release tree's configuration, with each step's command replaced.
use release
config="$build/packaging/config.nsh"
finalize() { # NAME INSTALLER_COMMAND UNINSTALLER_COMMAND EXPECTED(0 builds, 1 fails)
    sed -e "s|^!define KORVEL_FINALIZE .*|!define KORVEL_FINALIZE '$2'|" \
        -e "s|^!define KORVEL_UNINSTFINALIZE .*|!define KORVEL_UNINSTFINALIZE '$3'|" \
        -e "s|^!define KORVEL_OUTFILE .*|!define KORVEL_OUTFILE \"$work/$1-setup.exe\"|" "$config" >"$work/$1.nsh"
    status=0
    (cd "$build/packaging" && "$makensis" -V2 -WX -INPUTCHARSET UTF8 -DKORVEL_CONFIG="$work/$1.nsh" \
        "$source/packaging/installer.nsi") >"$work/$1-makensis.log" 2>&1 || status=1
    if [ "$status" -ne "$4" ]; then
        fail "makensis with $1 exited $status:"; tail -n 20 "$work/$1-makensis.log"
    else
        echo "ok: makensis with $1"
    fi
}
finalize both_succeed true true 0
finalize installer_signing_fails false true 1
finalize uninstaller_signing_fails true false 1

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
rm -rf "$work"
echo "all passed"
