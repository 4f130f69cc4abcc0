#!/bin/sh
# run.sh's virtual display: made when no display is set, managed by openbox,
# said so, and ended with the run; with a display set, nothing of it.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
# korvel_end ends the programs of this (empty) prefix only.
export WINEPREFIX="$scratch/prefix"
unset DISPLAY
. "$root/scripts/installed.sh"

fail() {
    echo "FAIL: $*"
    korvel_end
    rm -rf "$scratch"
    exit 1
}

for step in korvel_display korvel_window_manager korvel_display_note; do
    grep -qx "$step" "$root/scripts/run.sh" || fail "run.sh does not call $step"
done

korvel_display
korvel_window_manager
[ -n "$korvel_xvfb_pid" ] || fail "no virtual display was made"
[ -n "$korvel_wm_pid" ] || fail "no window manager was started"
check=$(xprop -root _NET_SUPPORTING_WM_CHECK 2>&1) || fail "xprop: $check"
wm_window=${check##*# }
xprop -id "$wm_window" _NET_WM_NAME | grep -q '"Openbox"' || fail "the window manager is not openbox: $check"
note=$(korvel_display_note)
echo "$note" | grep -q "a virtual one, $DISPLAY, with the" || fail "the message names no display: $note"
echo "$note" | grep -q "window manager openbox" || fail "the message does not say openbox runs: $note"

wm=$korvel_wm_pid
xvfb=$korvel_xvfb_pid
korvel_end
! kill -0 "$wm" 2>/dev/null || fail "openbox outlived the run"
! kill -0 "$xvfb" 2>/dev/null || fail "Xvfb outlived the run"

# A display of the user's own: neither a display nor a window manager is
# started, and nothing is said of them.
DISPLAY=:4242
export DISPLAY
korvel_display
korvel_window_manager
[ -z "$korvel_xvfb_pid" ] && [ -z "$korvel_wm_pid" ] || fail "started something on the user's display"
[ -z "$(korvel_display_note)" ] || fail "spoke of a virtual display that is not there"

rm -rf "$scratch"
echo "ok: openbox on the virtual display, said and ended"
