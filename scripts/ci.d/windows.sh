#!/usr/bin/env bash
# The Windows leg (scripts/windows.sh): the cross build, its tests under Wine, the imports
# check, brisvane-mesh.exe against the Linux build, the end-to-end run and the installer. The
# Linux programs it compares with and drives are those of the ASan build of scripts/test.sh
# (their output is the same; no second Linux tree is built).
set -euo pipefail
cd "$(dirname "$0")/../.."
export BRISVANE_LINUX_BUILD=${BRISVANE_LINUX_BUILD:-$PWD/build-asan}
exec scripts/windows.sh
