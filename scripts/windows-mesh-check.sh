#!/usr/bin/env bash
# Runs the Linux and the Windows brisvane-mesh on every GLB fixture and compares what they
# print (counts; timings and memory left out) and the files they write, byte for byte.
#
#   scripts/windows-mesh-check.sh LINUX_BRISVANE_MESH WINDOWS_BRISVANE_MESH_EXE [FIXTURE_DIR]
#
# The fixtures default to tests/fixtures/gltf.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=${1:?usage: windows-mesh-check.sh LINUX_BIN WINDOWS_EXE [FIXTURE_DIR]}
windows=${2:?usage: windows-mesh-check.sh LINUX_BIN WINDOWS_EXE [FIXTURE_DIR]}
fixtures=${3:-$root/tests/fixtures/gltf}
shopt -s nullglob
files=("$fixtures"/*.glb)
[ ${#files[@]} -gt 0 ] || { echo "windows-mesh-check: no .glb in $fixtures" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The JSON line without what depends on the machine, and without Windows' line ends.
strip() {
  tr -d '\r' | sed -E 's/"ms":\{[^}]*\},?//g; s/"(read_ms|write_ms|ms|max_rss_mb)":[-0-9.eE+]+,?//g; s/,\}/}/g'
}

# Each case: a name and brisvane-mesh's arguments, IN standing for the fixture and OUT for
# the file written.
cases=(
  "info|info IN"
  "repair|run IN OUT clean weld plates skirt main outward normalize"
  "decimate|run IN OUT clean weld main decimate=500 visible outward normalize"
  "prepare|prepare-shape IN OUT"
  "textured|textured IN OUT"
)
failed=0
checked=0
for f in "${files[@]}"; do
  name=$(basename "$f" .glb)
  for c in "${cases[@]}"; do
    label=${c%%|*}
    read -r -a args <<<"${c#*|}"
    la=() wa=()
    for a in "${args[@]}"; do
      case $a in
        IN) la+=("$f") wa+=("$f") ;;
        OUT) la+=("$out/$name.$label.linux.glb") wa+=("$out/$name.$label.windows.glb") ;;
        *) la+=("$a") wa+=("$a") ;;
      esac
    done
    lrc=0 wrc=0
    lj=$("$linux" "${la[@]}" 2>/dev/null | strip) || lrc=$?
    wj=$("$root/scripts/wine-run.sh" "$windows" "${wa[@]}" 2>/dev/null | strip) || wrc=$?
    checked=$((checked + 1))
    if [ "$lrc" != "$wrc" ] || [ "$lj" != "$wj" ]; then
      echo "windows-mesh-check: $name $label differs" >&2
      echo "  linux   ($lrc): $lj" >&2
      echo "  windows ($wrc): $wj" >&2
      failed=1
      continue
    fi
    if [ -f "$out/$name.$label.linux.glb" ] || [ -f "$out/$name.$label.windows.glb" ]; then
      if ! cmp -s "$out/$name.$label.linux.glb" "$out/$name.$label.windows.glb"; then
        echo "windows-mesh-check: $name $label wrote different files" >&2
        failed=1
      fi
    fi
  done
done
[ "$failed" -eq 0 ] && echo "windows-mesh-check: $checked runs on ${#files[@]} fixtures agree" >&2
exit "$failed"
