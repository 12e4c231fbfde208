#!/usr/bin/env bash
# Page checks: the window's page in Debian's Chromium (headless), driven by Playwright
# (npm package playwright-core) against the worker on its stage of fakes, then the desktop
# build under Xvfb (window, tray log, memory). Screenshots and figures go to
# $build/page-tests. Runs after scripts/test.sh has built build-asan.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BRISVANE_PAGE_BUILD:-build-asan}
for t in brisvane-worker brisvane-stage; do
  if [ ! -x "$build/$t" ]; then
    echo "page: $build/$t missing (run scripts/test.sh first)" >&2
    exit 1
  fi
done

# Playwright's client only: the browser is Debian's.
node_dir=$build/node-page
if [ ! -f "$node_dir/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$node_dir"
  npm install --no-save --no-audit --no-fund --silent --prefix "$node_dir" playwright-core@1.66.0
fi

export BRISVANE_BUILD=$PWD/$build
export BRISVANE_PAGE_OUT=$PWD/$build/page-tests
export NODE_PATH=$PWD/$node_dir/node_modules
# The desktop libraries keep memory until exit; only this program's own leaks matter, and
# the unit tests look for those.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
# Memory goals hold for builds without sanitizers, whose shadow memory counts as resident.
if ! grep -q "BRISVANE_SANITIZE:STRING=." "$build/CMakeCache.txt" 2>/dev/null; then
  export BRISVANE_CHECK_MEMORY=1
fi
rm -rf "$BRISVANE_PAGE_OUT"
node --test --test-concurrency=1 tests/page/
echo "page: screenshots and figures in $BRISVANE_PAGE_OUT"
