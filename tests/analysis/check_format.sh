#!/bin/sh
# The C and C++ sources against .clang-format (clang-format 14, Debian 12's;
# other versions lay some lines out differently).
#   check_format.sh SOURCE           every source laid out as clang-format
#                                    would, except those still listed in
#                                    format-pending.txt; fails naming the rest
#   check_format.sh SOURCE --count   how many lines clang-format would change,
#                                    per file and in all, listed or not
#   check_format.sh SOURCE --fix     formats every source in place and
#                                    removes format-pending.txt
# format-pending.txt names the files written before .clang-format that are
# not reformatted yet; a file leaves it once it is.
set -eu
source=$(cd "$1" && pwd)
mode=${2:-check}
pending="$source/tests/analysis/format-pending.txt"
tool=${CLANG_FORMAT:-clang-format}
if ! "$tool" --version | grep -q 'version 14\.'; then
    echo "FAIL: $("$tool" --version) is not clang-format 14"
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$source"
find common handles ostrel afx korvelgui standin tests benchmarks -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort >"$work/files"

if [ "$mode" = --fix ]; then
    # A second pass settles what the first leaves unsettled (string
    # literals joined across a macro, seen once).
    for pass in 1 2 3; do
        xargs -P "$(nproc)" -n 8 "$tool" -i --style=file <"$work/files"
        if xargs -n 1 "$tool" --style=file --dry-run -Werror <"$work/files" 2>/dev/null; then
            rm -f "$pending"
            echo "formatted $(wc -l <"$work/files") files in $pass passes"
            exit 0
        fi
    done
    echo "FAIL: clang-format still changes the files after three passes"
    exit 1
fi

# file -> lines clang-format would change in it, for every file.
# shellcheck disable=SC2016
xargs -P "$(nproc)" -n 1 sh -c \
    'n=$("$0" --style=file "$1" | diff "$1" - | grep -c "^<" || true); echo "$n $1"' "$tool" \
    <"$work/files" | LC_ALL=C sort -k2 >"$work/counts"

if [ "$mode" = --count ]; then
    awk '$1 > 0' "$work/counts"
    awk '{ lines += $1; if ($1 > 0) files++ } END { printf "%d lines in %d of %d files\n", lines, files, NR }' "$work/counts"
    exit 0
fi

touch "$work/listed"
[ ! -f "$pending" ] || grep -v '^#' "$pending" | grep . | LC_ALL=C sort >"$work/listed" || true
status=0
while read -r count file; do
    if grep -qxF "$file" "$work/listed"; then
        [ "$count" -gt 0 ] || echo "note: $file is formatted now and can leave format-pending.txt"
    elif [ "$count" -gt 0 ]; then
        echo "$file: $count lines differ from clang-format --style=file"
        status=1
    fi
done <"$work/counts"
while read -r file; do
    [ -f "$file" ] || echo "note: format-pending.txt names $file, which is gone"
done <"$work/listed"
if [ "$status" -ne 0 ]; then
    echo "FAIL: lay these out with clang-format -i --style=file (.clang-format)"
    exit 1
fi
echo "clang-format: $(($(wc -l <"$work/files") - $(wc -l <"$work/listed"))) files as .clang-format lays them out, $(wc -l <"$work/listed") still to be reformatted"
