// Visibility culling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "helpers.hpp"
#include "mesh/visible.hpp"

using namespace meshtest;

namespace {

// VisibleFaces written out plainly, every pixel of each face's box tested.
Visibility referenceVisible(const std::vector<Vec3>& verts, const std::vector<Face>& faces, int n, int R) {
  // Both lists get one entry per face up front, so the early returns below still hand back a
  // result of the right size with nothing visible.
  Visibility out;
  out.visible.assign(faces.size(), 0);
  out.dirSum.assign(faces.size(), Vec3{});
  if (faces.empty()) return out;
  Box b = bounds(verts);
  Vec3 c = b.min.Add(b.max).Scale(0.5);
  double rho = 0;
  for (auto& p : verts) rho = std::max(rho, p.Sub(c).Len());
  if (!(rho > 0)) return out;
  // Scales the bounding sphere to the image: o is the middle pixel and rho spans half the width.
  // With R = 97, o is 48 and a vertex at distance rho along r lands on 48 + 48 = 96, the last
  // pixel.
  double k = (R - 1) / (2 * rho), o = (R - 1) / 2.0;
  std::vector<double> depth(static_cast<std::size_t>(R * R));
  std::vector<int> owner(depth.size());
  for (Vec3 d : visibleDirs(n)) {
    // The helper axis must not be nearly parallel to d, or the cross product below would shrink
    // towards zero and its normalisation would blow up. Directions close to the Y axis therefore
    // use X instead.
    Vec3 a = std::fabs(d.y) > 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    Vec3 r = a.Cross(d);
    r = r.Scale(1 / r.Len());
    Vec3 u = d.Cross(r);
    std::vector<double> X, Y, Z;
    for (auto& p : verts) {
      Vec3 q = p.Sub(c);
      X.push_back(k * r.Dot(q) + o);
      Y.push_back(k * u.Dot(q) + o);
      // Depth is measured along d, so a larger value is nearer to the viewer. That is why the
      // buffer starts at minus infinity and a greater z wins.
      Z.push_back(d.Dot(q));
    }
    std::fill(depth.begin(), depth.end(), -std::numeric_limits<double>::infinity());
    std::fill(owner.begin(), owner.end(), -1);
    for (std::size_t fi = 0; fi < faces.size(); ++fi) {
      auto [i0, i1, i2] = faces[fi].v;
      double x0 = X[i0], y0 = Y[i0], z0 = Z[i0], x1 = X[i1], y1 = Y[i1], z1 = Z[i1], x2 = X[i2], y2 = Y[i2], z2 = Z[i2];
      // Each face first claims the pixel nearest its centroid, before the area test, so a face too
      // thin to cover a pixel centre, or with no area at all, can still be seen.
      double cx = std::round((x0 + x1 + x2) / 3), cy = std::round((y0 + y1 + y2) / 3);
      if (cx >= 0 && cx < R && cy >= 0 && cy < R) {
        int at = int(cy) * R + int(cx);
        double z = (z0 + z1 + z2) / 3;
        // The comparison is strict, so at equal depth the face that comes first in the list keeps
        // the pixel. A faster rasteriser has to break ties the same way to match.
        if (z > depth[at]) {
          depth[at] = z;
          owner[at] = int(fi);
        }
      }
      // A is twice the signed area in pixels. Nearly flat faces stop here because the weights
      // below divide by A. Its sign is kept, so the weights come out positive inside the triangle
      // for either winding and back faces are drawn too.
      double A = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
      if (std::fabs(A) < 1e-12) continue;
      int pxa = std::max(int(std::floor(std::min({x0, x1, x2}))), 0), pxb = std::min(int(std::ceil(std::max({x0, x1, x2}))), R - 1);
      int pya = std::max(int(std::floor(std::min({y0, y1, y2}))), 0), pyb = std::min(int(std::ceil(std::max({y0, y1, y2}))), R - 1);
      for (int py = pya; py <= pyb; ++py)
        for (int px = pxa; px <= pxb; ++px) {
          double w0 = ((x1 - px) * (y2 - py) - (y1 - py) * (x2 - px)) / A;
          double w1 = ((y0 - py) * (x2 - px) - (x0 - px) * (y2 - py)) / A;
          double w2 = 1 - w0 - w1;
          if (w0 < 0 || w1 < 0 || w2 < 0) continue;
          double z = w0 * z0 + w1 * z1 + w2 * z2;
          if (z > depth[py * R + px]) {
            depth[py * R + px] = z;
            owner[py * R + px] = int(fi);
          }
        }
    }
    // Counts per pixel, not per face: a face that owns ten pixels in this view gets d added ten
    // times, so dirSum leans towards the directions that see most of it.
    for (int f : owner)
      if (f >= 0) {
        out.visible[f] = 1;
        out.dirSum[f] = out.dirSum[f].Add(d);
      }
  }
  return out;
}

// A cup: a cylinder of radius 1 and height 2 with a bottom, open at the top, outward
// (or inward) wound.
Geometry cup(Vec3 at, bool outward) {
  // Five rings of 32 vertices make 160, and the bottom centre follows as index 160. The wall has 4
  // * 32 * 2 = 256 faces and the bottom 32, so a cup has 288.
  const int m = 32;
  Geometry g;
  for (int r = 0; r <= 4; ++r)
    for (int s = 0; s < m; ++s) {
      double a = 2 * std::numbers::pi * s / m;
      g.verts.push_back({at.x + std::cos(a), at.y + r * 0.5, at.z + std::sin(a)});
    }
  for (int r = 0; r < 4; ++r)
    for (int s = 0; s < m; ++s) {
      // The modulo closes the ring: at s = 31 the next column is 0 again, so the wall has no seam.
      Index a = r * m + s, b = r * m + (s + 1) % m;
      g.faces.push_back(Face{a, a + m, b + m});
      g.faces.push_back(Face{a, b + m, b});
    }
  auto centre = static_cast<Index>(g.verts.size());
  g.verts.push_back(at);
  for (Index s = 0; s < Index(m); ++s) g.faces.push_back(Face{centre, s, (s + 1) % Index(m)});
  if (!outward)
    for (auto& f : g.faces) std::swap(f.v[1], f.v[2]);
  return g;
}

}  // namespace

TEST(VisibleDirs, FibonacciSphere) {
  auto d = visibleDirs(64);
  ASSERT_EQ(d.size(), 64u);
  // Heights sit in the middle of 64 equal slices of the range from -1 to 1: the first is 1 - 1/64
  // = 0.984375 and the last its mirror image, so neither pole is hit exactly.
  EXPECT_DOUBLE_EQ(d.front().y, 0.984375);
  EXPECT_DOUBLE_EQ(d.back().y, -0.984375);
  for (auto& v : d) EXPECT_NEAR(v.Len(), 1, 1e-12);
  EXPECT_DOUBLE_EQ(d[0].x, std::sqrt(1 - 0.984375 * 0.984375));
  EXPECT_DOUBLE_EQ(d[1].x, std::cos(2.399963229728653) * std::sqrt(1 - d[1].y * d[1].y));
}

// The fixed seed repeats the same faces on each run. Round 0 is plain random, and round 3 squashes
// the random vertices almost into a plane, where many depths nearly tie.
TEST(VisibleFaces, MatchesTheLiteralRasteriser) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> U(-1, 1);
  for (int round = 0; round < 4; ++round) {
    Geometry g;
    for (int i = 0; i < 300; ++i) g.verts.push_back({U(rng), U(rng) * (round == 3 ? 1e-3 : 1), U(rng)});
    for (int i = 0; i < 400; ++i) {
      Index a = Index(rng() % 300), b = Index(rng() % 300), c = Index(rng() % 300);
      if (round == 1) c = b;  // degenerate faces
      if (round == 2) b = (a + 1) % 300, c = (a + 2) % 300;  // slivers and small ones
      g.faces.push_back(Face{a, b, c});
    }
    append(g, cube({0.1, 0.2, 0.3}, 0.4));
    Visibility want = referenceVisible(g.verts, g.faces, 16, 97);
    Visibility got = VisibleFaces(g.verts, g.faces, 16, 97);
    EXPECT_EQ(got.visible, want.visible) << round;
    ASSERT_EQ(got.dirSum.size(), want.dirSum.size());
    // Sums are compared without a tolerance, so adding the directions in another order could
    // already fail here through rounding.
    for (std::size_t i = 0; i < got.dirSum.size(); ++i) EXPECT_EQ(got.dirSum[i], want.dirSum[i]) << round << " " << i;
  }
}

// Small faces of every shape and slope (a jittered sphere grid): spans and boxes are cut
// to the pixels that can be covered; the result must not change.
TEST(VisibleFaces, SmallFacesMatchTheLiteralRasteriser) {
  // All vertices of the first and last ring differ only by jitter, which gives slivers at the
  // poles. Columns 0 and 90 are separate vertices with their own jitter, so the seam has tiny gaps
  // and overlaps as well.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> J(-0.004, 0.004);
  Geometry g;
  const int segs = 90, rings = 45;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segs; ++s) {
      const double th = std::numbers::pi * r / rings, ph = 2 * std::numbers::pi * s / segs;
      g.verts.push_back({std::sin(th) * std::cos(ph) + J(rng), std::cos(th) + J(rng), std::sin(th) * std::sin(ph) + J(rng)});
    }
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segs; ++s) {
      const Index a = r * (segs + 1) + s, b = a + 1;
      g.faces.push_back(Face{a, b + segs + 1, b});
      g.faces.push_back(Face{a, a + segs + 1, b + segs + 1});
    }
  for (int R : {61, 160, 257}) {
    const Visibility want = referenceVisible(g.verts, g.faces, 12, R);
    const Visibility got = VisibleFaces(g.verts, g.faces, 12, R);
    EXPECT_EQ(got.visible, want.visible) << R;
    EXPECT_EQ(got.dirSum, want.dirSum) << R;
  }
}

TEST(VisibleFaces, CubeInCube) {
  Geometry g = cube({0, 0, 0}, 1);
  append(g, cube({0, 0, 0}, 0.5));
  Visibility v = VisibleFaces(g.verts, g.faces, 64, 768);
  // append puts the inner cube after the outer one, so faces 0 to 11 are the shell and 12 to 23
  // are enclosed.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(v.visible[i]) << i;
  for (int i = 12; i < 24; ++i) EXPECT_FALSE(v.visible[i]) << i;
  KeepVisibleResult k = KeepVisible(g.verts, g.faces);
  EXPECT_EQ(k.removed, 12u);
  EXPECT_EQ(k.changed, 0u);
  EXPECT_EQ(k.faces, cube({0, 0, 0}, 1).faces);
}

TEST(KeepVisible, QuarterRule) {
  // A shell of 12 faces around 60 hidden ones: 12 < 72 div 4.
  Geometry g = cube({0, 0, 0}, 1);
  // Half sizes run from 0.1 to 0.5, all inside the shell. A quarter of 72 is 18, and 12 visible
  // faces fall short of it, so nothing is culled.
  for (int i = 0; i < 5; ++i) append(g, cube({0, 0, 0}, 0.1 + 0.1 * i));
  ASSERT_EQ(g.faces.size(), 72u);
  KeepVisibleResult k = KeepVisible(g.verts, g.faces);
  EXPECT_EQ(k.faces, g.faces);
  EXPECT_EQ(k.removed, 0u);
  EXPECT_EQ(k.changed, 0u);
  // 12 visible of 48: exactly a quarter, culled.
  Geometry h = cube({0, 0, 0}, 1);
  for (int i = 0; i < 3; ++i) append(h, cube({0, 0, 0}, 0.2 + 0.2 * i));
  k = KeepVisible(h.verts, h.faces);
  EXPECT_EQ(k.faces.size(), 12u);
  EXPECT_EQ(k.removed, 36u);
}

// The cups stand apart and only the first is wound inward, so one decision for the whole mesh
// would leave one of them wrong. Half of the faces are turned, and the vertices stay where they
// are.
TEST(KeepVisible, CupsTurnedPartByPart) {
  Geometry in = cup({-3, 0, 0}, false);
  append(in, cup({3, 0, 0}, true));
  Geometry want = cup({-3, 0, 0}, true);
  append(want, cup({3, 0, 0}, true));
  KeepVisibleResult k = KeepVisible(in.verts, in.faces);
  EXPECT_EQ(k.removed, 0u);
  EXPECT_EQ(k.faces, want.faces);
  EXPECT_EQ(k.changed, in.faces.size() / 2);
}

// All vertices coincide, so the radius is zero and no face is visible. The quarter rule then
// decides by count: 4 div 4 is 1 and 0 < 1 keeps all four, while 3 div 4 is 0 and 0 < 0 is false,
// so all three go.
TEST(KeepVisible, SinglePoint) {
  std::vector<Vec3> v(5, Vec3{1, 2, 3});
  std::vector<Face> four{{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {0, 2, 4}};
  Visibility vis = VisibleFaces(v, four, 64, 768);
  for (auto f : vis.visible) EXPECT_FALSE(f);
  KeepVisibleResult k = KeepVisible(v, four);
  EXPECT_EQ(k.faces, four);
  EXPECT_EQ(k.removed, 0u);
  std::vector<Face> three(four.begin(), four.begin() + 3);
  k = KeepVisible(v, three);
  EXPECT_TRUE(k.faces.empty());
  EXPECT_EQ(k.removed, 3u);
  EXPECT_TRUE(KeepVisible(v, {}).faces.empty());
}

// The three points lie on one line, so no pixel falls inside the face. Only the centroid at (0.2,
// 1.5, 0) can claim one, and it wins from above because the cube's top is at y = 1.
TEST(VisibleFaces, DegenerateFaceSeenThroughItsCentroid) {
  Geometry g = cube({0, 0, 0}, 1);
  auto base = static_cast<Index>(g.verts.size());
  // A zero-area face floating outside the cube, above its top.
  g.verts.push_back({0, 1.5, 0});
  g.verts.push_back({0.2, 1.5, 0});
  g.verts.push_back({0.4, 1.5, 0});
  g.faces.push_back(Face{base, base + 1, base + 2});
  Visibility v = VisibleFaces(g.verts, g.faces, 64, 768);
  EXPECT_TRUE(v.visible.back());
}
