#!/usr/bin/env bash
# Builds the Debian package of the worker: a release build for /usr that never replaces its
# own executable (updates come through the package manager). The .deb lands in build-pkg/.
# Usage: scripts/package.sh [VERSION]
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:-${BRISVANE_VERSION:-dev}}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-pkg -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBRISVANE_TESTS=OFF -DBRISVANE_SELF_UPDATE=OFF "-DBRISVANE_VERSION=$version" >/dev/null
cmake --build build-pkg -j "$(nproc)" --target brisvane-worker brisvane-man
(cd build-pkg && cpack -G DEB >/dev/null)
ls build-pkg/*.deb
