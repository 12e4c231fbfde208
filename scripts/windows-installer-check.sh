#!/usr/bin/env bash
# Installs and uninstalls the Windows installer silently under Wine, and checks what each
# leaves: the programs and the fonts' licences in %LOCALAPPDATA%\Programs\Brisvane, the
# Start-menu entry, the uninstaller's registration under HKEY_CURRENT_USER; then that the
# uninstaller removes all of them, and the start-with-Windows entry, and keeps the user's
# data folder.
#
#   scripts/windows-installer-check.sh SETUP.exe MAIN.exe [OTHER.exe...]
#
# Runs in a Wine prefix of its own (made here, removed at the end) unless
# BRISVANE_WINEPREFIX names one; through scripts/wine-run.sh, under xvfb-run when there is no
# display (the installed program is started before the uninstall, which must close it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ] && [ -z "${BRISVANE_XVFB:-}" ] && command -v xvfb-run >/dev/null; then
  BRISVANE_XVFB=1 exec xvfb-run -a "$0" "$@"
fi
[ $# -ge 2 ] || { echo "usage: $0 SETUP.exe MAIN.exe [OTHER.exe...]" >&2; exit 2; }
setup=$(realpath "$1")
shift
main=$1
work=$(mktemp -d)
own_prefix=
if [ -z "${BRISVANE_WINEPREFIX:-}" ]; then
  export BRISVANE_WINEPREFIX=$work/prefix
  own_prefix=1
fi
prefix=$BRISVANE_WINEPREFIX
cleanup() {
  if [ -n "$own_prefix" ]; then
    # Ends this prefix's Wine server and its programs only.
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
wine() { "$root/scripts/wine-run.sh" "$@"; }
# Waits until every program of the prefix has ended (the uninstaller runs a copy of itself),
# two minutes at most.
settle() { timeout 120 env WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w; }
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failed=1; fi
}
regValue() {  # regValue KEY NAME: the value's data, or nothing
  # reg query prints "    NAME    REG_TYPE    DATA"; names may hold blanks.
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | grep -F "    $2    REG_" |
    sed 's/^    .*    REG_[A-Z_]*    //' || true
}

wine cmd /c exit 0 >/dev/null 2>&1 || true  # makes the prefix
settle
user=$(wine cmd /c 'echo %USERNAME%' 2>/dev/null | tr -d '\r')
local=$prefix/drive_c/users/$user/AppData/Local
roaming=$prefix/drive_c/users/$user/AppData/Roaming
dir=$local/Programs/Brisvane
menu=$roaming/Microsoft/Windows/Start\ Menu/Programs
ukey='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrisvaneWorker'
rkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# The user's data, which the uninstaller must keep.
mkdir -p "$roaming/Brisvane"
echo '{}' >"$roaming/Brisvane/worker.json"

echo "== install (silent)"
wine "$setup" /S
settle || true
for exe in "$@"; do check "$exe installed" test -s "$dir/$exe"; done
check "the uninstaller" test -s "$dir/uninstall.exe"
for l in Inter-LICENSE.txt JetBrainsMono-LICENSE.txt; do check "licence $l" test -s "$dir/licences/$l"; done
check "Apache licence of JetBrains Mono" grep -q "Apache License" "$dir/licences/JetBrainsMono-LICENSE.txt"
check "the Start-menu entry" test -s "$menu/Brisvane Worker.lnk"
uninstall=$(regValue "$ukey" UninstallString)
check "UninstallString ($uninstall)" test "$uninstall" = '"C:\users\'"$user"'\AppData\Local\Programs\Brisvane\uninstall.exe"'
check "DisplayName" test "$(regValue "$ukey" DisplayName)" = "Brisvane Worker"
check "InstallLocation" test "$(regValue "$ukey" InstallLocation)" = 'C:\users\'"$user"'\AppData\Local\Programs\Brisvane'
check "nothing for all users" test ! -e "$prefix/drive_c/Program Files/Brisvane"

echo "== install again over the first (an upgrade)"
wine "$setup" /S
settle || true
check "$main still installed" test -s "$dir/$main"
check "no old copy left" test ! -e "$dir/$main.old"

# The start-with-Windows entry, as the worker writes it.
wine reg add "$rkey" /v "Brisvane Worker" /t REG_SZ /d '"C:\users\'"$user"'\AppData\Local\Programs\Brisvane\'"$main"'" --silencieux' /f >/dev/null
check "the start-with-Windows entry was written" test -n "$(regValue "$rkey" "Brisvane Worker")"

# The program runs while it is uninstalled (a worker in the tray); one that ends by itself
# (another program standing in for the worker) has ended by then. Only in a prefix of our
# own: should the uninstaller not close it, its Wine server is ended here.
worker=
[ "$main" = brisvane-worker.exe ] && worker=1
if [ -n "$own_prefix" ]; then
  if [ -n "$worker" ]; then
    # Hidden in the tray, as the start-with-Windows entry starts it; up when its window
    # bridge has written its address (a minute at most).
    wine "$dir/$main" --silencieux >"$work/worker.log" 2>&1 &
    for _ in $(seq 120); do
      [ -s "$roaming/Brisvane/ui-url" ] && break
      sleep 0.5
    done
    check "the installed worker started" test -s "$roaming/Brisvane/ui-url"
  else
    wine "$dir/$main" >/dev/null 2>&1 &
    sleep 3
  fi
fi

echo "== uninstall (silent)"
wine "$dir/uninstall.exe" /S
if [ -n "$own_prefix" ]; then
  if settle; then
    echo "ok: the uninstall ended the running program"
  else
    echo "FAILED: the uninstall ended the running program" >&2
    failed=1
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  fi
  wait || true
else
  settle || true
fi
if [ -n "$worker" ] && [ -n "$own_prefix" ]; then
  # Closed as from its tray menu: it stopped on its own and took its address file with it.
  check "the worker stopped cleanly" grep -q "arrêt" "$work/worker.log"
  check "the worker's address file is gone" test ! -e "$roaming/Brisvane/ui-url"
  [ "$failed" -eq 0 ] || cat "$work/worker.log" >&2
fi
check "the program folder is gone" test ! -e "$dir"
check "the Start-menu entry is gone" test ! -e "$menu/Brisvane Worker.lnk"
check "the registration is gone" test -z "$(regValue "$ukey" DisplayName)"
check "the start-with-Windows entry is gone" test -z "$(regValue "$rkey" "Brisvane Worker")"
check "the user's data is kept" test -s "$roaming/Brisvane/worker.json"

if [ "$failed" -ne 0 ]; then
  echo "windows-installer-check: FAILED" >&2
  exit 1
fi
echo "windows-installer-check: passed"
