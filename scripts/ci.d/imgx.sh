#!/usr/bin/env bash
# Runs build-asan/brisvane-image over the decoder's seed pictures: every command must
# either succeed or refuse cleanly (status 0 or 1), never crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
tool=${BRISVANE_IMAGE_TOOL:-build-asan/brisvane-image}
[ -x "$tool" ] || { echo "imgx: $tool missing (run scripts/test.sh first)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
run() {
  local rc=0
  "$@" >/dev/null 2>&1 || rc=$?
  if [ "$rc" -gt 1 ]; then echo "failed ($rc): $*"; exit 1; fi
}
for f in fuzz/imgx/seeds/*; do
  n=$(basename "$f")
  for m in "" alpha white uniform; do
    run "$tool" mask "$f" "$out/$n.mask.png" ${m:+--method "$m"}
  done
  run "$tool" reference "$f" "$out/$n.ref"
  run "$tool" tile "$f" "$out/$n.tile.jpg"
  run "$tool" thumb "$f" "$out/$n.thumb.png"
  run "$tool" thumb "$f" "$out/$n.thumb.jpg"
done
printf 'not a picture' > "$out/bad.png"
run "$tool" mask "$out/bad.png" "$out/bad.mask.png"
echo "brisvane-image ok"
