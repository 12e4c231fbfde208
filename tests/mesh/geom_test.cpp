// Mesh repair, base removal and simplification.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "helpers.hpp"

using namespace meshtest;

namespace {

// 36 vertices, no shared one: two triangles per side of the unit cube.
Geometry soupCube() {
  Geometry c = cube({0.5, 0.5, 0.5}, 0.5);
  Geometry s;
  for (const Face& f : c.faces) {
    auto base = static_cast<Index>(s.verts.size());
    for (int k = 0; k < 3; ++k) s.verts.push_back(c.verts[f.v[k]]);
    s.faces.push_back(Face{base, base + 1, base + 2});
  }
  return s;
}

// A strip of n triangles (connected), starting at vertex base, at height y.
Geometry strip(int n, double y = 0, double x0 = 0) {
  Geometry g;
  for (int i = 0; i < n + 2; ++i) g.verts.push_back({x0 + i * 0.5, y + (i % 2), 0});
  for (Index i = 0; i < Index(n); ++i) g.faces.push_back(Face{i, i + 1, i + 2});
  return g;
}

void expectValidFaces(const Geometry& g) {
  std::set<std::array<Index, 3>> keys;
  std::vector<bool> used(g.verts.size(), false);
  for (const Face& f : g.faces) {
    for (int k = 0; k < 3; ++k) {
      ASSERT_GE(f.v[k], 0);
      ASSERT_LT(f.v[k], static_cast<int>(g.verts.size()));
      used[static_cast<std::size_t>(f.v[k])] = true;
    }
    EXPECT_TRUE(f.v[0] != f.v[1] && f.v[1] != f.v[2] && f.v[0] != f.v[2]);
    std::array<Index, 3> k{f.v[0], f.v[1], f.v[2]};
    std::sort(k.begin(), k.end());
    EXPECT_TRUE(keys.insert(k).second) << "duplicate face";
  }
  for (bool u : used) EXPECT_TRUE(u) << "unused vertex";
}

}  // namespace

TEST(Bounds, EmptyAndSome) {
  Box b = bounds({});
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(b.min, (Vec3{inf, inf, inf}));
  EXPECT_EQ(b.max, (Vec3{-inf, -inf, -inf}));
  b = bounds({{1, -2, 3}, {-1, 5, 0}});
  EXPECT_EQ(b.min, (Vec3{-1, -2, 0}));
  EXPECT_EQ(b.max, (Vec3{1, 5, 3}));
}

TEST(CleanFaces, DropsDegenerateAndDuplicates) {
  std::vector<Face> in{{0, 1, 2}, {2, 1, 0}, {0, 0, 1}, {1, 2, 0}};
  EXPECT_EQ(CleanFaces(in), (std::vector<Face>{{0, 1, 2}}));
  std::vector<Face> keep{{3, 1, 2}, {1, 1, 1}, {0, 1, 2}, {2, 3, 4}, {4, 2, 3}, {5, 6, 5}};
  EXPECT_EQ(CleanFaces(keep), (std::vector<Face>{{3, 1, 2}, {0, 1, 2}, {2, 3, 4}}));
  // Indices too large for the packed keys take the general path, with the same rules.
  std::vector<Face> big{{0, 5'000'000, 7}, {7, 0, 5'000'000}, {3'000'000, 3'000'000, 1}, {1, 2, 3}};
  EXPECT_EQ(CleanFaces(big), (std::vector<Face>{{0, 5'000'000, 7}, {1, 2, 3}}));
  EXPECT_TRUE(CleanFaces({}).empty());
}

TEST(CleanFaces, MatchesAPlainReference) {
  // Random faces over few vertices (many repeats, large groups) and over many.
  std::uint64_t seed = 99;
  auto rnd = [&](int n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<Index>((seed >> 33) % static_cast<std::uint64_t>(n));
  };
  for (int verts : {4, 12, 200, 50000}) {
    std::vector<Face> in;
    for (int i = 0; i < 20000; ++i) in.push_back(Face{rnd(verts), rnd(verts), rnd(verts)});
    // A fan around vertex 0 with repeats: one large group.
    for (int i = 0; i < 500; ++i) in.push_back(Face{0, 1 + rnd(std::min(verts, 60) - 1), 1 + rnd(std::min(verts, 60) - 1)});
    std::set<std::array<Index, 3>> seen;
    std::vector<Face> want;
    for (const Face& f : in) {
      if (f.v[0] == f.v[1] || f.v[1] == f.v[2] || f.v[0] == f.v[2]) continue;
      std::array<Index, 3> k{f.v[0], f.v[1], f.v[2]};
      std::sort(k.begin(), k.end());
      if (seen.insert(k).second) want.push_back(f);
    }
    EXPECT_EQ(CleanFaces(in), want) << verts;
  }
}

TEST(Weld, CubeOf36Vertices) {
  Geometry s = soupCube();
  ASSERT_EQ(s.verts.size(), 36u);
  Geometry w = Weld(s.verts, s.faces);
  EXPECT_EQ(w.verts.size(), 8u);
  EXPECT_EQ(w.faces.size(), 12u);
  expectValidFaces(w);
  // The first vertex of each key keeps its position and the next index.
  EXPECT_EQ(w.verts[0], s.verts[0]);
  EXPECT_EQ(w.faces[0], (Face{0, 1, 2}));
  // Far from the origin: the general key path gives the same welding.
  Geometry far = s;
  for (auto& v : far.verts) v = v.Add({1e6, -3e6, 2e6});
  Geometry wf = Weld(far.verts, far.faces);
  EXPECT_EQ(wf.verts.size(), 8u);
  EXPECT_EQ(wf.faces, w.faces);
}

TEST(Weld, MatchesAPlainReference) {
  std::uint64_t seed = 5;
  auto rnd = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  for (int variant = 0; variant < 3; ++variant) {
    std::vector<Vec3> v;
    for (int i = 0; i < 30000; ++i) {
      if (variant == 1 && i % 3 == 0) {
        v.push_back({0.25, 0.5, 0.75});  // one key shared by many: a large bucket
      } else if (i > 0 && rnd() < 0.4) {
        Vec3 p = v[static_cast<std::size_t>(rnd() * static_cast<double>(v.size()))];
        v.push_back(p.Add({rnd() * 4e-6, 0, -rnd() * 4e-6}));  // near duplicates
      } else {
        v.push_back({rnd(), rnd() * (variant == 2 ? 1e-3 : 1), rnd()});
      }
    }
    std::vector<Face> f;
    for (int i = 0; i < 20000; ++i)
      f.push_back(Face{static_cast<Index>(rnd() * 30000), static_cast<Index>(rnd() * 30000),
                       static_cast<Index>(rnd() * 30000)});
    // Reference: the same keys in a std::map.
    Box b = bounds(v);
    double d = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z});
    std::map<std::array<long long, 3>, Index> ids;
    std::vector<Index> remap;
    std::vector<Vec3> wantV;
    for (const Vec3& p : v) {
      std::array<long long, 3> k{std::llround(p.x / d * 200000), std::llround(p.y / d * 200000), std::llround(p.z / d * 200000)};
      auto [it, fresh] = ids.emplace(k, static_cast<Index>(wantV.size()));
      if (fresh) wantV.push_back(p);
      remap.push_back(it->second);
    }
    std::vector<Face> wantF;
    for (const Face& x : f) wantF.push_back(Face{remap[x.v[0]], remap[x.v[1]], remap[x.v[2]]});
    Geometry w = Weld(v, f);
    EXPECT_EQ(w.verts, wantV) << variant;
    EXPECT_EQ(w.faces, CleanFaces(wantF)) << variant;
  }
}

TEST(Weld, ToleranceAndUnusedVertices) {
  // A mesh 1 unit wide: the grid step is 5e-6.
  std::vector<Vec3> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5, 0.5, 0.25}, {0.5 + 1e-7, 0.5, 0.25}, {0.5 + 1e-4, 0.5, 0.25}, {0.3, 0.3, 0.3}};
  std::vector<Face> f{{0, 1, 3}, {0, 1, 4}, {0, 2, 5}};
  Geometry w = Weld(v, f);
  // 3 and 4 merge (the second face then duplicates the first); 5 stays; 6 (unused) kept.
  EXPECT_EQ(w.verts.size(), 6u);
  EXPECT_EQ(w.verts[3], v[3]);
  EXPECT_EQ(w.verts[4], v[5]);
  EXPECT_EQ(w.verts[5], v[6]);
  EXPECT_EQ(w.faces, (std::vector<Face>{{0, 1, 3}, {0, 2, 4}}));
  // The grid is anchored at the origin: a half step rounds away from zero.
  // Width 200000 ÷ 2^17, so that a key is the coordinate times 2^17, exactly.
  const double d = 200000.0 / 131072, q = std::ldexp(1.0, -18);
  std::vector<Vec3> h{{0, 0, 0}, {d, 0, 0}, {q, 0, 0}, {0, -q, 0}, {0.8 * q, 0, 0}, {0, -0.8 * q, 0}};
  Geometry wh = Weld(h, {});
  // ±0.5 rounds to ±1: new vertices; ±0.4 rounds to 0 and joins the origin.
  EXPECT_EQ(wh.verts.size(), 4u);
}

TEST(UnionFind, LargerRootUnderSmaller) {
  UnionFind uf(6);
  uf.unite(5, 3);
  EXPECT_EQ(uf.find(5), 3);
  uf.unite(4, 5);
  EXPECT_EQ(uf.find(4), 3);
  uf.unite(1, 2);
  uf.unite(2, 4);
  EXPECT_EQ(uf.find(5), 1);
  EXPECT_EQ(uf.find(0), 0);
}

TEST(KeepMainParts, ThresholdsAndRenumbering) {
  for (int small : {19, 20}) {
    Geometry g = strip(1000);
    append(g, strip(small, 10));
    Geometry k = KeepMainParts(g.verts, g.faces, 0.02);
    EXPECT_EQ(k.faces.size(), small == 19 ? 1000u : 1020u) << small;
    expectValidFaces(k);
  }
  Geometry lone = strip(7);
  Geometry k = KeepMainParts(lone.verts, lone.faces, 0.02);
  EXPECT_TRUE(k.faces.empty());
  EXPECT_TRUE(k.verts.empty());
  Geometry eight = strip(8);
  EXPECT_EQ(KeepMainParts(eight.verts, eight.faces, 0.02).faces.size(), 8u);
  // No face: input unchanged, vertices included.
  Geometry none{someVerts(5), {}};
  Geometry kn = KeepMainParts(none.verts, none.faces, 0.02);
  EXPECT_EQ(kn.verts, none.verts);
  EXPECT_TRUE(kn.faces.empty());
  // Renumbering in order of first use by the kept faces.
  Geometry r = strip(10);
  std::reverse(r.faces.begin(), r.faces.end());
  r.verts.insert(r.verts.begin(), Vec3{-9, -9, -9});  // unused, shifts everything by one
  for (auto& f : r.faces)
    for (int c = 0; c < 3; ++c) ++f.v[c];
  Geometry kr = KeepMainParts(r.verts, r.faces, 0.02);
  ASSERT_EQ(kr.faces.size(), 10u);
  EXPECT_EQ(kr.faces[0], (Face{0, 1, 2}));
  EXPECT_EQ(kr.verts[0], r.verts[10]);
  EXPECT_EQ(kr.faces[1], (Face{3, 0, 1}));
}

TEST(Compact, FirstUseOrder) {
  std::vector<Vec3> v = someVerts(6);
  Geometry c = compact(v, {{4, 2, 5}, {5, 2, 0}});
  EXPECT_EQ(c.verts, (std::vector<Vec3>{v[4], v[2], v[5], v[0]}));
  EXPECT_EQ(c.faces, (std::vector<Face>{{0, 1, 2}, {2, 1, 3}}));
}

TEST(OrientFaces, TwoTriangles) {
  // Square in the plane z = 1 (the volume weight sees the side toward +z as positive).
  std::vector<Vec3> v{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  std::vector<Face> f{{0, 1, 2}, {0, 2, 3}};
  f[1] = Face{0, 3, 2};  // flipped
  auto r = orientFaces(v, f);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(r.faces, 2u);
  EXPECT_EQ(f[0], (Face{0, 1, 2}));
  EXPECT_EQ(f[1], (Face{0, 2, 3}));
  // Seed wound the negative way: both end flipped, counted 2 − 1.
  std::vector<Face> g{{0, 2, 1}, {0, 2, 3}};
  r = orientFaces(v, g);
  EXPECT_EQ(r.changed, 1u);
  EXPECT_EQ(g[0], (Face{0, 1, 2}));
  EXPECT_EQ(g[1], (Face{0, 2, 3}));
  // A weight function decides the side.
  std::vector<Face> h{{0, 1, 2}, {0, 2, 3}};
  r = orientFaces(v, h, [](std::size_t) { return -1.0; });
  EXPECT_EQ(r.changed, 2u);
  EXPECT_EQ(h[0], (Face{0, 2, 1}));
  EXPECT_EQ(h[1], (Face{0, 3, 2}));
}

TEST(OrientFaces, NoPropagationThroughEdgesOfThreeFaces) {
  // Three triangles on the edge (0, 1), like pages of a book, all above the plane z = 0.
  std::vector<Vec3> v{{0, 0, 1}, {1, 0, 1}, {0.5, 1, 2}, {0.5, -1, 2}, {0.5, 0, 3}};
  std::vector<Face> f{{0, 1, 2}, {0, 1, 3}, {1, 0, 4}};
  // Each face is its own part: each keeps its winding unless its own score is negative.
  std::vector<Face> before = f;
  auto r = orientFaces(v, f);
  EXPECT_EQ(r.faces, 3u);
  std::size_t flipped = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    double s = v[f[i].v[0]].Dot(v[f[i].v[1]].Cross(v[f[i].v[2]]));
    EXPECT_GE(s, 0);
    if (!(f[i] == before[i])) ++flipped;
  }
  EXPECT_EQ(r.changed, flipped);
}

TEST(OrientFaces, ClosedCubeMadeConsistent) {
  Geometry c = cube({0, 0, 0}, 1);
  Geometry mixed = c;
  for (std::size_t i = 0; i < mixed.faces.size(); i += 3) std::swap(mixed.faces[i].v[1], mixed.faces[i].v[2]);
  auto r = orientFaces(mixed.verts, mixed.faces);
  EXPECT_EQ(mixed.faces, c.faces);
  EXPECT_EQ(r.changed, 4u);
}

TEST(OrientOutward, CubeAndFlatTriangle) {
  Geometry in = cube({0.2, 0.1, 0}, 1, false);
  orientOutward(in.verts, in.faces);
  EXPECT_EQ(in.faces, cube({0.2, 0.1, 0}, 1).faces);
  EXPECT_GT(volume6(in), 0);
  std::vector<Vec3> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  std::vector<Face> f{{0, 2, 1}};
  orientOutward(v, f);
  EXPECT_EQ(f[0], (Face{0, 2, 1}));
}

TEST(Normalize, Frame) {
  std::vector<Vec3> v{{2, 5, 2}, {4, 11, 3}};
  normalize(v);
  EXPECT_EQ(v[0], (Vec3{-0.5, 0, -0.25}));
  EXPECT_EQ(v[1], (Vec3{0.5, 3, 0.25}));
  std::vector<Vec3> needle{{1, 0, 1}, {1, 1e-3, 1}};
  normalize(needle);
  EXPECT_EQ(needle[0], (Vec3{0, 0, 0}));
  EXPECT_NEAR(needle[1].y, 1e-3 / 1e-6, 1e-6);
  std::vector<Vec3> point{{3, 3, 3}};
  normalize(point);
  EXPECT_EQ(point[0], (Vec3{0, 0, 0}));
}

TEST(VertexNormals, UnusedAndFlat) {
  std::vector<Vec3> v{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {5, 5, 5}};
  auto n = VertexNormals(v, {{0, 1, 2}, {0, 2, 3}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(n[i], (Vec3{0, 0, 1}));
  EXPECT_EQ(n[4], (Vec3{0, 0, 0}));
  // Faces that cancel out leave the sum as it is.
  auto c = VertexNormals(v, {{0, 1, 2}, {0, 2, 1}});
  EXPECT_EQ(c[0], (Vec3{0, 0, 0}));
}

// --- Base removal and simplification ----------------------------------------------

namespace {

// A figurine standing on a square slab of half side `half` (footprint: the unit square).
struct Plate {
  Geometry g;
  std::size_t figurineFaces = 0;
};

Plate figurineOnSlab(double half) {
  Plate p;
  Geometry& g = p.g;
  // Slab: two grids of 21 × 21 at y = 0 and y = 0.05.
  for (double y : {0.0, 0.05}) {
    auto base = static_cast<Index>(g.verts.size());
    for (int i = 0; i <= 20; ++i)
      for (int k = 0; k <= 20; ++k) g.verts.push_back({-half + 2 * half * i / 20, y, -half + 2 * half * k / 20});
    for (int i = 0; i < 20; ++i)
      for (int k = 0; k < 20; ++k) {
        Index a = base + i * 21 + k;
        g.faces.push_back(Face{a, a + 1, a + 22});
        g.faces.push_back(Face{a, a + 22, a + 21});
      }
  }
  std::size_t slabFaces = g.faces.size();
  // Figurine: the walls of a box x, z in [-0.5, 0.5], 90 rings of 100 points from y = 0.05.
  auto base = static_cast<Index>(g.verts.size());
  for (int r = 0; r < 90; ++r) {
    double y = 0.05 + 2.0 * r / 89;
    for (int s = 0; s < 100; ++s) {
      double t = (s % 25) / 25.0;
      int side = s / 25;
      double x = side == 0 ? -0.5 + t : side == 1 ? 0.5 : side == 2 ? 0.5 - t : -0.5;
      double z = side == 0 ? -0.5 : side == 1 ? -0.5 + t : side == 2 ? 0.5 : 0.5 - t;
      g.verts.push_back({x, y, z});
    }
  }
  for (int r = 0; r + 1 < 90; ++r)
    for (int s = 0; s < 100; ++s) {
      Index a = base + r * 100 + s, b = base + r * 100 + (s + 1) % 100;
      g.faces.push_back(Face{a, b, b + 100});
      g.faces.push_back(Face{a, b + 100, a + 100});
    }
  p.figurineFaces = g.faces.size() - slabFaces;
  return p;
}

}  // namespace

TEST(StripPlates, NoSlab) {
  Geometry c = cube({0, 0, 0}, 1);
  EXPECT_EQ(StripPlates(c.verts, c.faces), c.faces);
  // A slab-shaped side holding 5 % of the vertices but with a rest under 50 vertices.
  Geometry s = strip(60);
  EXPECT_EQ(StripPlates(s.verts, s.faces), s.faces);
}

TEST(StripPlates, RemovesTheOverhang) {
  Plate p = figurineOnSlab(1.0);
  ASSERT_GE(p.g.verts.size(), 9800u);
  std::vector<Face> out = StripPlates(p.g.verts, p.g.faces);
  // Expected: faces with no slab vertex outside the footprint widened by 3 %.
  std::vector<Face> want;
  for (const Face& f : p.g.faces) {
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      const Vec3& v = p.g.verts[f.v[k]];
      bool slab = v.y < 0.03 * 2.05;
      if (slab && (std::fabs(v.x) > 0.53 || std::fabs(v.z) > 0.53)) ok = false;
    }
    if (ok) want.push_back(f);
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ(out.size(), p.figurineFaces + 2 * 200);  // the slab under the figurine stays
}

TEST(StripPlates, SmallSlabKept) {
  Plate p = figurineOnSlab(std::sqrt(1.5) / 2);
  EXPECT_EQ(StripPlates(p.g.verts, p.g.faces), p.g.faces);
}

TEST(StripPlates, FlatMesh) {
  Geometry g;
  for (int i = 0; i <= 30; ++i)
    for (int k = 0; k <= 30; ++k) g.verts.push_back({double(i), 0, double(k)});
  for (int i = 0; i < 30; ++i)
    for (int k = 0; k < 30; ++k) {
      Index a = i * 31 + k;
      g.faces.push_back(Face{a, a + 1, a + 32});
    }
  EXPECT_EQ(StripPlates(g.verts, g.faces), g.faces);
}

namespace {

struct Cylinder {
  Geometry g;
  std::vector<std::size_t> flangeFaces;  // indices of the flange faces
  Index capCentre = 0;
};

// Cylinder of radius 1 and height 2 (Y up) with a bottom cap and a flat flange out to
// radius 2. With gap > 0, the wall faces of the first `gap` segments up to y = 0.5 are
// left out (a hole in the band's ring).
Cylinder cylinder(int gap = 0, double strayX = 0) {
  const int m = 64;
  Cylinder c;
  Geometry& g = c.g;
  auto ring = [&](double r, double y) {
    auto base = static_cast<Index>(g.verts.size());
    for (int s = 0; s < m; ++s) {
      double a = 2 * std::numbers::pi * s / m;
      g.verts.push_back({r * std::cos(a), y, r * std::sin(a)});
    }
    return base;
  };
  auto band = [&](Index lo, Index hi, bool gapped) {
    std::vector<std::size_t> idx;
    for (int s = 0; s < m; ++s) {
      if (gapped && s < gap) continue;
      Index a = lo + s, b = lo + (s + 1) % m, a2 = hi + s, b2 = hi + (s + 1) % m;
      idx.push_back(g.faces.size());
      g.faces.push_back(Face{a, a2, b2});
      idx.push_back(g.faces.size());
      g.faces.push_back(Face{a, b2, b});
    }
    return idx;
  };
  const double ys[] = {0, 0.1, 0.2, 0.5, 1.0, 1.5, 2.0};
  std::vector<Index> rings;
  for (double y : ys) rings.push_back(ring(1, y));
  for (std::size_t i = 0; i + 1 < rings.size(); ++i) band(rings[i], rings[i + 1], ys[i + 1] <= 0.5);
  // Bottom cap: ring at r = 0.5 and the centre.
  Index inner = ring(0.5, 0);
  band(inner, rings[0], false);
  c.capCentre = static_cast<Index>(g.verts.size());
  g.verts.push_back({0, 0, 0});
  for (int s = 0; s < m; ++s) g.faces.push_back(Face{c.capCentre, inner + (s + 1) % m, inner + s});
  // Top cap.
  Index top = static_cast<Index>(g.verts.size());
  g.verts.push_back({0, 2, 0});
  for (int s = 0; s < m; ++s) g.faces.push_back(Face{top, rings.back() + s, rings.back() + (s + 1) % m});
  // Flange.
  Index f1 = ring(1.5, 0), f2 = ring(2, 0);
  for (auto i : band(rings[0], f1, false)) c.flangeFaces.push_back(i);
  for (auto i : band(f1, f2, false)) c.flangeFaces.push_back(i);
  if (strayX != 0) {
    auto b = static_cast<Index>(g.verts.size());
    g.verts.push_back({strayX, 0, 0});
    g.verts.push_back({strayX + 1, 0, 0});
    g.verts.push_back({strayX, 0.01, 1});
    c.flangeFaces.push_back(g.faces.size());
    g.faces.push_back(Face{b, b + 1, b + 2});
  }
  return c;
}

std::vector<Face> without(const std::vector<Face>& faces, const std::vector<std::size_t>& drop) {
  std::set<std::size_t> d(drop.begin(), drop.end());
  std::vector<Face> out;
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (!d.count(i)) out.push_back(faces[i]);
  return out;
}

}  // namespace

TEST(StripSkirt, NothingToDo) {
  Geometry flat;
  for (int i = 0; i < 20; ++i) flat.verts.push_back({double(i % 5), 0, double(i / 5)});
  for (Index i = 0; i + 2 < 20; ++i) flat.faces.push_back(Face{i, i + 1, i + 2});
  EXPECT_EQ(StripSkirt(flat.verts, flat.faces), flat.faces);
  // Seven foot vertices.
  Geometry g;
  for (int i = 0; i < 7; ++i) g.verts.push_back({std::cos(i) * 3, 0, std::sin(i) * 3});
  for (int i = 0; i < 20; ++i) g.verts.push_back({std::cos(i) * 0.5, 0.5, std::sin(i) * 0.5});
  g.verts.push_back({0, 5, 0});
  for (Index i = 0; i < 26; ++i) g.faces.push_back(Face{i, i + 1, 27});
  EXPECT_EQ(StripSkirt(g.verts, g.faces), g.faces);
  // A cylinder without flange: no skirt.
  Cylinder c = cylinder();
  std::vector<Face> plain = without(c.g.faces, c.flangeFaces);
  EXPECT_EQ(StripSkirt(c.g.verts, plain), plain);
}

TEST(StripSkirt, FlangeRemovedCapKept) {
  Cylinder c = cylinder();
  std::vector<Face> out = StripSkirt(c.g.verts, c.g.faces);
  EXPECT_EQ(out, without(c.g.faces, c.flangeFaces));
}

TEST(StripSkirt, FarFootVerticesDoNotMatter) {
  for (double x : {1000.0, 1e6}) {
    Cylinder c = cylinder(0, x);
    std::vector<Face> out = StripSkirt(c.g.verts, c.g.faces);
    EXPECT_EQ(out, without(c.g.faces, c.flangeFaces)) << x;
  }
}

TEST(StripSkirt, GapLetsTheFillIn) {
  Cylinder c = cylinder(8);
  std::vector<Face> out = StripSkirt(c.g.verts, c.g.faces);
  for (const Face& f : out)
    for (int k = 0; k < 3; ++k) {
      EXPECT_NE(f.v[k], c.capCentre);
      EXPECT_LT(c.g.verts[f.v[k]].x * c.g.verts[f.v[k]].x + c.g.verts[f.v[k]].z * c.g.verts[f.v[k]].z, 1.5 * 1.5 - 1e-9);
    }
  EXPECT_LT(out.size(), without(c.g.faces, c.flangeFaces).size());
}

// --- Decimate --------------------------------------------------------------------------

namespace {

Geometry uvSphere(int rings, int segs, double radius = 1) {
  Geometry g;
  for (int r = 0; r <= rings; ++r) {
    double th = std::numbers::pi * r / rings;
    for (int s = 0; s < segs; ++s) {
      double ph = 2 * std::numbers::pi * s / segs;
      g.verts.push_back({radius * std::sin(th) * std::cos(ph), radius * std::cos(th), radius * std::sin(th) * std::sin(ph)});
    }
  }
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segs; ++s) {
      Index a = r * segs + s, b = r * segs + (s + 1) % segs;
      g.faces.push_back(Face{a, b, b + segs});
      g.faces.push_back(Face{a, b + segs, a + segs});
    }
  return Weld(g.verts, g.faces);
}

// The clustering at one resolution, written out plainly.
Geometry clusterAt(const Geometry& in, int d) {
  Box b = bounds(in.verts);
  double S = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z});
  if (!(S > 0)) S = 1;
  std::map<std::uint64_t, Index> cells;
  std::vector<Index> cl(in.verts.size());
  std::vector<Vec3> sum;
  std::vector<int> cnt;
  for (std::size_t i = 0; i < in.verts.size(); ++i) {
    const Vec3& v = in.verts[i];
    auto c = [&](double x, double m) { return static_cast<std::uint64_t>(std::floor((x - m) / S * (d - 1e-6))); };
    std::uint64_t key = (c(v.x, b.min.x) * d + c(v.y, b.min.y)) * d + c(v.z, b.min.z);
    auto it = cells.find(key);
    if (it == cells.end()) {
      it = cells.emplace(key, static_cast<Index>(sum.size())).first;
      sum.push_back({});
      cnt.push_back(0);
    }
    cl[i] = it->second;
    sum[it->second] = sum[it->second].Add(v);
    ++cnt[it->second];
  }
  for (std::size_t k = 0; k < sum.size(); ++k) sum[k] = sum[k].Scale(1.0 / cnt[k]);
  std::vector<Face> f;
  for (const Face& x : in.faces) f.push_back(Face{cl[x.v[0]], cl[x.v[1]], cl[x.v[2]]});
  return compact(sum, CleanFaces(f));
}

}  // namespace

TEST(Decimate, Resolutions) {
  EXPECT_EQ(decimateResolutions(), (std::vector<int>{256, 204, 163, 130, 104, 83, 66, 52, 41, 32, 25, 20, 16}));
}

TEST(Decimate, TargetAboveCountReturnsInput) {
  Geometry g = uvSphere(20, 20);
  g.verts.push_back({9, 9, 9});  // unused, kept
  Geometry d = Decimate(g.verts, g.faces, 100000);
  EXPECT_EQ(d.verts, g.verts);
  EXPECT_EQ(d.faces, g.faces);
  d = Decimate(g.verts, g.faces, static_cast<std::int64_t>(g.faces.size()));
  EXPECT_EQ(d.faces, g.faces);
}

TEST(Decimate, FirstResolutionThatMeetsTheTarget) {
  // Many small triangles: a sphere of 2 × 300 × 300 faces, so that 256 already merges.
  Geometry g = uvSphere(300, 300);
  std::vector<std::size_t> counts;
  for (int d : decimateResolutions()) counts.push_back(clusterAt(g, d).faces.size());
  // Target met right at 256: 256 is tried first.
  Geometry at256 = clusterAt(g, 256);
  ASSERT_LT(at256.faces.size(), g.faces.size());
  Geometry d = Decimate(g.verts, g.faces, static_cast<std::int64_t>(at256.faces.size()));
  EXPECT_EQ(d.faces, at256.faces);
  EXPECT_EQ(d.verts, at256.verts);
  // A target between: the first resolution in order whose count is at most the target.
  std::int64_t target = 5000;
  std::size_t want = 0;
  while (want < counts.size() && counts[want] > static_cast<std::size_t>(target)) ++want;
  ASSERT_LT(want, counts.size());
  Geometry ref = clusterAt(g, decimateResolutions()[want]);
  d = Decimate(g.verts, g.faces, target);
  EXPECT_EQ(d.faces, ref.faces);
  EXPECT_EQ(d.verts, ref.verts);
  EXPECT_LE(d.faces.size(), 5000u);
  expectValidFaces(d);
  // Target 0: every resolution is tried; the result is the one at 16.
  d = Decimate(g.verts, g.faces, 0);
  Geometry at16 = clusterAt(g, 16);
  EXPECT_EQ(d.faces, at16.faces);
  EXPECT_EQ(d.verts, at16.verts);
  expectValidFaces(d);
}

TEST(Decimate, SoupAndFlatInputs) {
  // Unwelded input, duplicate faces and a flat (zero-extent) mesh.
  Geometry s = soupCube();
  s.faces.push_back(s.faces[0]);
  Geometry d = Decimate(s.verts, s.faces, 5);
  expectValidFaces(d);
  EXPECT_EQ(d.faces, clusterAt(s, 16).faces);
  Geometry pt{{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 1, 2}, {1, 2, 3}}};
  d = Decimate(pt.verts, pt.faces, 1);
  EXPECT_TRUE(d.faces.empty());
  EXPECT_TRUE(d.verts.empty());
}
