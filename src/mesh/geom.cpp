// Bounding box, placement and vertex normals.
#include "mesh/geom.hpp"

#include <algorithm>

#include "mesh/geom_internal.hpp"

namespace brisvane::mesh {

using detail::kInf;

// Computes per-axis bounds, uses them to rescale a vertex list in place, and separately sums face
// cross products into vertex normals. A NaN coordinate fails both comparisons and so leaves the
// box unchanged.
Box bounds(const std::vector<Vec3>& verts) {
  Box b{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
  for (const Vec3& v : verts) {
    if (v.x < b.min.x) b.min.x = v.x;
    if (v.y < b.min.y) b.min.y = v.y;
    if (v.z < b.min.z) b.min.z = v.z;
    if (v.x > b.max.x) b.max.x = v.x;
    if (v.y > b.max.y) b.max.y = v.y;
    if (v.z > b.max.z) b.max.z = v.z;
  }
  return b;
}

void normalize(std::vector<Vec3>& verts) {
  Box b = bounds(verts);
  double s = std::max(b.max.x - b.min.x, b.max.z - b.min.z);
  // The negated test also catches NaN and the −∞ of an empty list, so the division below stays
  // finite.
  if (!(s >= 1e-6)) s = 1e-6;
  const double k = 1 / s;
  const double cx = (b.min.x + b.max.x) / 2, cz = (b.min.z + b.max.z) / 2;
  for (Vec3& v : verts) v = {(v.x - cx) * k, (v.y - b.min.y) * k, (v.z - cz) * k};
}

std::vector<Vec3> VertexNormals(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  std::vector<Vec3> n(verts.size());
  for (const Face& f : faces) {
    const Vec3& a = verts[f.v[0]];
    // The cross product is twice the face's area long, so summing it unscaled weights by area.
    Vec3 fn = verts[f.v[1]].Sub(a).Cross(verts[f.v[2]].Sub(a));
    for (int c = 0; c < 3; ++c) {
      Vec3& t = n[f.v[c]];
      t = t.Add(fn);
    }
  }
  for (Vec3& v : n) {
    double len = v.Len();
    if (len > 1e-12) v = v.Scale(1 / len);
  }
  return n;
}

}  // namespace brisvane::mesh
