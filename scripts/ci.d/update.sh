#!/usr/bin/env bash
# Self-update end to end: builds a 0.17.0 release for a key made by the test and a loopback
# site (scripts/release.sh, in its own build folder), then updates a running copy of it
# through the bridge: once with a good file, once with one that exits at once.
# Runs after scripts/test.sh has configured build-asan.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-asan
if [ ! -f "$build/build.ninja" ]; then
  echo "update: $build missing (run scripts/test.sh first)" >&2
  exit 1
fi
cmake --build "$build" --target brisvane_update_e2e
BRISVANE_E2E_BUILD=$PWD/build-update-e2e "$build/tests/update/brisvane_update_e2e" --gtest_brief=1
