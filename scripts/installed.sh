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
#   korvel_end           ends the prefix's programs, then the display, quietly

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

# The installer records its folder as the default value of its vendor key;
# a 32-bit reg sees the 32-bit view of it, as the installer wrote it.
korvel_install_dir() {
    for hive in HKLM HKCU; do
        dir=$(wine reg query "$hive\\Software\\Korvel\\KorvelGUI" /ve 2>/dev/null | tr -d '\r' |
              sed -n 's/^ *([^)]*) *REG_SZ *//p; s/^ *<[^>]*> *REG_SZ *//p' | head -n 1)
        if [ -n "$dir" ]; then
            printf '%s\n' "$dir"
            return 0
        fi
    done
    echo "the installer recorded no folder" >&2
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

# Wine's programs go before the display does, so none of them reports a
# broken X connection.
korvel_end() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if [ -n "$korvel_xvfb_pid" ]; then
        kill "$korvel_xvfb_pid" 2>/dev/null || true
        wait "$korvel_xvfb_pid" 2>/dev/null || true
        korvel_xvfb_pid=""
    fi
}
