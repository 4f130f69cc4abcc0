#!/bin/sh
# The C and C++ sources against .clang-format (clang-format 14, Debian 12's;
# other versions lay some lines out differently).
#   check_format.sh SOURCE           every source laid out as clang-format
#                                    would; fails naming the rest
#   check_format.sh SOURCE --count   how many lines clang-format would change,
#                                    per file and in all
#   check_format.sh SOURCE --fix     formats every source in place
set -eu
source=$(cd "$1" && pwd)
mode=${2:-check}
tool=${CLANG_FORMAT:-clang-format}
if ! "$tool" --version | grep -q 'version 14\.'; then
    echo "FAIL: $("$tool" --version) is not clang-format 14"
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$source"
find common handles ostrel afx korvelgui standin tests benchmarks packaging -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort >"$work/files"

if [ "$mode" = --fix ]; then
    # A second pass settles what the first leaves unsettled (string
    # literals joined across a macro, seen once).
    for pass in 1 2 3; do
        xargs -P "$(nproc)" -n 8 "$tool" -i --style=file <"$work/files"
        if xargs -n 1 "$tool" --style=file --dry-run -Werror <"$work/files" 2>/dev/null; then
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

status=0
while read -r count file; do
    if [ "$count" -gt 0 ]; then
        echo "$file: $count lines differ from clang-format --style=file"
        status=1
    fi
done <"$work/counts"
if [ "$status" -ne 0 ]; then
    echo "FAIL: lay these out with clang-format -i --style=file (.clang-format)"
    exit 1
fi
echo "clang-format: $(wc -l <"$work/files") files as .clang-format lays them out"
