#pragma once
// The generated shapes of the mesh, views and object benchmarks, and the CPU clock they
// report with.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

#include "mesh/glb.hpp"

namespace brisvane::bench {

// CPU time of all the process's threads, seconds.
inline double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Appends a grid of about nf faces over the angles of a sphere: segs = √nf columns of
// φ ∈ [0, 2π], rings = max(segs / 2, 2) rows of θ ∈ [0, π], two triangles a cell; at(θ, φ)
// gives each vertex. The seam's and the poles' vertices are duplicated, as exporters leave
// them.
template <class At>
void addAngleGrid(mesh::Geometry& g, std::size_t nf, At&& at) {
  const int segs = static_cast<int>(std::sqrt(double(nf)));
  const int rings = std::max(segs / 2, 2);
  const auto base = static_cast<mesh::Index>(g.verts.size());
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segs; ++s)
      g.verts.push_back(at(std::numbers::pi * r / rings, 2 * std::numbers::pi * s / segs));
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segs; ++s) {
      const mesh::Index a = base + r * (segs + 1) + s, b = a + 1;
      g.faces.push_back(mesh::Face{a, b + segs + 1, b});
      g.faces.push_back(mesh::Face{a, a + segs + 1, b + segs + 1});
    }
}

// Appends a flat square slab of n × n cells (two triangles each) at height y: side 3,
// centred on the y axis.
inline void addSlab(mesh::Geometry& g, int n, double y) {
  const auto base = static_cast<mesh::Index>(g.verts.size());
  for (int i = 0; i <= n; ++i)
    for (int k = 0; k <= n; ++k) g.verts.push_back({-1.5 + 3.0 * i / n, y, -1.5 + 3.0 * k / n});
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) {
      const mesh::Index a = base + i * (n + 1) + k;
      g.faces.push_back(mesh::Face{a, a + 1, a + n + 2});
      g.faces.push_back(mesh::Face{a, a + n + 2, a + n + 1});
    }
}

// The shape as a mesh in plain grey (0.5 in each channel) with the given vertex normals.
inline mesh::Mesh greyMesh(const mesh::Geometry& g, std::vector<mesh::Vec3> normals) {
  mesh::Mesh m;
  m.verts = g.verts;
  m.faces = g.faces;
  m.normals = std::move(normals);
  m.colors.assign(g.verts.size(), mesh::Vec3{0.5, 0.5, 0.5});
  return m;
}

// A lumpy ovoid body of about bodyShare × faces faces and a bent arm of about a fifth of
// them: a silhouette with one best pose.
inline mesh::Geometry bodyAndArm(std::size_t faces, double bodyShare) {
  mesh::Geometry g;
  addAngleGrid(g, std::size_t(double(faces) * bodyShare), [](double th, double ph) {
    const double rad = 1 + 0.06 * std::sin(5 * th) * std::cos(7 * ph);
    return mesh::Vec3{0.7 * rad * std::sin(th) * std::cos(ph), 1.2 * rad * std::cos(th),
                      0.5 * rad * std::sin(th) * std::sin(ph)};
  });
  addAngleGrid(g, std::size_t(double(faces) * 0.2), [](double th, double ph) {
    const double r = 0.18;
    return mesh::Vec3{0.6 + 0.5 * std::cos(th) + 0.1 * std::cos(th) * std::cos(th),
                      0.3 + r * std::sin(th) * std::cos(ph), 0.1 + r * std::sin(th) * std::sin(ph)};
  });
  return g;
}

}  // namespace brisvane::bench
