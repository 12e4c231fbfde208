// Connected parts: union-find, compaction and the removal of small parts.
#include <algorithm>
#include <cmath>

#include "mesh/geom.hpp"

namespace brisvane::mesh {

UnionFind::UnionFind(std::size_t n) : parent_(n) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<Index>(i);
}

// Path halving: a visited entry is pointed at its grandparent, which shortens later walks. With 3
// → 2 → 1 → 0, find(3) steps to 1, then 0, and leaves 3 pointing at 1.
Index UnionFind::find(Index x) {
  while (parent_[x] != x) {
    auto& p = parent_[x];
    p = parent_[p];
    x = p;
  }
  return x;
}

void UnionFind::unite(Index a, Index b) {
  Index ra = find(a), rb = find(b);
  if (ra == rb) return;
  // The smaller index becomes the root, so a set's root is its smallest member whatever the order
  // of the calls.
  if (ra < rb) parent_[rb] = ra;
  else parent_[ra] = rb;
}

// New indices follow first use: a lone face (5, 2, 9) becomes (0, 1, 2). Vertices that no face
// uses are dropped.
Geometry compact(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  Geometry g;
  std::vector<Index> map(verts.size(), kNoIndex);
  g.faces.resize(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const Index v = faces[i].v[c];
      if (map[v] == kNoIndex) {
        map[v] = static_cast<Index>(g.verts.size());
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
  std::vector<Index> root(faces.size());
  std::vector<std::int64_t> count(verts.size(), 0);
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    root[i] = uf.find(faces[i].v[0]);
    largest = std::max(largest, ++count[root[i]]);
  }
  // With fraction 0.25, a largest part of 100 faces sets the limit at 25; one of 20 gives 5,
  // raised to 8.
  const double threshold = std::max(std::ceil(static_cast<double>(largest) * fraction), 8.0);
  std::vector<Face> kept;
  kept.reserve(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (static_cast<double>(count[root[i]]) >= threshold) kept.push_back(faces[i]);
  return compact(verts, kept);
}

}  // namespace brisvane::mesh
