# Sourced by run.sh and screenshots.sh: a Wine prefix of their own with the
# packages installed as a user installs them, and a display to show it on.
#   korvel_prefix DIR    WINEPREFIX=DIR, made on first use (a plain wineboot:
#                        windows are managed, as on a user's desktop); 64-bit
#                        Windows when KORVEL_WINEARCH=win64, else 32-bit
#   korvel_install SETUP the installer run silently with the try-out; then
#                        KORVEL_DIR_WIN is the folder it chose, as Windows
#                        sees it (Program Files, or Program Files (x86) on
#                        64-bit Windows), and KORVEL_DIR as this machine does
#   korvel_display       a virtual display when none is set
#   korvel_window_manager openbox on that virtual display, so that windows get
#                        title bars and move as on a desktop, and Wine does not
#                        wait 2 s for a window manager each time one is hidden
#   korvel_display_note  what run.sh says of the virtual display, when it made one
#   korvel_end           ends the prefix (korvel_end_prefix), then the display,
#                        quietly
#   korvel_end_prefix    ends $WINEPREFIX deterministically: its programs closed
#                        by process id, then its server waited for
#   korvel_prefix_programs DIR  "pid name" of each Wine process of prefix DIR

korvel_prefix() {
    export WINEPREFIX="$1" WINEARCH="${KORVEL_WINEARCH:-win32}" WINEDEBUG="${WINEDEBUG:--all}"
    # No menu entries or file associations on this machine's desktop.
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        rm -rf "$WINEPREFIX"
        if [ "$WINEARCH" = win64 ]; then
            # Debian puts no wine64 on PATH.
            /usr/lib/wine/wine64 wineboot -i
        else
            wineboot -i
        fi
        # wineboot's server can leave a second services.exe behind.
        wineserver -k
        wineserver -w
    fi
}

# The one place that says where the installer put the console: the folder its
# Add/Remove Programs entry records (InstallLocation), read in the 32-bit view,
# where the 32-bit installer writes it on 64-bit Windows too.
korvel_arp_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvelGUI'
korvel_install_dir() {
    dir=$(wine reg query "$korvel_arp_key" /v InstallLocation /reg:32 2>/dev/null | tr -d '\r' |
          sed -n 's/^ *InstallLocation  *REG_SZ  *//p' | head -n 1)
    if [ -n "$dir" ]; then
        printf '%s\n' "${dir%\\}"
        return 0
    fi
    echo "the installer recorded no folder (no InstallLocation under $korvel_arp_key)" >&2
    return 1
}

korvel_install() {
    # An earlier install is uninstalled first by the installer itself.
    wine "$1" /S /TRYOUT
    wineserver -w
    KORVEL_DIR_WIN=$(korvel_install_dir)
    KORVEL_DIR=$(winepath -u "$KORVEL_DIR_WIN" 2>/dev/null)
    KORVEL_DIR=${KORVEL_DIR%/}
    test -f "$KORVEL_DIR/KorvelGUI.exe"
}

korvel_xvfb_pid=""
korvel_display() {
    [ -z "${DISPLAY:-}" ] || return 0
    fd_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
    korvel_xvfb_pid=$!
    i=0
    while [ ! -s "$fd_file" ]; do
        if ! kill -0 "$korvel_xvfb_pid" 2>/dev/null || [ $i -ge 200 ]; then
            echo "Xvfb did not start" >&2
            rm -f "$fd_file"
            return 1
        fi
        sleep 0.05
        i=$((i + 1))
    done
    DISPLAY=":$(cat "$fd_file")"
    export DISPLAY
    rm -f "$fd_file"
}

korvel_wm_pid=""
korvel_window_manager() {
    [ -n "$korvel_xvfb_pid" ] || return 0
    openbox >/dev/null 2>&1 &
    korvel_wm_pid=$!
    i=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
        if ! kill -0 "$korvel_wm_pid" 2>/dev/null || [ $i -ge 200 ]; then
            echo "openbox did not start on $DISPLAY" >&2
            korvel_wm_pid=""
            return 1
        fi
        sleep 0.05
        i=$((i + 1))
    done
}

korvel_display_note() {
    [ -n "$korvel_xvfb_pid" ] || return 0
    cat <<MSG
No display was set, so the console runs on a virtual one, $DISPLAY, with the
window manager openbox (title bars, moving and minimising, as on a desktop).
To see it:
  a screenshot:  DISPLAY=$DISPLAY import -window root console.png
  live:          x11vnc -display $DISPLAY -localhost   (apt-get install x11vnc; then a VNC viewer on localhost:5900)
MSG
}

# "pid name" of each Wine process (a Windows program, or Wine's own
# wineserver and loaders) whose environment names the prefix DIR: a program
# started in it inherits its WINEPREFIX, whoever started it.
korvel_prefix_programs() {
    for f in /proc/[0-9]*/environ; do
        tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF "WINEPREFIX=$1" || continue
        p=${f#/proc/}
        p=${p%/environ}
        name=$(cat "/proc/$p/comm" 2>/dev/null) || continue
        case $name in
        *.exe | *.EXE | wine*) echo "$p $name" ;;
        esac
    done
}

# Wine's own processes, which end by themselves once no program is left.
korvel_wine_own='services.exe winedevice.exe explorer.exe plugplay.exe svchost.exe rpcss.exe wineboot.exe conhost.exe'

# Ends the prefix deterministically: every program closed first, then the
# server waited for while Wine's own processes end by themselves. A Wine
# process started while its server goes down (a driver's host, say) waits
# on a pipe forever with no server left, so the server is killed only when
# it does not end in time, and whatever of the prefix is left after that is
# ended by its process id.
korvel_user_programs() {
    korvel_prefix_programs "$WINEPREFIX" | while read -r pid name; do
        case " $korvel_wine_own " in *" $name "*) ;; *) case $name in wine*) ;; *) echo "$pid" ;; esac ;; esac
    done
}
korvel_end_prefix() {
    for signal in TERM KILL; do
        for pid in $(korvel_user_programs); do
            kill -s "$signal" "$pid" 2>/dev/null || true
        done
        i=0
        while [ $i -lt 50 ] && [ -n "$(korvel_user_programs)" ]; do
            sleep 0.1
            i=$((i + 1))
        done
    done
    if ! timeout 60 wineserver -w 2>/dev/null; then
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
    fi
    for pid in $(korvel_prefix_programs "$WINEPREFIX" | cut -d' ' -f1); do
        kill -s KILL "$pid" 2>/dev/null || true
    done
}

# Wine's programs go before the display does, so none of them reports a
# broken X connection.
korvel_end() {
    korvel_end_prefix
    if [ -n "$korvel_wm_pid" ]; then
        kill "$korvel_wm_pid" 2>/dev/null || true
        wait "$korvel_wm_pid" 2>/dev/null || true
        korvel_wm_pid=""
    fi
    if [ -n "$korvel_xvfb_pid" ]; then
        kill "$korvel_xvfb_pid" 2>/dev/null || true
        wait "$korvel_xvfb_pid" 2>/dev/null || true
        korvel_xvfb_pid=""
    fi
}
