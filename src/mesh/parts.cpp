// Connected parts: union-find, compaction and the removal of small parts.
#include <algorithm>
#include <cmath>

#include "mesh/geom.hpp"

namespace brisvane::mesh {

UnionFind::UnionFind(std::size_t n) : parent_(n) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::int32_t>(i);
}

std::int32_t UnionFind::find(std::int32_t x) {
  while (parent_[static_cast<std::size_t>(x)] != x) {
    auto& p = parent_[static_cast<std::size_t>(x)];
    p = parent_[static_cast<std::size_t>(p)];
    x = p;
  }
  return x;
}

void UnionFind::unite(std::int32_t a, std::int32_t b) {
  std::int32_t ra = find(a), rb = find(b);
  if (ra == rb) return;
  if (ra < rb) parent_[static_cast<std::size_t>(rb)] = ra;
  else parent_[static_cast<std::size_t>(ra)] = rb;
}

Geometry compact(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  Geometry g;
  std::vector<std::int32_t> map(verts.size(), -1);
  g.faces.resize(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      auto v = static_cast<std::size_t>(faces[i].v[c]);
      if (map[v] < 0) {
        map[v] = static_cast<std::int32_t>(g.verts.size());
        g.verts.push_back(verts[v]);
      }
      g.faces[i].v[c] = map[v];
    }
  }
  return g;
}

Geometry KeepMainParts(const std::vector<Vec3>& verts, const std::vector<Face>& faces, double fraction) {
  if (faces.empty()) return Geometry{verts, faces};
  UnionFind uf(verts.size());
  for (const Face& f : faces) {
    uf.unite(f.v[0], f.v[1]);
    uf.unite(f.v[1], f.v[2]);
  }
  std::vector<std::int32_t> root(faces.size());
  std::vector<std::int64_t> count(verts.size(), 0);
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    root[i] = uf.find(faces[i].v[0]);
    largest = std::max(largest, ++count[static_cast<std::size_t>(root[i])]);
  }
  const double threshold = std::max(std::ceil(static_cast<double>(largest) * fraction), 8.0);
  std::vector<Face> kept;
  kept.reserve(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (static_cast<double>(count[static_cast<std::size_t>(root[i])]) >= threshold) kept.push_back(faces[i]);
  return compact(verts, kept);
}

}  // namespace brisvane::mesh
