#!/usr/bin/env bash
# The Windows leg: cross-builds the Windows tree with mingw-w64 and runs its tests under Wine.
#
#   scripts/windows.sh            # sysroot (cached), build in build-windows/, tests, checks
#
# Steps: the cached sysroot (scripts/windows-sysroot.sh); the tree configured with
# cmake/mingw-w64.cmake (every folder with a Windows build: all but BRISVANE_WINDOWS_LEFT_OUT
# in CMakeLists.txt); every test under Wine (ctest, through scripts/wine-run.sh: `env -i`, a
# private prefix, xvfb-run when there is no display); every .exe checked to import only
# Windows' own DLLs; brisvane-mesh.exe checked against the Linux build on the GLB fixtures
# (scripts/windows-mesh-check.sh); brisvane-worker.exe end to end against the Linux
# brisvane-sim's fakes (scripts/windows-e2e.sh); the installer made and checked with it
# (scripts/windows-installer.sh, scripts/windows-installer-check.sh: install silently, the
# worker started from the installed place, uninstalled while it runs). No sanitizers here: mingw-w64 has none, the Linux legs
# keep them. Needs the packages of `scripts/setup.sh`. BRISVANE_WIN_BUILD moves the build folder;
# BRISVANE_LINUX_BUILD names a Linux build with brisvane-mesh and brisvane-sim (made in
# build-windows/linux otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BRISVANE_WIN_BUILD:-$root/build-windows}
jobs=${BRISVANE_JOBS:-2}
log() { echo "== windows: $*" >&2; }

log "sysroot"
sysroot=$(scripts/windows-sysroot.sh)
log "sysroot $sysroot"

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
log "configure $build"
# The Check type of the Linux test legs (-O1, line tables): short builds, real optimisation.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Check \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DBRISVANE_WIN_SYSROOT="$sysroot" \
  "${launcher[@]}" >/dev/null
log "build"
cmake --build "$build" -j"$jobs"

log "imports"
scripts/windows-imports.sh "$build"

log "tests under Wine"
ctest_cmd=(ctest --test-dir "$build" -j"$jobs" --output-on-failure)
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a "${ctest_cmd[@]}"
else
  "${ctest_cmd[@]}"
fi
# The tests' Wine session belongs to the test display, which is gone now: the programs below
# start a session of their own.
scripts/wine-run.sh --end-session

log "brisvane-mesh.exe against the Linux build"
linux=${BRISVANE_LINUX_BUILD:-}
if [ -z "$linux" ]; then
  linux=$build/linux
  cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Check -DBRISVANE_TESTS=OFF \
    -DBRISVANE_DESKTOP=OFF "${launcher[@]}" >/dev/null
  cmake --build "$linux" -j"$jobs" --target brisvane-mesh brisvane-sim
fi
scripts/windows-mesh-check.sh "$linux/brisvane-mesh" "$build/brisvane-mesh.exe"

log "brisvane-worker.exe end to end"
scripts/windows-e2e.sh "$linux/brisvane-sim" "$build/brisvane-worker.exe"

log "installer"
scripts/windows-installer.sh "$build/brisvane-worker-setup.exe" "$build" brisvane-worker.exe >/dev/null
scripts/windows-installer-check.sh "$build/brisvane-worker-setup.exe" brisvane-worker.exe
log "passed"
