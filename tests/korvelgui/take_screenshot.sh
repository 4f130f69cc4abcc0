#!/bin/sh
# Takes docs/greylist.png: the grey-list dialog with three rows, one ticked.
# Usage: take_screenshot.sh <build dir> <output png>
# Needs xvfb-run and ImageMagick; the build dir must hold test-bin/greylist_shot.exe.
set -eu
build="$1"
out="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/inner.sh" <<INNER
#!/bin/sh
set -eu
WINEPREFIX="$build/wine" WINEARCH=win32 WINEDEBUG=-all timeout 60 wine "$build/test-bin/greylist_shot.exe" "Z:$work/rect.txt" &
pid=\$!
i=0
while [ ! -s "$work/rect.txt" ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i+1)); done
sleep 0.5
import -window root "$work/root.png"
wait \$pid
INNER
chmod +x "$work/inner.sh"
timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" "$work/inner.sh"

read -r x y w h <"$work/rect.txt"
convert "$work/root.png" -crop "${w}x${h}+${x}+${y}" +repage "$out"
echo "wrote $out (${w}x${h})"
