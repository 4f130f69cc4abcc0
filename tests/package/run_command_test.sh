#!/bin/sh
# The README's run command, run as a user runs it: ./scripts/run.sh from the
# repository's root. The console's main window must appear on the display,
# the README's step 4 must work as printed from another terminal (another
# folder, none of this environment), Esc must end the console, and run.sh
# must exit 0 and leave no program of its own behind. A second run.sh while
# the console runs must say so and exit 1, and leave the first one running.
# It runs in a prefix of its own (KORVEL_RUN_PREFIX), made by run.sh in a
# folder of the test's under BUILD/test-runs, never in the user's
# build/demo-prefix; all it deletes is that folder.
#   run_command_test.sh BUILD win32|win64 virtual|own
#     virtual  no display set: run.sh makes one, with openbox on it
#     own      a desktop of the user's (a display with openbox on it):
#              run.sh starts neither Xvfb nor openbox, and ends neither
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 arch=$2 display_mode=$3
mkdir -p "$build/test-runs"
scratch=$(mktemp -d "$build/test-runs/run-command.XXXXXX")
prefix="$scratch/prefix"
out="$scratch/run.out"
run_pid="" own_xvfb="" own_wm=""

# Every program whose environment names the prefix.
prefix_programs() {
    for f in /proc/[0-9]*/environ; do
        if tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF "WINEPREFIX=$prefix"; then
            p=${f#/proc/}
            echo "${p%/environ} $(cat "/proc/${p%/environ}/comm" 2>/dev/null)"
        fi
    done
}
session_programs() {
    ps -eo sid=,pid=,comm= | awk -v s="$1" '$1 == s { print $2, $3 }'
}

# A run that failed half-way is ended as run.sh ends its prefix: every
# program closed, then the server waited for (run.sh, waiting for its
# console, takes its TERM only once the console has gone). Then whatever
# its session still runs (its display, say), by process id, and only then
# the test's own folder.
cleanup() {
    [ -z "$run_pid" ] || kill "$run_pid" 2>/dev/null || true
    (. "$root/scripts/installed.sh" && WINEPREFIX="$prefix" && korvel_end_prefix) || true
    if [ -n "$run_pid" ]; then
        i=0
        while [ $i -lt 600 ] && kill -0 "$run_pid" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
    fi
    if [ -s "$scratch/sid" ]; then
        for pid in $(session_programs "$(cat "$scratch/sid")" | cut -d' ' -f1); do
            kill "$pid" 2>/dev/null || true
        done
    fi
    [ -z "$own_wm" ] || kill "$own_wm" 2>/dev/null || true
    [ -z "$own_xvfb" ] || kill "$own_xvfb" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    echo "--- run.sh said:"
    cat "$out" 2>/dev/null || true
    exit 1
}
# until SECONDS COMMAND...: true once COMMAND succeeds, within the time.
until_true() {
    limit=$(( $(date +%s) + $1 )); shift
    while ! "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.2
    done
}
window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window "$1")" ]; }
run_ended() { ! kill -0 "$run_pid" 2>/dev/null; }

if [ "$display_mode" = own ]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/fd" >/dev/null 2>&1 &
    own_xvfb=$!
    until_true 10 test -s "$scratch/fd" || fail "the test's own Xvfb did not start"
    DISPLAY=":$(cat "$scratch/fd")"
    export DISPLAY
    openbox >/dev/null 2>&1 &
    own_wm=$!
    until_true 10 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
        fail "the test's own openbox did not start"
else
    unset DISPLAY
fi

# As the README says, from the repository's root; in a session of its own,
# so that whatever it leaves behind can be found.
cd "$root"
KORVEL_WINEARCH=$arch KORVEL_BUILD_DIR="$build" KORVEL_RUN_PREFIX="$prefix" \
    setsid sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$scratch/sid" ./scripts/run.sh >"$out" 2>&1 &
run_pid=$!

# The hint is printed once the install is done, just before the console starts.
hinted() { grep -q '^  DISPLAY=.* hold ' "$out"; }
hinted_or_ended() { hinted || run_ended; }
until_true 280 hinted_or_ended || fail "run.sh printed no hint in time"
hinted || fail "run.sh ended before it started the console"
sid=$(cat "$scratch/sid")
hint=$(sed -n 's/^  \(DISPLAY=.* hold .*\)$/\1/p' "$out")
case $hint in *" WINEPREFIX='$prefix' "*) ;; *) fail "the hint names another prefix than $prefix: $hint" ;; esac
if [ "$display_mode" = own ]; then
    ! grep -q 'a virtual one' "$out" || fail "spoke of a virtual display on the user's own"
    case $hint in "DISPLAY=$DISPLAY "*) ;; *) fail "the hint names another display: $hint" ;; esac
else
    DISPLAY=$(sed -n 's/.*runs on a virtual one, \(:[0-9]*\), with the$/\1/p' "$out")
    [ -n "$DISPLAY" ] || fail "run.sh named no virtual display"
    export DISPLAY
    case $hint in "DISPLAY=$DISPLAY "*) ;; *) fail "the hint names another display than $DISPLAY: $hint" ;; esac
fi

until_true 60 has_window '^KorvelGUI$' || fail "no main window on $DISPLAY"

# A second run.sh in the same prefix, as from a second terminal: it says that
# a console runs there and exits 1 at once, and the first console, its window
# and its run.sh go on as they were.
consoles() { prefix_programs | awk '$2 == "KorvelGUI.exe" { print $1 }' | tr '\n' ' '; }
console=$(consoles)
[ -n "$console" ] || fail "no KorvelGUI.exe runs in $prefix"
main_before=$(window '^KorvelGUI$')
second=0
KORVEL_WINEARCH=$arch KORVEL_BUILD_DIR="$build" KORVEL_RUN_PREFIX="$prefix" \
    timeout 120 ./scripts/run.sh </dev/null >"$scratch/second.out" 2>&1 || second=$?
[ "$second" -eq 1 ] || fail "a second run.sh exited $second, not 1: $(cat "$scratch/second.out")"
grep -q "a console already runs in $prefix" "$scratch/second.out" ||
    fail "a second run.sh did not say that a console runs there: $(cat "$scratch/second.out")"
! run_ended || fail "a second run.sh ended the first"
[ "$(consoles)" = "$console" ] || fail "a second run.sh changed the consoles: $console, now $(consoles)"
[ "$(window '^KorvelGUI$')" = "$main_before" ] || fail "a second run.sh changed the console's main window"
if [ "$display_mode" = virtual ]; then
    # The screenshot command run.sh prints, run as printed, elsewhere.
    shot=$(sed -n 's/^  a screenshot:  \(.*\)$/\1/p' "$out")
    [ -n "$shot" ] || fail "run.sh printed no screenshot command"
    (cd "$scratch" && env -i HOME="$HOME" PATH="$PATH" sh -c "$shot") || fail "the screenshot command failed: $shot"
    [ "$(identify -format '%m %wx%h' "$scratch/console.png" 2>/dev/null)" = "PNG 1280x1024" ] ||
        fail "the screenshot command made no picture of the display: $shot"
fi
wm=$(session_programs "$sid" | awk '$2 == "openbox" || $2 == "Xvfb" { print $2 }' | sort | tr '\n' ' ')
if [ "$display_mode" = own ]; then
    [ -z "$wm" ] || fail "started $wm on the user's display"
else
    [ "$wm" = "Xvfb openbox " ] || fail "expected Xvfb and openbox of run.sh's own, found: $wm"
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "no window manager on $DISPLAY"
fi

# Step 4 as printed: Install, Start, Monitoring Start, then the hint from
# another folder, with nothing of this environment but PATH and HOME.
drive() { WINEPREFIX="$prefix" WINEDEBUG=-all wine "$build/test-bin/console_drive.exe" "$@"; }
drive click KorvelGUI 1000
drive status KorvelGUI 1006 "Status: Driver is installed" || fail "Install did not install"
drive click KorvelGUI 1001
drive status KorvelGUI 1006 "Status: Driver is started" || fail "Start did not start"
drive click KorvelGUI 1004
(cd / && env -i HOME="$HOME" PATH="$PATH" sh -c "$hint") >"$scratch/hold.out" 2>&1 &
hold=$!
drive wait "Greylisted process" || fail "no prompt for the held programs"
drive tick "Greylisted process" 1007 0
# OK until the prompt takes it, past its arming time.
# A click may wait for a prompt that is just closing (console_drive looks 20 s).
until_true 60 sh -c "! xdotool search --onlyvisible --name '^Greylisted process\$' >/dev/null && exit 0
    WINEPREFIX='$prefix' WINEDEBUG=-all wine '$build/test-bin/console_drive.exe' click 'Greylisted process' 1; exit 1" ||
    fail "the prompt did not take OK: $(xdotool search --onlyvisible --name . getwindowname %@ 2>&1 | tr "\n" ,)"
wait "$hold" || fail "the hint's korvelctl failed: $(cat "$scratch/hold.out")"
grep -q 'notepad.exe denied: terminated' "$scratch/hold.out" || fail "notepad not denied: $(cat "$scratch/hold.out")"
grep -q 'winver.exe allowed: resumed' "$scratch/hold.out" || fail "winver not allowed: $(cat "$scratch/hold.out")"
until_true 20 has_window '^About Wine' || fail "the allowed winver showed no window"

# The README's checks under Wine, each as printed (with the 64-bit paths in
# the 64-bit prefix), from another folder: in this state each says something.
sed -n '/^<!-- wine-checks/,/^```$/{/^wine \|^pgrep /p}' "$root/README.md" >"$scratch/checks"
[ -s "$scratch/checks" ] || fail "the README lists no checks under Wine"
if [ "$arch" = win64 ]; then
    sed -i 's/Program Files\\KorvelGUI/Program Files (x86)\\KorvelGUI/; s/\\i386\\/\\amd64\\/' "$scratch/checks"
fi
while IFS= read -r check; do
    said=$(cd / && env -i HOME="$HOME" PATH="$PATH" WINEPREFIX="$prefix" WINEDEBUG=-all sh -c "$check" 2>&1) ||
        fail "the README's check failed: $check: $said"
    [ -n "$said" ] || fail "the README's check said nothing: $check"
done <"$scratch/checks"

# Step 6: Monitoring Stop, then the driver's Stop and Uninstall.
drive click KorvelGUI 1005
drive click KorvelGUI 1002
drive status KorvelGUI 1006 "Status: Driver is installed" || fail "Stop did not stop the driver"
drive click KorvelGUI 1003
drive status KorvelGUI 1006 "Status: Drver is not installed" || fail "Uninstall did not uninstall"
said=$(WINEPREFIX="$prefix" WINEDEBUG=-all wine sc query Zanteth 2>&1) && fail "sc query found the removed service: $said"
[ -z "$said" ] || fail "sc query of a removed service said: $said"

# Esc in the main window: its Cancel ends the console, and run.sh with it.
main=$(window '^KorvelGUI$')
xdotool windowactivate --sync "$main"
xdotool key Escape
until_true 60 run_ended || fail "run.sh still runs 60 s after Esc"
status=0
wait "$run_pid" || status=$?
run_pid=""
[ "$status" -eq 0 ] || fail "run.sh exited $status"

# Killed programs may take a moment to be reaped.
no_session_programs() { [ -z "$(session_programs "$sid")" ]; }
until_true 10 no_session_programs || true
left=$(session_programs "$sid" | tr '\n' ' ')
[ -z "$left" ] || fail "run.sh left behind: $left"
no_prefix_programs() { [ -z "$(prefix_programs)" ]; }
until_true 10 no_prefix_programs || true
left=$(prefix_programs | tr '\n' ' ')
[ -z "$left" ] || fail "the prefix's programs outlived run.sh: $left"
if [ -n "$own_xvfb" ]; then
    kill -0 "$own_xvfb" 2>/dev/null && kill -0 "$own_wm" 2>/dev/null ||
        fail "run.sh ended the user's own display or window manager"
fi
echo "ok: run.sh ($arch, $display_mode display) showed the console, held and answered two programs, ended on Esc with 0 and left nothing"
