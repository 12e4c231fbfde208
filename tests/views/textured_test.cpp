/*
 * Runs the finishing of generated shapes end to end on small synthetic meshes, and checks the
 * resulting GLB and its report. Each test builds geometry, writes it to a GLB in memory, passes it
 * through FinishPainted, FinishTextured or PrepareShape, then reads the result back to compare
 * counts, sizes, UVs and images. Expected values come partly from hand-worked dimensions and
 * partly from calling the underlying operations directly, so a change in stripping, welding or
 * orientation moves both sides together. Failing inputs are checked by error message or code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "helpers.hpp"
#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "views/textured.hpp"

namespace {

using namespace brisvane;
using namespace brisvane::views;
using namespace viewstest;

// A textured shape: per vertex UV = (x ÷ 4 + 0.5, z ÷ 4 + 0.5).
mesh::Mesh texturedMesh(const Geometry& g, std::string texture, std::string metalRough = {}) {
  mesh::Mesh m;
  m.verts = g.verts;
  m.faces = g.faces;
  m.normals = unitNormals(g.verts, g.faces);
  m.colors.assign(g.verts.size(), Vec3{1, 1, 1});
  // The UV is an affine function of the position so that a test can recover where a vertex was
  // from its UV alone: x = 0.25 gives u = 0.5625, and (0.5625 - 0.5) × 4 gives 0.25 back.
  // Coordinates within ±1 stay between 0.25 and 0.75.
  for (const Vec3& v : g.verts) m.uv.push_back({float(v.x / 4 + 0.5), float(v.z / 4 + 0.5)});
  m.texture = std::move(texture);
  m.metalRough = std::move(metalRough);
  return m;
}

std::string jpeg(int w, int h) {
  imgx::Image img(w, h, imgx::RGBA{90, 120, 150, 255});
  for (int x = 0; x < w; x += 16) img.set(x, 0, imgx::RGBA{255, 0, 0, 255});
  return imgx::EncodeJPEG(img, 90);
}

// A box figure standing on a wide two-sided slab (grids of 21 × 21 at y = 0 and 0.03).
Geometry figureOnSlab() {
  Geometry g;
  for (double y : {0.0, 0.03}) {
    // Taken before the layer's vertices are added, so its faces index its own grid: 0 for the
    // lower layer, 441 for the upper.
    const auto base = static_cast<Index>(g.verts.size());
    for (int i = 0; i <= 20; ++i)
      for (int k = 0; k <= 20; ++k) g.verts.push_back({-1 + 0.1 * i, y, -1 + 0.1 * k});
    for (int i = 0; i < 20; ++i)
      for (int k = 0; k < 20; ++k) {
        // k steps along z and i along x, so a + 1 is the next vertex in z, a + 21 the next in x
        // and a + 22 the opposite corner. This winding gives both triangles a normal toward +y.
        const Index a = base + i * 21 + k;
        g.faces.push_back(Face{a, a + 1, a + 22});
        g.faces.push_back(Face{a, a + 22, a + 21});
      }
  }
  // The box spans y from 0.03 to 1.03, resting on the upper layer, and is 0.5 wide in x and 0.4 in
  // z. The size checks of the finished shape rest on these numbers.
  addBox(g, {0, 0.53, 0}, {0.25, 0.5, 0.2}, 8);
  return g;
}

// The longer side is brought down to n and the other follows in proportion, rounded: 3000 × 1000
// at 1024 gives 1000 × 1024 / 3000 = 341.3, so 341. Smaller images are not enlarged, and a side
// never reaches zero: 5000 × 1 at 2048 would give 0.4 and stays at 1.
TEST(FitSquare, Sizes) {
  const struct {
    int w, h, n, ww, wh;
  } cases[] = {
      {4096, 2048, 2048, 2048, 1024}, {1024, 1024, 2048, 1024, 1024}, {3000, 1000, 1024, 1024, 341},
      {1000, 3000, 1024, 341, 1024},  {3000, 3000, 1024, 1024, 1024}, {5000, 1, 2048, 2048, 1},
      {2048, 2049, 2048, 2047, 2048},
  };
  for (const auto& c : cases) {
    const imgx::Image out = fitSquare(imgx::Image(c.w, c.h, imgx::RGBA{1, 2, 3, 255}), c.n);
    EXPECT_EQ(out.width(), c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(out.height(), c.wh) << c.w << "x" << c.h;
  }
}

TEST(FinishTextured, SlabRemovedUVsKeptTextureRecompressed) {
  const Geometry g = figureOnSlab();
  const std::string in = mesh::WriteGLB(texturedMesh(g, jpeg(4096, 2048), jpeg(2048, 2048)));
  FinishReport rep;
  // A stale value left in the report on purpose: the finish must overwrite it, as the zero
  // expected below shows.
  rep.Views = 5;
  auto out = FinishPainted(in, "  vase peint \n", rep);
  ASSERT_TRUE(out) << out.error().msg;
  saveForValidator("finish_painted", *out);
  auto t = mesh::ReadTextured(*out);
  ASSERT_TRUE(t);

  // Expected faces and vertices, from the operations themselves.
  const std::vector<Face> kept = mesh::StripSkirt(g.verts, mesh::StripPlates(g.verts, g.faces));
  // Without this the counts below would also match a finish that strips nothing.
  ASSERT_LT(kept.size(), g.faces.size());
  // Vertices that no kept face uses must be dropped from the output, so the expected count is that
  // of distinct indices.
  std::set<Index> used;
  for (const Face& f : kept)
    for (int k = 0; k < 3; ++k) used.insert(f.v[k]);
  EXPECT_EQ(t->faces.size(), kept.size());
  EXPECT_EQ(t->verts.size(), used.size());
  EXPECT_EQ(rep.VertexCount, std::int64_t(t->verts.size()));
  EXPECT_EQ(rep.FaceCount, std::int64_t(t->faces.size()));
  EXPECT_EQ(rep.Fit, 0);
  EXPECT_EQ(rep.Views, 0);
  EXPECT_EQ(rep.ViewFit, 0);
  // Each vertex kept its own UV: x is an affine function of u in the normalised shape.
  const mesh::Box b = mesh::bounds(t->verts);
  EXPECT_NEAR(b.max.x - b.min.x, 1, 1e-6);  // 0.5 wide: the slab's overhang is gone
  EXPECT_NEAR(b.min.y, 0, 1e-6);
  EXPECT_NEAR(rep.Size[0], 1, 1e-9);
  // The scale comes from the 0.5 width, not from the larger height: 1.03 / 0.5 = 2.06. The height
  // still counts from y = 0, so the slab under the box has survived.
  EXPECT_NEAR(rep.Size[1], round3(1.03 / 0.5), 1e-9);
  EXPECT_NEAR(rep.Size[2], round3(0.4 / 0.5), 2e-3);
  // Catches UVs that no longer match their vertices after the renumbering. The box is centred on x
  // = 0, so normalising only divides x by 0.5: 0.25 becomes 0.5.
  for (std::size_t i = 0; i < t->verts.size(); ++i) {
    const double x = (t->uv[i][0] - 0.5) * 4;  // original x
    EXPECT_NEAR(t->verts[i].x, x / 0.5, 1e-5) << i;
  }
  // Textures: 4096 × 2048 written as 2048 × 1024; the metallic-roughness image at most 1024.
  auto tex = imgx::Decode(t->texture);
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width(), 2048);
  EXPECT_EQ(tex->height(), 1024);
  auto mr = imgx::Decode(t->metalRough);
  ASSERT_TRUE(mr);
  EXPECT_EQ(mr->width(), 1024);
  EXPECT_EQ(mr->height(), 1024);
  auto parsed = mesh::parseGLB(*out);
  ASSERT_TRUE(parsed);
  // The name is written without its surrounding spaces and newline.
  EXPECT_NE(out->find("\"vase peint\""), std::string::npos);
}

TEST(FinishTextured, OrientationScoreImagesAndErrors) {
  Geometry g = figure(6);
  // A picture of the figure seen from the front (the knob toward the viewer).
  const masks::Mask mask = render(g, TestView{0, 0, 0, 300, 256, 256, {0.2, 0.5, 0.1}}, 512, 512);
  imgx::Image img(512, 512, imgx::RGBA{255, 255, 255, 255});
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x)
      if (mask.At(x, y)) img.set(x, y, imgx::RGBA{100, 50, 50, 255});
  auto ref = masks::PrepareReference(img, mask, 512);
  ASSERT_TRUE(ref);

  // A 1024 × 1024 texture keeps its size; a broken metallic-roughness image is dropped.
  const std::string in = mesh::WriteGLB(texturedMesh(g, jpeg(1024, 1024), "not an image"));
  FinishReport rep;
  auto out = FinishTextured(in, *ref, "forme", rep);
  ASSERT_TRUE(out) << out.error().msg;
  saveForValidator("finish_textured", *out);
  // The report holds the orientation score rounded by round3, hence the exact comparison with a
  // rounded value.
  EXPECT_EQ(rep.Fit, round3(FindOrientation(g.verts, ref->square).score));
  EXPECT_GT(rep.Fit, 0);
  auto t = mesh::ReadTextured(*out);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->metalRough.empty());
  // With no metallic-roughness image left, the material carries a plain roughness factor.
  EXPECT_NE(out->find("\"roughnessFactor\":0.85"), std::string::npos);
  auto tex = imgx::Decode(t->texture);
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width(), 1024);
  EXPECT_EQ(tex->height(), 1024);

  // A base-colour image that is not a picture.
  FinishReport bad;
  auto broken = FinishPainted(mesh::WriteGLB(texturedMesh(g, "not an image either")), "x", bad);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().msg, "texture illisible");
  // An untextured GLB: the reader's error unchanged.
  mesh::Mesh plain = texturedMesh(g, {});
  // An empty texture alone would leave the UVs in place; both are removed to get a plain GLB.
  plain.uv.clear();
  const std::string untextured = mesh::WriteGLB(plain);
  auto noTex = FinishPainted(untextured, "x", bad);
  ASSERT_FALSE(noTex);
  EXPECT_EQ(noTex.error().msg, mesh::ReadTextured(untextured).error().msg);

  // A job that has ended gets its token's error, not a finished shape.
  const support::Token ended = support::Token().withDeadline(support::Token::Clock::now() - std::chrono::seconds(1));
  // The same input succeeded above, so the failure comes from the token alone.
  auto late = FinishTextured(in, *ref, "forme", bad, ended);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "deadline");
  EXPECT_FALSE(FinishPainted(in, "x", bad, ended));
}

TEST(FinishTextured, EverythingStrippedIsAnEmptyMesh) {
  // A textured slab with 60 unused vertices in a small cluster above it: the slab is all
  // overhang.
  Geometry g;
  for (int i = 0; i <= 20; ++i)
    for (int k = 0; k <= 20; ++k) g.verts.push_back({-1 + 0.1 * i, 0, -1 + 0.1 * k});
  for (int i = 0; i < 20; ++i)
    for (int k = 0; k < 20; ++k) {
      // No base offset is needed: the slab's 441 vertices come first, and the cluster is added
      // after them.
      const Index a = i * 21 + k;
      g.faces.push_back(Face{a, a + 1, a + 22});
      g.faces.push_back(Face{a, a + 22, a + 21});
    }
  // The cluster spans x from 0.04 to 0.0577 and belongs to no face. Once the slab is stripped no
  // face remains, and the finish must report an error instead of writing an empty shape.
  for (int i = 0; i < 60; ++i) g.verts.push_back({0.04 + 0.0003 * i, 1, 0.05});
  FinishReport rep;
  auto out = FinishPainted(mesh::WriteGLB(texturedMesh(g, jpeg(64, 64))), "x", rep);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().msg, "maillage vide");
}

// A closed cube around `inner` smaller cubes (each of 12 faces).
Geometry nested(int inner) {
  Geometry g;
  addBox(g, {0, 0, 0}, {1, 1, 1}, 1);
  // Centres run from -0.5 in steps of 0.25 with half-sizes of 0.1, so five cubes end at x = 0.6,
  // 0.05 apart and wholly inside the outer one.
  for (int i = 0; i < inner; ++i) addBox(g, {-0.5 + 0.25 * i, 0, 0}, {0.1, 0.1, 0.1}, 1);
  return g;
}

TEST(PrepareShape, HiddenFacesDroppedOnlyWhenAQuarterIsVisible) {
  const masks::Reference ref;  // not used without turn
  const struct {
    int inner;
    std::size_t faces;
  } cases[] = {
      {1, 12},  // 12 of 24 visible: the inner cube goes
      {5, 72},  // 12 of 72 visible (< 72 div 4): every face stays
  };
  for (const auto& c : cases) {
    const Geometry g = nested(c.inner);
    mesh::Mesh m;
    m.verts = g.verts;
    m.faces = g.faces;
    m.normals = unitNormals(g.verts, g.faces);
    m.colors.assign(g.verts.size(), Vec3{0.2, 0.2, 0.2});
    auto out = PrepareShape(mesh::WriteGLB(m), false, ref);
    ASSERT_TRUE(out) << out.error().msg;
    saveForValidator("prepare_shape_" + std::to_string(c.inner), out->glb);
    // No orientation is searched when turn is false, so the score stays 0.
    EXPECT_EQ(out->score, 0);
    auto back = mesh::ReadGLB(out->glb);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->faces.size(), c.faces) << c.inner;
    const mesh::Box b = mesh::bounds(back->verts);
    EXPECT_NEAR(b.max.x - b.min.x, 1, 1e-6);
    EXPECT_NEAR(b.min.y, 0, 1e-6);
    // The prepared shape carries no texture, so the textured reader must refuse it.
    EXPECT_FALSE(mesh::ReadTextured(out->glb));
  }
  EXPECT_FALSE(PrepareShape("nope", false, ref));
}

TEST(PrepareShape, TurnGivesTheOrientationScore) {
  const Geometry g = figure(4);
  const masks::Mask mask = render(g, TestView{0, 0, 0, 300, 256, 256, {0.2, 0.5, 0.1}}, 512, 512);
  // The picture stays white: the silhouette reaches the reference through the separate mask.
  imgx::Image img(512, 512, imgx::RGBA{255, 255, 255, 255});
  auto ref = masks::PrepareReference(img, mask, 512);
  ASSERT_TRUE(ref);
  mesh::Mesh m;
  m.verts = g.verts;
  m.faces = g.faces;
  m.normals = unitNormals(g.verts, g.faces);
  m.colors.assign(g.verts.size(), Vec3{});
  auto out = PrepareShape(mesh::WriteGLB(m), true, *ref);
  ASSERT_TRUE(out) << out.error().msg;
  // The expected score is computed on welded vertices, as welding changes the vertex list the
  // orientation search receives. Unlike the report's Fit, this score is not rounded.
  const mesh::Geometry welded = mesh::Weld(g.verts, g.faces);
  EXPECT_EQ(out->score, FindOrientation(welded.verts, ref->square).score);
  EXPECT_GT(out->score, 0);
}

}  // namespace
