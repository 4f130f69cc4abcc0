#!/bin/sh
# The configure-time check of makensis: 3.09 and later are taken, 3.08 only
# as Debian's patched package (told by the package that owns the file, here
# a stand-in dpkg-query on PATH), anything older or unknown refused with a
# reason. The machine's own makensis, when there is one, is taken.
#   check_makensis.sh CMAKE SOURCE WORK
set -eu
cmake=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work/bin" "$work/dpkg"
failures=0

stub() { # name version-line
    printf '#!/bin/sh\necho "%s"\n' "$2" > "$work/bin/$1"
    chmod +x "$work/bin/$1"
}
# A dpkg-query that says a package "nsis" of version $1 owns every file.
fake_dpkg() {
    printf '#!/bin/sh\ncase "$1" in -S) echo "nsis: $2";; -W) printf "%%s" "%s";; esac\n' "$1" > "$work/dpkg/dpkg-query"
    chmod +x "$work/dpkg/dpkg-query"
}

# check NAME MAKENSIS EXPECTED(0 taken, 1 refused) PATTERN [PATH_FRONT]
check() {
    status=0
    PATH="${5:+$5:}$PATH" "$cmake" -DSOURCE="$source" -DMAKENSIS="$2" -P "$source/tests/package/check_makensis.cmake" \
        >"$work/$1.log" 2>&1 || status=1
    if [ "$status" -ne "$3" ] || ! tr -s ' \n' '  ' <"$work/$1.log" | grep -q -F -- "$4"; then
        echo "FAILED $1: exit $status, expected $3 and \"$4\":"
        cat "$work/$1.log"
        failures=$((failures + 1))
    else
        echo "ok $1"
    fi
}

stub makensis-3.10 v3.10
stub makensis-3.09 v3.09
stub makensis-3.08 v3.08
stub makensis-3.08-debian v3.08-3+deb12u1
stub makensis-3.07 v3.07
stub makensis-none "Usage: makensis"
check newer "$work/bin/makensis-3.10" 0 accepted
check fixed "$work/bin/makensis-3.09" 0 accepted
check stock-3.08 "$work/bin/makensis-3.08" 1 "no Debian package installed, so not Debian's patched one"
check stock-3.08-with-a-debian-suffix "$work/bin/makensis-3.08-debian" 1 "not Debian's patched one"
check older "$work/bin/makensis-3.07" 1 "writes an uninstaller whose temporary folder others may change"
check unknown "$work/bin/makensis-none" 1 "did not tell its version"
fake_dpkg 3.08-3
check debian-before-the-fix "$work/bin/makensis-3.08" 1 "is 3.08-3, before Debian's fix in 3.08-3+deb12u1" "$work/dpkg"
fake_dpkg 3.08-3+deb12u1
check debian-with-the-fix "$work/bin/makensis-3.08" 0 accepted "$work/dpkg"
if command -v makensis >/dev/null 2>&1; then
    check this-machine "$(command -v makensis)" 0 accepted
fi
exit $failures
