#!/bin/sh
# The product and its packages build with the tests switched off on a
# machine without the test tools: no GoogleTest to be found, a Python whose
# pefile cannot be imported, and Wine, Xvfb and openbox that fail if run. The
# same machine state with the tests on stops at configuring and names what
# is missing. The build is configured with a time of its own and built with
# no SOURCE_DATE_EPOCH: every shipped PE has that time or none.
#   check_build_without_tests.sh CMAKE SOURCE WORK BOOST_THREAD_SOURCE_DIR PYTHON JOBS PACKAGE_BASE
set -eu
cmake=$1 source=$2 work=$3 boost=$4 python=$5 jobs=$6 base=$7
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/no-googletest" "$work/no-pefile" "$work/no-wine"

# What the test tools would be, each failing loudly.
echo 'raise ImportError("pefile is not on this machine")' > "$work/no-pefile/pefile.py"
for tool in wine wine64 wineserver wineboot Xvfb xvfb-run openbox xdotool; do
    printf '#!/bin/sh\necho "%s is not on this machine" >&2\nexit 127\n' "$tool" > "$work/no-wine/$tool"
    chmod +x "$work/no-wine/$tool"
done
PATH="$work/no-wine:$PATH"
PYTHONPATH="$work/no-pefile"
export PATH PYTHONPATH
unset SOURCE_DATE_EPOCH
if "$python" -c "import pefile" 2>/dev/null; then
    echo "FAILED: pefile can still be imported"; exit 1
fi

configure() { # folder, then cmake arguments
    folder=$1
    shift
    "$cmake" -S "$source" -B "$work/$folder" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
        -DBOOST_THREAD_SOURCE_DIR="$boost" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DGTEST_SOURCE_DIR="$work/no-googletest" "$@"
}

# With the tests on, configuring stops and says what is missing.
if configure tests-on >"$work/tests-on.log" 2>&1; then
    echo "FAILED: configured with the tests on although GoogleTest is missing"; cat "$work/tests-on.log"; exit 1
fi
if ! grep -q "GoogleTest is missing" "$work/tests-on.log"; then
    echo "FAILED: configuring with the tests on did not say that GoogleTest is missing:"; cat "$work/tests-on.log"; exit 1
fi
echo "ok: with the tests on, configuring says GoogleTest is missing"

# With the tests off, the product and the packages build.
epoch=1234567890
# As a folder that was built with the tests before: its wrappers must go.
mkdir -p "$work/tests-off"
printf '#!/bin/sh\nexit 0\n' | tee "$work/tests-off/wine-run.sh" >"$work/tests-off/wine-test.sh"
if ! SOURCE_DATE_EPOCH=$epoch configure tests-off -DBUILD_TESTING=OFF >"$work/tests-off.log" 2>&1 ||
   ! "$cmake" --build "$work/tests-off" -j "$jobs" >>"$work/tests-off.log" 2>&1; then
    echo "FAILED: the build with the tests off:"; tail -40 "$work/tests-off.log"; exit 1
fi
build="$work/tests-off"
for file in bin/KorvelGUI.exe bin/ostrel.dll bin/korvelctl.exe bin/i386/korvel.sys bin/amd64/korvel.sys \
    "packages/$base.zip" "packages/$base-tryout.zip" "packages/$base-setup.exe" packaging/Uninstall.exe; do
    [ -s "$build/$file" ] || { echo "FAILED: the build with the tests off made no $file"; exit 1; }
done
if [ -e "$build/test-bin/afx_tests.exe" ] || [ -e "$build/CTestTestfile.cmake" ] || [ -d "$build/googletest" ]; then
    echo "FAILED: the build with the tests off has test programs or tests"; exit 1
fi
# Both Wine wrappers run programs in prefixes made from the tests' template,
# which this build cannot make.
for wrapper in wine-run.sh wine-test.sh; do
    if [ -e "$build/$wrapper" ]; then
        echo "FAILED: the build with the tests off has a $wrapper, which needs the tests' template"; exit 1
    fi
done
echo "ok: with the tests off, the product and the packages build"

"$python" "$here/check_time_stamps.py" "$build/bin" "$build/packages" "$build/packaging/Uninstall.exe" $epoch
rm -rf "$work"
