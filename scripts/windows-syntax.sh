#!/usr/bin/env bash
# Compile-checks (-fsyntax-only) source files with the Windows tree's compiler and flags: the
# way to keep the Windows files of packages that the Windows tree does not build yet (those
# that need net) compiling.
#
#   scripts/windows-syntax.sh [FILE...]
#
# Without files: every .cpp under src/ but *_posix.cpp, main programs included. The flags are
# those of support in build-windows/compile_commands.json (configure it with
# scripts/windows.sh, or cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...);
# BRISVANE_WIN_BUILD names another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BRISVANE_WIN_BUILD:-$root/build-windows}
db=$build/compile_commands.json
[ -f "$db" ] || { echo "windows-syntax: $db is missing: configure the Windows tree first" >&2; exit 2; }
# One entry's command, without its output and input.
cmd=$(grep -m1 '"command": .*src/support/error.cpp' "$db" | sed -e 's/^ *"command": "//' -e 's/",\{0,1\}$//' \
  -e 's/ -o [^ ]*//' -e 's/ -c [^ ]*//' -e 's/\\"/"/g')
[ -n "$cmd" ] || { echo "windows-syntax: no command for support in $db" >&2; exit 2; }
if [ $# -eq 0 ]; then
  mapfile -t files < <(find src -name '*.cpp' ! -name '*_posix.cpp' | sort)
else
  files=("$@")
fi
failed=0
for f in "${files[@]}"; do
  # shellcheck disable=SC2086 # the command is a list of words
  if ! out=$(eval "$cmd -fsyntax-only \"$f\"" 2>&1) || [ -n "$out" ]; then
    echo "== $f"
    echo "$out"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "windows-syntax: ${#files[@]} files compile for Windows"
exit "$failed"
