#!/usr/bin/env bash
# Builds and runs every test: all packages under AddressSanitizer + UndefinedBehaviorSanitizer,
# the concurrency packages also under ThreadSanitizer, then the extra checks in scripts/ci.d/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# The release builds of the later steps share most objects through ccache.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=$PWD
start=$SECONDS
step() { echo "== $1 ($(( SECONDS - start )) s so far)"; }
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step asan
cmake -S . -B build-asan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Check -DBRISVANE_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

tsan_pkgs=()
for p in support net agent hubconn jobs; do
  [ -d "tests/$p" ] && tsan_pkgs+=("$p")
done
if [ ${#tsan_pkgs[@]} -gt 0 ]; then
  list=$(IFS=';'; echo "${tsan_pkgs[*]}")
  step tsan
  cmake -S . -B build-tsan -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Check -DBRISVANE_SANITIZE=thread \
    -DBRISVANE_PROGRAMS=OFF "-DBRISVANE_TEST_ONLY=$list"
  cmake --build build-tsan -j "$jobs"
  # The job cases of the suites named *Finishing spend their time in mesh finishing,
  # simplification, camera fits and baking, pure computation between ComfyUI calls that ASan
  # already covers; under ThreadSanitizer they would take most of the CI's time. The job and
  # client threads stay covered by one full case of each kind
  # (ObjectJob.EnginesMakeTexturedObjects, RetextureJob.RepaintsTheObject), their failure,
  # cancellation and download cases, and the generation cases.
  GTEST_FILTER="-*Finishing.*" ctest --test-dir build-tsan --output-on-failure -j "$jobs"
fi

shopt -s nullglob
for extra in scripts/ci.d/*.sh; do
  step "$extra"
  bash "$extra"
done
echo "all tests passed in $(( SECONDS - start )) s"
