#!/bin/sh
# A crashing program under build/wine-test.sh must fail, and within seconds:
# Wine's crash dialog would hold it until the test's time-out.
#   check_crash_ends.sh WINE_TEST [--win64] PROGRAM
set -u
start=$(date +%s)
status=0
timeout 60 "$@" || status=$?
spent=$(( $(date +%s) - start ))
echo "check_crash_ends.sh: exit status $status after $spent s"
if [ "$status" -eq 0 ]; then
    echo "check_crash_ends.sh: the crash was reported as success" >&2
    exit 1
fi
if [ "$status" -eq 124 ] || [ "$spent" -ge 30 ]; then
    echo "check_crash_ends.sh: the crashed program did not end within 30 s" >&2
    exit 1
fi
