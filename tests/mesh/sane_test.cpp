// Positions made sane where a mesh enters: non-finite and stray vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"
#include "mesh/geom.hpp"

using namespace meshtest;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A wavy sheet of (n + 1)² vertices over the unit square, two triangles per cell.
Geometry sheet(int n = 30) {
  Geometry g;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i)
      g.verts.push_back({double(i) / n, 0.1 * std::sin(6.0 * i / n) * std::cos(5.0 * j / n), double(j) / n});
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const Index a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
      g.faces.push_back(Face{a, b, d});
      g.faces.push_back(Face{a, d, c});
    }
  return g;
}

bool allFinite(const Geometry& g) {
  for (const Vec3& v : g.verts)
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) return false;
  return true;
}

TEST(MakeSane, BadVerticesMendedFromTheirNeighbours) {
  const Geometry clean = sheet();
  const Index mid = 15 * 31 + 15, next = mid + 1;
  struct Case {
    const char* what;
    std::vector<std::pair<Index, Vec3>> set;  // vertices moved from the clean sheet
  };
  const Case cases[] = {
      {"NaN", {{mid, {kNaN, 0, 0}}}},
      {"infinity", {{mid, {0, kInf, 0}}}},
      {"50 units out", {{mid, {0.5, 50, 0.5}}}},
      {"10^6 out", {{mid, {-1e6, 0, 1e6}}}},
      {"two neighbours, one NaN, one stray", {{mid, {kNaN, kNaN, kNaN}}, {next, {80, 0, 0}}}},
      {"a corner", {{0, {0, -1e9, 0}}}},
  };
  for (const Case& c : cases) {
    Geometry g = clean;
    for (const auto& [i, p] : c.set) g.verts[std::size_t(i)] = p;
    EXPECT_EQ(MakeSane(g.verts, g.faces), 0u) << c.what;
    EXPECT_EQ(g.faces, clean.faces) << c.what;
    ASSERT_TRUE(allFinite(g)) << c.what;
    // Put back within a cell of where it belonged.
    for (const auto& [i, p] : c.set)
      EXPECT_LT(g.verts[std::size_t(i)].Sub(clean.verts[std::size_t(i)]).Len(), 1.5 / 30) << c.what;
    const Box b = bounds(g.verts);
    EXPECT_LE(b.max.y - b.min.y, 0.21) << c.what;
  }
}

TEST(MakeSane, CleanShapesAndRealPartsUntouched) {
  // A clean sheet, a cube, and a sheet with a real part far away (more vertices than strays
  // can be): nothing moves.
  Geometry far = sheet();
  Geometry part = sheet(12);
  for (Vec3& v : part.verts) v = v.Add({40, 0, 0});
  append(far, part);
  for (const Geometry& in : {sheet(), cube({0, 0, 0}, 1), far}) {
    Geometry g = in;
    EXPECT_EQ(MakeSane(g.verts, g.faces), 0u);
    EXPECT_EQ(g.verts, in.verts);
    EXPECT_EQ(g.faces, in.faces);
  }
}

TEST(MakeSane, FarPartsStayAndWhatIsNotANumberLeaves) {
  Geometry g = sheet();
  // A lone triangle 10^6 away (a part of its own), a far triangle with one corner not a
  // number, and an unused NaN vertex.
  auto triangle = [&g](Vec3 a, Vec3 b, Vec3 c) {
    const auto base = static_cast<Index>(g.verts.size());
    g.verts.insert(g.verts.end(), {a, b, c});
    g.faces.push_back(Face{base, base + 1, base + 2});
  };
  triangle({1e6, 0, 0}, {1e6, 1, 0}, {1e6, 0, 1});
  const Geometry kept = g;
  triangle({-1e6, 0, 0}, {kNaN, 1, 0}, {-1e6, 0, 1});
  g.verts.push_back({kNaN, 0, 0});
  EXPECT_EQ(MakeSane(g.verts, g.faces), 1u);
  EXPECT_EQ(g.faces, kept.faces);
  ASSERT_TRUE(allFinite(g));
  for (std::size_t i = 0; i < kept.verts.size(); ++i) EXPECT_EQ(g.verts[i], kept.verts[i]) << i;
}

TEST(MakeSane, TheReadersMendWhatTheyRead) {
  Geometry g = sheet();
  g.verts[100] = {kNaN, 0, 0};
  g.verts[200] = {0, 0, 50};
  Mesh m;
  m.verts = g.verts;
  m.faces = g.faces;
  m.normals.assign(g.verts.size(), Vec3{0, 1, 0});
  m.colors.assign(g.verts.size(), Vec3{1, 1, 1});
  auto read = ReadGLB(WriteGLB(m));
  ASSERT_TRUE(read) << read.error().msg;
  EXPECT_TRUE(allFinite(*read));
  EXPECT_LE(bounds(read->verts).max.z, 1.0 + 1e-6);
}

}  // namespace
