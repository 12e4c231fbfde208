// libFuzzer target: ReadGLB and ReadTextured on arbitrary bytes; what reads is pushed
// through the repair operations and written back, checking the invariants on the way.
#include <cstdint>
#include <string_view>

#include "../fuzz_check.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "mesh/visible.hpp"

using namespace brisvane::mesh;
using brisvane::fuzz::check;

namespace {

// An index equal to the vertex count already fails: with 3 vertices, only 0 to 2 pass. An empty
// face list passes.
void checkFaces(const std::vector<Vec3>& v, const std::vector<Face>& f) {
  for (const Face& x : f)
    for (int c = 0; c < 3; ++c) check(x.v[c] < v.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A file that fails here may still read as plain geometry below, so `t` stays optional to the
  // end.
  auto t = ReadTextured(in);
  if (t) {
    check(!t->faces.empty() && t->uv.size() == t->verts.size() && !t->texture.empty());
    checkFaces(t->verts, t->faces);
    // The texture is a view into the input bytes, not a copy, and must lie wholly inside them.
    check(t->texture.data() >= in.data() && t->texture.data() + t->texture.size() <= in.data() + in.size());
  }
  auto g = ReadGLB(in);
  if (!g) return 0;
  check(!g->verts.empty() && !g->faces.empty());
  check(g->verts.size() <= kMaxGLBElements && g->faces.size() <= kMaxGLBElements);
  checkFaces(g->verts, g->faces);
  if (g->faces.size() > 20000 || g->verts.size() > 60000) return 0;  // keep runs fast

  std::vector<Face> f = CleanFaces(g->faces);
  f = StripPlates(g->verts, f);
  checkFaces(g->verts, f);
  // Welding returns its own vertices with matching faces. From here faces must be paired with the
  // vertices of the same `Geometry`, no longer with those of `g`.
  Geometry w = Weld(g->verts, f);
  checkFaces(w.verts, w.faces);
  w.faces = StripSkirt(w.verts, w.faces);
  Geometry k = KeepMainParts(w.verts, w.faces, 0.02);
  checkFaces(k.verts, k.faces);
  // Integer division rounds the target down: 5 faces ask for 2, and a single face asks for 0.
  Geometry d = Decimate(k.verts, k.faces, static_cast<std::int64_t>(k.faces.size() / 2));
  checkFaces(d.verts, d.faces);
  orientFaces(d.verts, d.faces);
  orientOutward(d.verts, d.faces);
  Visibility vis = VisibleFaces(d.verts, d.faces, 4, 24);
  check(vis.visible.size() == d.faces.size());
  normalize(d.verts);
  // The steps above may leave no face at all, and then there is no mesh to write.
  if (d.faces.empty()) return 0;

  Mesh m;
  m.normals = VertexNormals(d.verts, d.faces);
  m.colors.assign(d.verts.size(), Vec3{0.5, 0.5, 0.5});
  m.verts = d.verts;
  m.faces = d.faces;
  if (t) {
    m.uv.assign(m.verts.size(), UV{0.5f, 0.5f});
    m.texture = std::string(t->texture);
  }
  std::string out = WriteGLB(m);
  check(out.size() % 4 == 0);
  auto back = ReadGLB(out);
  // Face indices must come back exactly and in order; for vertices only the number is compared,
  // not the positions.
  check(back.has_value() && back->faces == m.faces && back->verts.size() == m.verts.size());
  return 0;
}
