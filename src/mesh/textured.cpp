// Textured vertex lists.
#include "mesh/textured.hpp"

#include <cstdint>

namespace brisvane::mesh {

// Builds the compacted mesh in one pass over the face corners, handing out new vertex numbers
// through a table where -1 means not copied yet.
Textured compact(const Textured& t) {
  Textured out;
  out.texture = t.texture;
  out.metalRough = t.metalRough;
  std::vector<std::int32_t> map(t.verts.size(), -1);
  out.faces.resize(t.faces.size());
  const bool hasUV = t.uv.size() == t.verts.size();
  for (std::size_t i = 0; i < t.faces.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const auto v = static_cast<std::size_t>(t.faces[i].v[c]);
      if (map[v] < 0) {
        map[v] = static_cast<std::int32_t>(out.verts.size());
        out.verts.push_back(t.verts[v]);
        // Without one UV per input vertex, zeros are stored, so out.uv stays as long as out.verts.
        out.uv.push_back(hasUV ? t.uv[v] : UV{0, 0});
      }
      out.faces[i].v[c] = map[v];
    }
  }
  return out;
}

}  // namespace brisvane::mesh
