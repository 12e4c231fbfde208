#!/bin/sh
# Runs a Windows program under Wine: the emulator of the Windows build's tests
# (CMAKE_CROSSCOMPILING_EMULATOR of cmake/mingw-w64.cmake) and of scripts/windows.sh.
#
# Wine hands the Unix environment to Windows programs (XDG_*, ...), which a real Windows
# machine never has: the program runs under `env -i` with only what Wine itself needs (a
# UTF-8 locale, without which Wine cannot name files outside ASCII), in a private prefix
# ($BRISVANE_WINEPREFIX, default ~/.cache/brisvane/wineprefix) made on first use. DISPLAY and
# XAUTHORITY pass through for the tray's tests under xvfb-run, and GoogleTest's GTEST_FILTER,
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX for the tests; BRISVANE_WINE_ENV adds "NAME=value"
# words for a test that needs them.
#
#   scripts/wine-run.sh PROGRAM.exe ARGS...   # runs a program
#   scripts/wine-run.sh --end-session         # ends the prefix's Wine session (waits up to 60 s
#                                             # for its programs, then ends them)
set -eu
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
prefix=${BRISVANE_WINEPREFIX:-$home/.cache/brisvane/wineprefix}
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
[ -x "$wine" ] || { echo "wine-run: Wine (wine64) is not installed; run scripts/setup.sh" >&2; exit 127; }

run() {
  # shellcheck disable=SC2086 # BRISVANE_WINE_ENV is a list of words on purpose
  exec env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin USER="$(id -un)" LANG=C.UTF-8 \
    WINEPREFIX="$prefix" WINELOADER="$wine" WINESERVER="$server" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" \
    ${DISPLAY:+DISPLAY="$DISPLAY"} ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
    ${GTEST_FILTER:+GTEST_FILTER="$GTEST_FILTER"} \
    ${GTEST_TOTAL_SHARDS:+GTEST_TOTAL_SHARDS="$GTEST_TOTAL_SHARDS"} \
    ${GTEST_SHARD_INDEX:+GTEST_SHARD_INDEX="$GTEST_SHARD_INDEX"} \
    ${BRISVANE_WINE_ENV:-} "$@"
}

# Tests start in parallel: the first one makes the prefix while the others wait. A program
# that crashes ends with Wine's backtrace on its stderr: the crash dialog, which would wait
# for a click on a test display, is turned off. (The marker names the prefix's settings:
# a prefix made before them gets them once.)
ready=$prefix/.brisvane-ready-2
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      (run "$wine" wineboot -i) >/dev/null 2>&1 || true
      (run "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f) >/dev/null 2>&1 || true
      (run "$server" -w) >/dev/null 2>&1 || true
      [ -d "$prefix/drive_c" ] || { echo "wine-run: could not make the Wine prefix $prefix" >&2; exit 1; }
      touch "$ready"
    fi
  ) 9>"$prefix.lock"
fi

# Wine's own programs (the server, services.exe, the desktop's explorer.exe, ...) start with the
# first program of a Wine session and keep its standard output and error open until the session
# ends. Were that program a test, CTest (or a `$(...)`) would wait for them: the test would seem
# to take as long as all the tests after it. So the session is started here, with its output to
# /dev/null, when none runs for this prefix. It stays 3 s after its last program, so tests that
# follow one another share it.
server_dir=server-$(stat -L -c '%d %i' "$prefix" | { read -r dev ino; printf '%x-%x' "$dev" "$ino"; })
session_running() {
  for cwd in /proc/[0-9]*/cwd; do
    case $(readlink "$cwd" 2>/dev/null) in
      */"$server_dir") [ "$(cat "${cwd%/cwd}/comm" 2>/dev/null)" = wineserver64 ] && return 0 ;;
    esac
  done
  return 1
}
if [ "${1:-}" = --end-session ]; then
  (run timeout 60 "$server" -w) >/dev/null 2>&1 || (run "$server" -k) >/dev/null 2>&1 || true
  exit 0
fi
(
  flock 9
  if ! session_running; then
    # (Without the lock: the session's programs outlive this block.)
    (run "$server" -p3) </dev/null >/dev/null 2>&1 9>&- || true
    (run "$wine" wineboot) </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$prefix.lock"
run "$wine" "$@"
