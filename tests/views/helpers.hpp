#pragma once
// Shared helpers of the views tests: shapes, an independent silhouette renderer and the
// folder for the GLB files the glTF validator checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "masks/mask.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "testsupport/glb_out.hpp"

namespace viewstest {

using brisvane::masks::Mask;
using brisvane::mesh::Face;
using brisvane::mesh::Geometry;
using brisvane::mesh::Index;
using brisvane::mesh::Vec3;

// A box with each side split into n × n quads, wound outward.
inline void addBox(Geometry& g, Vec3 c, Vec3 h, int n = 4) {
  auto side = [&](Vec3 o, Vec3 u, Vec3 v) {
    const auto base = static_cast<Index>(g.verts.size());
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) g.verts.push_back(o.Add(u.Scale(double(i) / n)).Add(v.Scale(double(j) / n)));
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        Index a = base + j * (n + 1) + i, b = a + 1, d = a + n + 1, e = d + 1;
        g.faces.push_back(Face{a, b, e});
        g.faces.push_back(Face{a, e, d});
      }
  };
  const Vec3 X{2 * h.x, 0, 0}, Y{0, 2 * h.y, 0}, Z{0, 0, 2 * h.z};
  const Vec3 lo = c.Sub(h);
  const Vec3 hi = c.Add(h);
  side(lo, Y, X);                             // back (−z), normal −z: Y × X
  side({lo.x, lo.y, hi.z}, X, Y);             // front (+z)
  side(lo, Z, Y);                             // left (−x): Z × Y = −x
  side({hi.x, lo.y, lo.z}, Y, Z);             // right (+x)
  side(lo, X, Z);                             // bottom (−y): X × Z = −y
  side({lo.x, hi.y, lo.z}, Z, X);             // top (+y)
}

// An asymmetric figure: a body, an arm to the right and a knob at the front top.
inline Geometry figure(int n = 4) {
  Geometry g;
  addBox(g, {0, 0.5, 0}, {0.3, 0.5, 0.2}, n);
  addBox(g, {0.5, 0.25, 0}, {0.2, 0.12, 0.15}, n);
  addBox(g, {-0.1, 0.85, 0.3}, {0.1, 0.1, 0.12}, n);
  return g;
}

// A UV sphere of radius r around c, wound outward.
inline Geometry sphere(Vec3 c, double r, int segs, int rings) {
  Geometry g;
  for (int i = 0; i <= rings; ++i) {
    const double th = std::numbers::pi * i / rings;
    for (int j = 0; j <= segs; ++j) {
      const double ph = 2 * std::numbers::pi * j / segs;
      g.verts.push_back({c.x + r * std::sin(th) * std::sin(ph), c.y + r * std::cos(th), c.z + r * std::sin(th) * std::cos(ph)});
    }
  }
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < segs; ++j) {
      Index a = i * (segs + 1) + j, b = a + 1, d = a + segs + 1, e = d + 1;
      g.faces.push_back(Face{a, d, e});
      g.faces.push_back(Face{a, e, b});
    }
  return g;
}

// A pinhole or orthographic view written out by hand: rotation about y by yaw, then about
// x by pitch (degrees), perspective from an eye at distance d (0: orthographic), then
// scale s and centre (cx, cy) in pixels, y downward.
struct TestView {
  double yaw = 0, pitch = 0, d = 0, s = 1, cx = 0, cy = 0;
  Vec3 centre;

  Vec3 rotate(Vec3 p) const {
    const double y = yaw * std::numbers::pi / 180, x = pitch * std::numbers::pi / 180;
    p = p.Sub(centre);
    // About y: x' = x cos + z sin, z' = −x sin + z cos.
    const Vec3 a{p.x * std::cos(y) + p.z * std::sin(y), p.y, -p.x * std::sin(y) + p.z * std::cos(y)};
    // About x: y' = y cos − z sin, z' = y sin + z cos.
    return {a.x, a.y * std::cos(x) - a.z * std::sin(x), a.y * std::sin(x) + a.z * std::cos(x)};
  }
  std::array<double, 2> pixel(Vec3 p) const {
    const Vec3 q = rotate(p);
    const double h = d > 0 ? d / (d - q.z) : 1;
    return {cx + s * q.x * h, cy - s * q.y * h};
  }
};

// The silhouette of the mesh through v on a w × h mask (pixel centres inside any face).
inline Mask render(const Geometry& g, const TestView& v, int w, int h) {
  Mask m = brisvane::masks::NewMask(w, h);
  std::vector<std::array<double, 2>> p;
  for (const Vec3& x : g.verts) p.push_back(v.pixel(x));
  for (const Face& f : g.faces) {
    const auto &a = p[std::size_t(f.v[0])], &b = p[std::size_t(f.v[1])], &c = p[std::size_t(f.v[2])];
    const double det = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    if (std::abs(det) < 1e-12) continue;
    const int x0 = std::max(0, int(std::floor(std::min({a[0], b[0], c[0]})))),
              x1 = std::min(w - 1, int(std::ceil(std::max({a[0], b[0], c[0]}))));
    const int y0 = std::max(0, int(std::floor(std::min({a[1], b[1], c[1]})))),
              y1 = std::min(h - 1, int(std::ceil(std::max({a[1], b[1], c[1]}))));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double px = x + 0.5, py = y + 0.5;
        const double u = ((b[0] - px) * (c[1] - py) - (b[1] - py) * (c[0] - px)) / det;
        const double vv = ((c[0] - px) * (a[1] - py) - (c[1] - py) * (a[0] - px)) / det;
        if (u >= 0 && vv >= 0 && u + vv <= 1) m.B[std::size_t(y) * std::size_t(w) + std::size_t(x)] = 1;
      }
  }
  return m;
}

// Kept for CI's glTF validator, named views_<name>.glb.
inline void saveForValidator(const std::string& name, const std::string& bytes) {
  brisvane::testsupport::saveForValidator("views_" + name, bytes);
}

}  // namespace viewstest
