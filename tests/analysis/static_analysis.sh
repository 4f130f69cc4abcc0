#!/bin/sh
# clang-tidy (the checks of each folder's .clang-tidy) and cppcheck over the product code,
# as the build compiles it: no finding passes. Suppressions sit at the code,
# each with its reason (NOLINT for clang-tidy, cppcheck-suppress for cppcheck).
# First, every source's layout against .clang-format (check_format.sh).
#   static_analysis.sh SOURCE BUILD
set -eu
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
sh "$(dirname "$0")/check_format.sh" "$source"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The product's translation units, once each, from the build's own commands.
ninja -C "$build" -t compdb >"$work/all.json"
python3 - "$source" "$work/all.json" "$work/compile_commands.json" <<'PY'
import json, os, sys
source, src, dst = sys.argv[1:4]
product = tuple(os.path.join(source, d) + "/" for d in ("common", "handles", "ostrel", "afx", "korvelgui", "standin", "packaging/msi"))
seen, keep = set(), []
for entry in json.load(open(src)):
    path = entry["file"]
    if not os.path.isabs(path):
        path = os.path.join(entry["directory"], path)
    if path.startswith(product) and path.endswith((".c", ".cpp")) and path not in seen:
        seen.add(path)
        entry["file"] = path
        keep.append(entry)
if not keep:
    sys.exit("no product sources in the build's commands")
json.dump(keep, open(dst, "w"), indent=1)
print(len(keep), "product sources")
PY

# clang reads mingw's GCC command lines when told the target and GCC's C++
# headers.
gcc_dir=$(dirname "$(i686-w64-mingw32-g++-posix -print-libgcc-file-name)")
set -- --extra-arg=--target=i686-w64-mingw32 --extra-arg=-nostdinc++ \
    "--extra-arg=-isystem$gcc_dir/include/c++" \
    "--extra-arg=-isystem$gcc_dir/include/c++/i686-w64-mingw32" \
    "--extra-arg=-isystem$gcc_dir/include/c++/backward"
python3 -c 'import json,sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
    "$work/compile_commands.json" >"$work/files"
status=0
xargs -P "$(nproc)" -n 4 clang-tidy --quiet -p "$work" "$@" \
    <"$work/files" >"$work/tidy.out" 2>"$work/tidy.err" || status=$?
if [ "$status" -ne 0 ] || grep -q 'warning:\|error:' "$work/tidy.out"; then
    cat "$work/tidy.out"
    grep -v 'warnings\? generated\|^Suppressed\|^Use -header-filter\|^$' "$work/tidy.err" || true
    echo "FAIL: clang-tidy found the above"
    exit 1
fi
echo "clang-tidy: no finding in $(wc -l <"$work/files") files"

cppcheck --project="$work/compile_commands.json" --enable=warning,performance,portability \
    --inline-suppr --error-exitcode=1 --quiet --std=c++17 --platform=win32W \
    --suppress=missingIncludeSystem -j "$(nproc)" --cppcheck-build-dir="$work" 2>"$work/cppcheck.out" || {
    cat "$work/cppcheck.out"
    echo "FAIL: cppcheck found the above"
    exit 1
}
echo "cppcheck: no finding"
