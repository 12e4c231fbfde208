#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly under
# AddressSanitizer + UndefinedBehaviorSanitizer. Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -d fuzz ] || exit 0
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DBRISVANE_FUZZ=ON \
  $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
cmake --build build-fuzz -j "$(nproc)"
shopt -s nullglob
bins=(build-fuzz/fuzz-*)
[ ${#bins[@]} -gt 0 ] || { echo "fuzz: no fuzz target was built" >&2; exit 1; }
# FUZZ_SECONDS per target, or else FUZZ_TOTAL_SECONDS (150) shared by all targets, at
# least 10 s each, as many at once as there are cores: a short run on every change (the
# long runs, minutes per target, are made apart from CI with the same targets and their
# corpora).
total=${FUZZ_TOTAL_SECONDS:-150}
seconds=${FUZZ_SECONDS:-$(( total / ${#bins[@]} ))}
[ "$seconds" -ge 10 ] || seconds=10
# One target per core at a time; each one's report is printed whole when it ends.
fuzz_one() {
  local bin=$1 name=${1#build-fuzz/fuzz-}
  local corpus=build-fuzz/corpus-$name
  mkdir -p "$corpus"
  # Seeds are copied into the corpus: libFuzzer runs (not fuzzes) inputs given as files.
  if [ -f "fuzz/$name.seeds" ]; then
    while read -r s; do
      if [ -d "$s" ]; then cp -r "$s"/. "$corpus"/; elif [ -f "$s" ]; then cp "$s" "$corpus"/; fi
    done < "fuzz/$name.seeds"
  fi
  local log=build-fuzz/log-$name rc=0
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crash-$name-" "$corpus" > "$log" 2>&1 || rc=$?
  { echo "fuzzed $name for ${seconds}s: exit code $rc"; tail -n 12 "$log"; } > "$log.end"
  cat "$log.end"
  return "$rc"
}
parallel=$(nproc)
running=0
failed=0
for bin in "${bins[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$(( running - 1 ))
  fi
  fuzz_one "$bin" &
  running=$(( running + 1 ))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$(( running - 1 ))
done
exit "$failed"
