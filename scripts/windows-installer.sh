#!/usr/bin/env bash
# Builds the Windows installer (packaging/windows/brisvane-worker.nsi) with NSIS's makensis.
#
#   scripts/windows-installer.sh OUT.exe BIN_DIR MAIN.exe [OTHER.exe...]
#
# OUT.exe is the installer to make (brisvane-worker-setup.exe); BIN_DIR the folder of built
# Windows programs; MAIN.exe the program of the Start-menu entry (brisvane-worker.exe), the
# others installed beside it. The licences of the page's fonts (Inter, JetBrains Mono: the
# Debian packages' copyright files, with the Apache licence for JetBrains Mono) go into
# "licences". BRISVANE_VERSION names the version (default "dev"). Needs makensis (package
# nsis, scripts/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 3 ] || { echo "usage: $0 OUT.exe BIN_DIR MAIN.exe [OTHER.exe...]" >&2; exit 2; }
out=$(realpath -m "$1")
bin=$2
shift 2
main=$1
command -v makensis >/dev/null || { echo "windows-installer: makensis is missing (package nsis)" >&2; exit 127; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/files/licences"
for exe in "$@"; do
  case $exe in */* | *\\*) echo "windows-installer: $exe: a file name, not a path" >&2; exit 2 ;; esac
  [ -f "$bin/$exe" ] || { echo "windows-installer: $bin/$exe is missing" >&2; exit 1; }
  cp "$bin/$exe" "$stage/files/"
done
inter=/usr/share/doc/fonts-inter/copyright
jbm=/usr/share/doc/fonts-jetbrains-mono/copyright
apache=/usr/share/common-licenses/Apache-2.0
for f in "$inter" "$jbm" "$apache"; do
  [ -f "$f" ] || { echo "windows-installer: $f is missing (packages fonts-inter, fonts-jetbrains-mono)" >&2; exit 1; }
done
# Windows' editors want CRLF line ends.
sed 's/$/\r/' "$inter" >"$stage/files/licences/Inter-LICENSE.txt"
cat "$jbm" "$apache" | sed 's/$/\r/' >"$stage/files/licences/JetBrainsMono-LICENSE.txt"
cp "$root/icons/tray-on.ico" "$stage/setup.ico"

# What is installed, and what the uninstaller removes: the same list.
{
  (cd "$stage/files" && find . -type d ! -name . | sort) | while read -r d; do
    d=${d#./}
    echo "CreateDirectory \"\$INSTDIR\\${d//\//\\}\""
  done
  (cd "$stage/files" && find . -type f | sort) | while read -r f; do
    f=${f#./}
    sub=$(dirname "$f")
    if [ "$sub" = . ]; then echo "SetOutPath \"\$INSTDIR\""; else echo "SetOutPath \"\$INSTDIR\\${sub//\//\\}\""; fi
    echo "File \"$stage/files/$f\""
  done
  echo "SetOutPath \"\$INSTDIR\""
} >"$stage/files.nsh"
(cd "$stage/files" && find . -type f | sort) | while read -r f; do
  f=${f#./}
  echo "Delete \"\$INSTDIR\\${f//\//\\}\""
done >"$stage/unfiles.nsh"

mkdir -p "$(dirname "$out")"
makensis -V2 -INPUTCHARSET UTF8 \
  "-DVERSION=${BRISVANE_VERSION:-dev}" "-DSTAGE=$stage" "-DMAINEXE=$main" "-DOUTFILE=$out" \
  "-DFILES=$stage/files.nsh" "-DUNFILES=$stage/unfiles.nsh" \
  "$root/packaging/windows/brisvane-worker.nsi"
echo "$out"
