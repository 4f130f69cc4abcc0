#!/bin/sh
# greylist_bench without a display: no dialog can be made, so it must end
# with an error that says so and a non-zero exit, and print no figure and
# no verdict. Runs in a copy of the tests' template prefix, in a folder of
# its own, which it ends (the program gone, then the server waited for) and
# deletes.
#   no_display_test.sh BENCH_EXE TEMPLATE SCRATCH_ROOT
set -eu
bench=$1 template=$2 scratch_root=$3
mkdir -p "$scratch_root"
scratch=$(mktemp -d "$scratch_root/greylist-no-display.XXXXXX")
trap 'WINEPREFIX="$scratch/prefix" wineserver -w 2>/dev/null || true; rm -rf "$scratch"' EXIT
cp -a "$template" "$scratch/prefix"
fail() { echo "FAIL: $*"; echo "--- stdout:"; cat "$scratch/out"; echo "--- stderr:"; cat "$scratch/err"; exit 1; }

status=0
env -u DISPLAY WINEPREFIX="$scratch/prefix" WINEARCH=win32 WINEDEBUG=-all \
    timeout 120 wine "$bench" open >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -ne 124 ] || fail "greylist_bench did not end within 120 s"
[ "$status" -eq 2 ] || fail "greylist_bench exited $status, not 2"
grep -q 'greylist_bench: the prompt did not open: DoModal failed' "$scratch/err" || fail "no error that names DoModal"
! grep -q 'met' "$scratch/out" || fail "a verdict after a failed DoModal"
! grep -q ' ms ' "$scratch/out" || fail "figures after a failed DoModal"
echo "ok: without a display greylist_bench ends with exit 2, says DoModal failed and gives no figure or verdict"
