#!/usr/bin/env bash
# Checks that every .exe under a folder imports only DLLs that every Windows 10 has. Wine
# ships more (zlib1.dll, libpng16-16.dll, ...): a program that needs one of them runs under
# Wine and fails on a real machine.
#
#   scripts/windows-imports.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: windows-imports.sh BUILD_DIR}
objdump=x86_64-w64-mingw32-objdump
# Windows' own DLLs, lower case.
declare -A allowed
for dll in kernel32 user32 gdi32 advapi32 shell32 ole32 oleaut32 shlwapi comctl32 comdlg32 \
  ws2_32 mswsock iphlpapi winhttp bcrypt crypt32 secur32 ncrypt userenv version dbghelp psapi \
  msvcrt ucrtbase ntdll uxtheme dwmapi rpcrt4 winmm imm32 shcore setupapi powrprof; do
  allowed[$dll.dll]=1
done
bad=0
count=0
while IFS= read -r -d '' exe; do
  count=$((count + 1))
  while read -r dll; do
    lower=${dll,,}
    # api-ms-win-*: the universal C runtime's API sets.
    [[ -n ${allowed[$lower]:-} || $lower == api-ms-win-* ]] && continue
    echo "windows-imports: $exe imports $dll, which Windows does not ship" >&2
    bad=1
  done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
done < <(find "$dir" -path '*/CMakeFiles' -prune -o -name '*.exe' -type f -print0)
if [ "$count" -eq 0 ]; then
  echo "windows-imports: no .exe under $dir" >&2
  exit 1
fi
[ "$bad" -eq 0 ] && echo "windows-imports: $count programs import only system DLLs" >&2
exit "$bad"
