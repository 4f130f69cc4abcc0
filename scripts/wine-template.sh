#!/bin/sh
# Makes one of the tests' template prefixes, afresh.
#
#   wine-template.sh PREFIX win32|win64 WINE
#
# WINE runs the prefix's own programs: wine for win32, Debian's wine64 for
# win64. What both templates get:
# - unmanaged windows: without a window manager, Wine's X11 driver waits up
#   to 2 s for one each time a captioned window is hidden or destroyed;
# - no crash dialog and no debugger: a crashing program ends at once with
#   its exception's code (winedbg's automatic mode sometimes let it end
#   with 0). In a 64-bit prefix the 32-bit programs read the debugger from
#   the 32-bit view of the key, so both views are set.
set -eu
prefix=$1 arch=$2 wine=$3
export WINEPREFIX="$prefix" WINEDEBUG=-all

rm -rf "$prefix"
WINEARCH=$arch WINEDLLOVERRIDES=mscoree,mshtml= "$wine" wineboot -i

set_value() { # key name type data
    "$wine" reg add "$1" /v "$2" /t "$3" /d "$4" /f
}
set_value 'HKCU\Software\Wine\X11 Driver' Managed REG_SZ N
set_value 'HKCU\Software\Wine\WineDbg' ShowCrashDialog REG_DWORD 0
debugger_keys='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
[ "$arch" = win32 ] || debugger_keys="$debugger_keys
HKLM\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug"
printf '%s\n' "$debugger_keys" | while IFS= read -r key; do
    set_value "$key" Debugger REG_SZ ''
done

# wineboot of a 64-bit prefix leaves its server up, and with it at times a
# second services.exe that answers for the same services differently: that
# server is ended before the prefix is used.
[ "$arch" = win32 ] || wineserver -k
wineserver -w
