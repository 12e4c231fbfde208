// Textured vertex lists.
#include "mesh/textured.hpp"

#include <cstdint>

namespace brisvane::mesh {

// Walks the face corners once and copies each vertex when a corner first reaches it; map holds its
// new index, or kNoIndex until then.
Textured compact(const Textured& t) {
  Textured out;
  out.texture = t.texture;
  out.metalRough = t.metalRough;
  std::vector<Index> map(t.verts.size(), kNoIndex);
  out.faces.resize(t.faces.size());
  // When the counts differ, no coordinate is read and kept vertices get 0, 0, so out.uv still
  // matches out.verts.
  const bool hasUV = t.uv.size() == t.verts.size();
  for (std::size_t i = 0; i < t.faces.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const Index v = t.faces[i].v[c];
      if (map[v] == kNoIndex) {
        map[v] = static_cast<Index>(out.verts.size());
        out.verts.push_back(t.verts[v]);
        out.uv.push_back(hasUV ? t.uv[v] : UV{0, 0});
      }
      out.faces[i].v[c] = map[v];
    }
  }
  return out;
}

}  // namespace brisvane::mesh
