#!/bin/sh
# What configuring says about the signing certificate, in fresh build
# folders: a release refuses to be built without the release certificate,
# unsigned or with a test certificate, and says why; it configures with a
# release certificate; any other build says, once, that it signs with a test
# certificate.
#   check_configure.sh CMAKE SOURCE WORK BOOST_THREAD_SOURCE_DIR
set -eu
cmake=$1 source=$2 work=$3 boost=$4
rm -rf "$work"
mkdir -p "$work"
failures=0

# Two PFX files, each with its password: one like the build's own test
# certificate, one like a release's.
. "$(dirname "$0")/certificates.sh"
pfx test "/CN=KorvelGUI test signing (not for release)/O=Korvel"
pfx release "/CN=Korvel release signing/O=Korvel"
echo wrong > "$work/wrong.pass"

# configure NAME EXPECTED(0: configures, 1: refuses) PATTERN COUNT ARGS...:
# the configure's output holds PATTERN exactly COUNT times.
configure() {
    name=$1 expected=$2 pattern=$3 count=$4
    shift 4
    status=0
    "$cmake" -S "$source" -B "$work/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
        -DBOOST_THREAD_SOURCE_DIR="$boost" -DBUILD_TESTING=OFF "$@" >"$work/$name.log" 2>&1 || status=1
    # CMake wraps a long message over lines: read it as one.
    found=$(tr -s ' \n' '  ' <"$work/$name.log" | grep -o -F -- "$pattern" | wc -l)
    if [ "$status" -ne "$expected" ] || [ "$found" -ne "$count" ]; then
        echo "FAILED $name: exit $status (expected $([ "$expected" -eq 0 ] && echo success || echo failure)), \"$pattern\" $found times (expected $count):"
        cat "$work/$name.log"
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

none="a release is signed with the release certificate, and none is given"
configure release_without_certificate 1 "$none" 1 -DKORVEL_RELEASE=ON
configure release_with_only_a_password_file 1 "$none" 1 -DKORVEL_RELEASE=ON \
    -DKORVEL_SIGN_PASSWORD_FILE="$work/release.pass"
configure release_unsigned 1 "a release ships signed files, and KORVEL_SIGN is OFF" 1 \
    -DKORVEL_RELEASE=ON -DKORVEL_SIGN=OFF
configure release_with_the_test_certificate 1 "holds a test certificate, not the release one" 1 \
    -DKORVEL_RELEASE=ON -DKORVEL_SIGN_PFX="$work/test.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/test.pass"
configure release_with_a_wrong_password 1 "cannot be read with the password in $work/wrong.pass" 1 \
    -DKORVEL_RELEASE=ON -DKORVEL_SIGN_PFX="$work/release.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/wrong.pass"
configure release_with_a_missing_certificate 1 "$work/missing.pfx does not exist" 1 \
    -DKORVEL_RELEASE=ON -DKORVEL_SIGN_PFX="$work/missing.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/release.pass"
configure release_with_the_release_certificate 0 "Signing with a test certificate" 0 \
    -DKORVEL_RELEASE=ON -DKORVEL_SIGN_PFX="$work/release.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/release.pass"
configure plain_build 0 "Signing with a test certificate made in $work/plain_build/signing, not for release" 1
configure plain_build_with_a_certificate 0 "Signing with a test certificate" 0 \
    -DKORVEL_SIGN_PFX="$work/release.pfx" -DKORVEL_SIGN_PASSWORD_FILE="$work/release.pass"

# The test certificate's password is as private as its PFX file.
mode=$(stat -c %a "$work/plain_build/signing/test.pass" 2>/dev/null || echo missing)
if [ "$mode" != 600 ]; then
    echo "FAILED: the test certificate's password file has mode $mode, not 600"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
rm -rf "$work"
echo "all passed"
