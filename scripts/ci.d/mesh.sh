#!/usr/bin/env bash
# Mesh checks: every GLB that the mesh, views and jobs tests and the brisvane-mesh tool write
# goes through the Khronos glTF validator (npm package gltf-validator); any error fails the run.
# Runs after scripts/test.sh has built and tested build-asan.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build-asan
tool=$build/brisvane-mesh
fixtures=tests/fixtures/gltf
if [ ! -x "$tool" ]; then
  echo "mesh: $tool missing (run scripts/test.sh first)" >&2
  exit 1
fi

# The validator, installed locally once per build folder.
validator=$build/node-validator
if [ ! -f "$validator/node_modules/gltf-validator/package.json" ]; then
  mkdir -p "$validator"
  npm install --no-save --no-audit --no-fund --silent --prefix "$validator" gltf-validator@2.0.0-dev.3.10
fi

out=$build/mesh-glb-ci
rm -rf "$out"
mkdir -p "$out"

# The GLB files that the tests wrote during scripts/test.sh's run (each test that writes one
# saves it in <build>/mesh-glb): they are not run a second time.
shopt -s nullglob
written=("$build"/mesh-glb/*.glb)
if [ ${#written[@]} -eq 0 ]; then
  echo "mesh: the tests wrote no GLB in $build/mesh-glb (run scripts/test.sh first)" >&2
  exit 1
fi
cp "${written[@]}" "$out"/
echo "mesh: ${#written[@]} GLB files from the tests"

# The tool on the real fixtures (kept in the repository), with several operation chains.
for f in box fox orientation vase_flowers; do
  [ -f "$fixtures/$f.glb" ] || { echo "mesh: $fixtures/$f.glb missing" >&2; exit 1; }
done
for f in "$fixtures"/*.glb; do
  name=$(basename "$f" .glb)
  case $name in
    box_draco|box_meshopt)
      # Compressed geometry: refused with an error text and exit status 1.
      if "$tool" info "$f" >/dev/null 2>"$out/$name.err"; then
        echo "mesh: $name was read, it should be refused" >&2
        exit 1
      fi
      echo "$name refused: $(cat "$out/$name.err")"
      continue
      ;;
  esac
  "$tool" info "$f"
  "$tool" run "$f" "$out/tool_${name}_chain.glb" clean weld plates main skirt main decimate=3000 main outward normalize >/dev/null
  "$tool" run "$f" "$out/tool_${name}_visible.glb" weld visible normalize >/dev/null
  "$tool" run "$f" "$out/tool_${name}_raw.glb" >/dev/null
done
# Depth sheet, the sheet itself baked back as the repainted picture, and (on the small
# shapes) the fit of the front thumbnail, which shows the front cell: yaw 0, pitch 15.
for name in box fox orientation; do
  f=$fixtures/$name.glb
  "$tool" sheet "$f" "$out/sheet_$name.png"
  "$tool" bake "$f" "$out/sheet_$name.png" "$out/tool_${name}_bake.glb" --thumb "$out/thumb_$name.png"
done
"$tool" fit "$fixtures/box.glb" "$out/thumb_box.png"
"$tool" fit "$fixtures/fox.glb" "$out/thumb_fox.png" --side front
# Finishing against the front thumbnail. The fox's triangles share no vertex, so it is
# welded first (unwelded, every triangle is a crumb that cleaning removes).
"$tool" run "$fixtures/fox.glb" "$out/tool_fox_welded.glb" weld >/dev/null
"$tool" finish "$out/tool_fox_welded.glb" "$out/thumb_fox.png" "$out/tool_fox_finish.glb" --faces 400 --name renard
# Two extra pictures: the thumbnail again (kept) and the whole sheet (dropped).
"$tool" finish "$out/tool_fox_welded.glb" "$out/thumb_fox.png" "$out/tool_fox_finish_views.glb" --faces 400 \
  --view "$out/thumb_fox.png:front" --view "$out/sheet_fox.png:front"
"$tool" prepare-shape "$fixtures/fox.glb" "$out/tool_fox_prepared.glb" --turn --ref "$out/thumb_fox.png"
"$tool" textured "$fixtures/vase_flowers.glb" "$out/tool_vase_painted.glb" --name vase
"$tool" textured "$fixtures/vase_flowers.glb" "$out/tool_vase_turned.glb" --ref "$out/thumb_fox.png"
"$tool" prepare-shape "$fixtures/orientation.glb" "$out/tool_orientation_prepared.glb"

NODE_PATH=$validator/node_modules node tools/brisvane-mesh/validate.cjs "$out"
