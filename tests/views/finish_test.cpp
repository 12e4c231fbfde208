#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "views/finish.hpp"

namespace {

using namespace brisvane;
using namespace brisvane::views;
using namespace viewstest;

mesh::Mesh plainMesh(const Geometry& g) {
  mesh::Mesh m;
  m.verts = g.verts;
  m.faces = g.faces;
  m.normals = unitNormals(g.verts, g.faces);
  m.colors.assign(g.verts.size(), Vec3{0.5, 0.5, 0.5});
  return m;
}

void append(Geometry& to, const Geometry& g) {
  const auto base = static_cast<Index>(to.verts.size());
  to.verts.insert(to.verts.end(), g.verts.begin(), g.verts.end());
  for (Face f : g.faces) to.faces.push_back(Face{f.v[0] + base, f.v[1] + base, f.v[2] + base});
}

// A two-sided square slab of half side `half` around x = 0.2, z = 0.1, from y = −0.02 to 0.
Geometry slab(double half) {
  Geometry g;
  for (double y : {-0.02, 0.0}) {
    const auto base = static_cast<Index>(g.verts.size());
    for (int i = 0; i <= 20; ++i)
      for (int k = 0; k <= 20; ++k) g.verts.push_back({0.2 - half + 2 * half * i / 20, y, 0.1 - half + 2 * half * k / 20});
    for (int i = 0; i < 20; ++i)
      for (int k = 0; k < 20; ++k) {
        const Index a = base + i * 21 + k;
        if (y < 0) {
          g.faces.push_back(Face{a, a + 22, a + 1});
          g.faces.push_back(Face{a, a + 21, a + 22});
        } else {
          g.faces.push_back(Face{a, a + 1, a + 22});
          g.faces.push_back(Face{a, a + 22, a + 21});
        }
      }
  }
  return g;
}

// The figure's three parts: body (red in the picture), arm to the right (green), knob at
// the front top (blue).
struct Parts {
  Geometry body, arm, knob;
  explicit Parts(int n) {
    addBox(body, {0, 0.5, 0}, {0.3, 0.5, 0.2}, n);
    addBox(arm, {0.5, 0.25, 0}, {0.2, 0.12, 0.15}, n);
    addBox(knob, {-0.1, 0.85, 0.3}, {0.1, 0.1, 0.12}, n);
  }
  Geometry all() const {
    Geometry g;
    append(g, body);
    append(g, arm);
    append(g, knob);
    return g;
  }
};

constexpr imgx::RGBA kRed{200, 40, 40, 255}, kGreen{40, 180, 40, 255}, kBlue{40, 40, 200, 255};

// A picture of the parts through v on white, each part in its colour (later parts over
// earlier ones), and the object's mask.
struct Picture {
  imgx::Image img;
  masks::Mask mask;
};

Picture paint(const Parts& p, const TestView& v, int side) {
  Picture out{imgx::Image(side, side, imgx::RGBA{255, 255, 255, 255}), masks::NewMask(side, side)};
  const std::pair<const Geometry*, imgx::RGBA> layers[] = {{&p.body, kRed}, {&p.arm, kGreen}, {&p.knob, kBlue}};
  for (const auto& [g, colour] : layers) {
    const masks::Mask m = render(*g, v, side, side);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        if (m.At(x, y)) {
          out.img.set(x, y, colour);
          out.mask.B[std::size_t(y) * std::size_t(side) + std::size_t(x)] = 1;
        }
  }
  return out;
}

const Vec3 kCentre{0.2, 0.5, 0.1};

// A raw generated shape (the figure standing on a wide slab, finely divided) and the
// reference made from its rendered picture; built once.
struct Raw {
  Parts parts{10};
  std::string glb;
  masks::Reference ref;

  Raw() {
    Geometry g = parts.all();
    append(g, slab(1.2));
    glb = mesh::WriteGLB(plainMesh(g));
    const Picture pic = paint(parts, TestView{0, 10, 0, 300, 256, 256, kCentre}, 512);
    auto r = masks::PrepareReference(pic.img, pic.mask, 512);
    EXPECT_TRUE(r);
    if (r) ref = std::move(*r);
  }
};

const Raw& raw() {
  static const Raw r;
  return r;
}

// Dominant channel of a colour: 0 red, 1 green, 2 blue.
int dominant(imgx::RGBA c) {
  if (c.r >= c.g && c.r >= c.b) return 0;
  return c.g >= c.b ? 1 : 2;
}

TEST(Round3, HalvesAwayFromZero) {
  const struct {
    double in, want;
  } cases[] = {{0.8125, 0.813}, {-0.8125, -0.813}, {0.0005, 0.001}, {-0.0005, -0.001}, {0.8124, 0.812},
               {1, 1},         {2.00049, 2},       {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(round3(c.in), c.want) << c.in;
}

TEST(FinishViews, RawShapeOnAPlate) {
  const Raw& r = raw();
  ASSERT_FALSE(r.ref.square.B.empty());
  const std::int64_t target = 2000;
  ASSERT_GT(mesh::ReadGLB(r.glb)->faces.size(), 2u * target);
  FinishReport rep;
  FinishSteps steps;
  auto out = FinishViews(r.glb, target, "figurine", {}, r.ref, rep, &steps);
  ASSERT_TRUE(out) << out.error().msg;
  saveForValidator("finish_plate", *out);
  EXPECT_FALSE(steps.ms.empty());

  auto t = mesh::ReadTextured(*out);
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(rep.VertexCount, std::int64_t(t->verts.size()));
  EXPECT_EQ(rep.FaceCount, std::int64_t(t->faces.size()));
  EXPECT_LE(rep.FaceCount, target);
  EXPECT_GE(rep.ViewFit, 0.85);
  EXPECT_EQ(rep.Views, 1);
  EXPECT_EQ(rep.Fit, round3(rep.Fit));
  EXPECT_GT(rep.Fit, 0.5);
  EXPECT_NEAR(rep.Pitch, 10, 6);
  EXPECT_NEAR(rep.Yaw, 0, 6);
  // The plate is gone: the figure is 1 wide, about 1 tall and 0.62 deep (with the plate the
  // shape would be 2.4 wide and so only 0.43 tall after normalisation).
  EXPECT_NEAR(rep.Size[0], 1, 1e-9);
  EXPECT_NEAR(rep.Size[1], 1, 0.03);
  EXPECT_NEAR(rep.Size[2], 0.62, 0.03);
  const mesh::Box b = mesh::bounds(t->verts);
  EXPECT_NEAR(rep.Size[1], b.max.y - b.min.y, 1e-3);
  EXPECT_NEAR(b.min.y, 0, 1e-6);

  // Colours on the faces the picture shows: the front of the body red, of the arm green,
  // of the knob blue (finished coordinates: x −0.5…0.5; fronts at z ≈ 0.09 for the body,
  // 0.04 for the arm, 0.31 for the knob).
  auto tex = imgx::Decode(t->texture);
  ASSERT_TRUE(tex);
  int seen[3] = {0, 0, 0}, right[3] = {0, 0, 0};
  for (std::size_t i = 0; i < t->verts.size(); ++i) {
    const Vec3 p = t->verts[i];
    const double y = p.y - b.min.y;
    int want = -1;
    if (p.z > 0.28 && p.x > -0.35 && p.x < -0.15 && y > 0.8 && y < 0.9) want = 2;
    else if (p.z > 0.0 && p.z < 0.07 && p.x > 0.25 && p.x < 0.45 && y > 0.17 && y < 0.33) want = 1;
    else if (p.z > 0.05 && p.z < 0.12 && p.x > -0.45 && p.x < -0.05 && y > 0.1 && y < 0.6) want = 0;
    if (want < 0) continue;
    const int tx = std::clamp(int(t->uv[i][0] * tex->width()), 0, tex->width() - 1);
    const int ty = std::clamp(int(t->uv[i][1] * tex->height()), 0, tex->height() - 1);
    // A copy of a vertex on an edge whose faces no view took points into the white strip
    // right of the atlas: its colour is its vertex colour, not the texture's.
    if (tx >= tex->width() - 64) continue;
    ++seen[want];
    right[want] += dominant(tex->at(tx, ty)) == want;
  }
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(seen[c], 4) << c;
    EXPECT_GE(right[c], seen[c] * 9 / 10) << c;
  }
}

// Extra pictures of the figure from its sides, and one of something else.
TEST(FinishViews, ExtraViewsBelowTheIoUThresholdAreDropped) {
  const Raw& r = raw();
  const Parts& parts = r.parts;
  const Picture right = paint(parts, TestView{90, 0, 0, 250, 192, 192, kCentre}, 384);
  const Picture left = paint(parts, TestView{-90, 0, 0, 250, 192, 192, kCentre}, 384);
  Picture bar{imgx::Image(384, 384, imgx::RGBA{255, 255, 255, 255}), masks::NewMask(384, 384)};
  for (int y = 180; y < 210; ++y)
    for (int x = 10; x < 374; ++x) {
      bar.img.set(x, y, kRed);
      bar.mask.B[std::size_t(y) * 384 + std::size_t(x)] = 1;
    }
  const std::vector<ViewSource> sources{
      {right.img, right.mask, FitOpts{90, 20, -5, 20}, 0.9, false},
      {bar.img, bar.mask, FitOpts{0, 30, -5, 20}, 0.9, false},
      {left.img, left.mask, FitOpts{-90, 20, -5, 20}, 0.7, true},
  };

  FinishReport none;
  auto alone = FinishViews(r.glb, 2000, "seul", {}, r.ref, none);
  ASSERT_TRUE(alone);
  EXPECT_EQ(none.Views, 1);

  double probed = -1, mainYaw = 1e9;
  const ViewsProvider provider = [&](const FitOperation& fit, const Camera& main) {
    probed = fit(right.mask, sources[0].Opts).iou;
    mainYaw = main.Yaw;
    return sources;
  };
  FinishReport rep;
  auto out = FinishViews(r.glb, 2000, "trois", provider, r.ref, rep);
  ASSERT_TRUE(out) << out.error().msg;
  saveForValidator("finish_three_views", *out);
  EXPECT_EQ(rep.Views, 3);
  EXPECT_GE(probed, kMinViewIoU);
  EXPECT_EQ(mainYaw, rep.Yaw);
  EXPECT_EQ(rep.ViewFit, none.ViewFit);
  // The atlas grows by the two half tiles of the extra views.
  auto texOf = [](const std::string& glb) { return imgx::Decode(mesh::ReadTextured(glb).value().texture).value(); };
  EXPECT_GT(texOf(*out).width(), texOf(*alone).width());
}

// What engines deliver besides clean shapes: a triangle soup (every face with vertices of
// its own), one vertex thrown 50 or 10^6 units out (still used by its faces), one vertex
// not a number. Finishing gives what the clean shape gives.
TEST(FinishViews, SoupsAndStrayVerticesFinishLikeTheCleanShape) {
  const Raw& r = raw();
  Geometry base = r.parts.all();
  append(base, slab(1.2));
  const Geometry clean = mesh::Weld(base.verts, base.faces);
  auto glbOf = [](const Geometry& g) { return mesh::WriteGLB(plainMesh(g)); };
  Geometry soup;
  for (const Face& f : clean.faces) {
    const auto at = static_cast<Index>(soup.verts.size());
    for (int k = 0; k < 3; ++k) soup.verts.push_back(clean.verts[std::size_t(f.v[k])]);
    soup.faces.push_back(Face{at, at + 1, at + 2});
  }
  // A vertex of the body's front (used by faces, not on the slab).
  std::size_t front = 0;
  for (std::size_t i = 0; i < clean.verts.size(); ++i)
    if (clean.verts[i].z > clean.verts[front].z) front = i;
  auto moved = [&](Vec3 p) {
    Geometry g = clean;
    g.verts[front] = p;
    return g;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    Geometry g;
  } cases[] = {{"soup", soup},
               {"spike 50", moved(clean.verts[front].Add({0, 50, 0}))},
               {"spike 1e6", moved({1e6, -1e6, 1e6})},
               {"NaN", moved({nan, 0, 0})}};

  FinishReport want;
  auto ref = FinishViews(glbOf(clean), 2000, "net", {}, r.ref, want);
  ASSERT_TRUE(ref) << ref.error().msg;
  for (const auto& c : cases) {
    FinishReport rep;
    auto out = FinishViews(glbOf(c.g), 2000, "x", {}, r.ref, rep);
    ASSERT_TRUE(out) << c.what << ": " << out.error().msg;
    saveForValidator("finish_sane_" + std::to_string(&c - cases), *out);
    const auto g = mesh::ReadGLB(*out);
    ASSERT_TRUE(g);
    for (const Vec3& v : g->verts) ASSERT_TRUE(std::isfinite(v.x + v.y + v.z)) << c.what;
    EXPECT_NEAR(double(rep.FaceCount), double(want.FaceCount), 0.05 * double(want.FaceCount)) << c.what;
    EXPECT_NEAR(rep.ViewFit, want.ViewFit, 0.03) << c.what;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(rep.Size[std::size_t(k)], want.Size[std::size_t(k)], 0.03) << c.what;
  }
}

// Shapes that cleaning strips to nothing, and unreadable bytes.
TEST(Finish, EmptyAfterCleaning) {
  // Separate tetrahedra of 4 faces: every part is below KeepMainParts' floor of 8 faces.
  Geometry crumbs;
  for (int i = 0; i < 5; ++i) {
    const auto b = static_cast<Index>(crumbs.verts.size());
    const double x = 2.0 * i;
    crumbs.verts.insert(crumbs.verts.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}, {x, 0, 1}});
    crumbs.faces.insert(crumbs.faces.end(), {Face{b, b + 2, b + 1}, Face{b, b + 1, b + 3}, Face{b, b + 3, b + 2},
                                             Face{b + 1, b + 2, b + 3}});
  }
  const std::string glb = mesh::WriteGLB(plainMesh(crumbs));
  const masks::Reference& ref = raw().ref;
  FinishReport rep;
  rep.Views = 7;
  auto f = FinishViews(glb, 1000, "x", {}, ref, rep);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().msg, "maillage vide");
  EXPECT_EQ(rep.Views, 0);
  auto h = PrepareHunyuan(glb, 1000, ref);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().msg, "maillage vide");

  // Bytes that are not a GLB: the reader's error, unchanged.
  auto bad = FinishViews("not a glb", 1000, "x", {}, ref, rep);
  ASSERT_FALSE(bad);
  auto readErr = mesh::ReadGLB("not a glb");
  ASSERT_FALSE(readErr);
  EXPECT_EQ(bad.error().msg, readErr.error().msg);
  EXPECT_EQ(PrepareHunyuan("not a glb", 1000, ref).error().msg, readErr.error().msg);
}

TEST(ShapeFit, MinusOneWhenUnreadableOrEmpty) {
  const masks::Reference& ref = raw().ref;
  Geometry crumbs;
  crumbs.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  crumbs.faces = {Face{0, 1, 2}};
  Geometry noFaces;
  noFaces.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const struct {
    const char* what;
    std::string glb;
  } cases[] = {
      {"not a GLB", "definitely not a GLB"},
      {"empty", ""},
      {"a single triangle, removed by KeepMainParts", mesh::WriteGLB(plainMesh(crumbs))},
      {"no face", mesh::WriteGLB(plainMesh(noFaces))},
  };
  for (const auto& c : cases) EXPECT_EQ(ShapeFit(c.glb, ref.square), -1) << c.what;
  // A readable shape gives the orientation score of the prepared shape.
  const double s = ShapeFit(raw().glb, ref.square);
  auto g = prepare(raw().glb);
  ASSERT_TRUE(g);
  EXPECT_EQ(s, FindOrientation(g->verts, ref.square).score);
  EXPECT_GT(s, 0.5);
}

TEST(PrepareHunyuan, CleanUntexturedShape) {
  const Raw& r = raw();
  auto out = PrepareHunyuan(r.glb, 1500, r.ref);
  ASSERT_TRUE(out) << out.error().msg;
  saveForValidator("prepare_hunyuan", out->glb);
  EXPECT_EQ(out->score, FindOrientation(prepare(r.glb)->verts, r.ref.square).score);
  auto g = mesh::ReadGLB(out->glb);
  ASSERT_TRUE(g);
  EXPECT_LE(g->faces.size(), 1500u);
  EXPECT_FALSE(mesh::ReadTextured(out->glb));
  const mesh::Box b = mesh::bounds(g->verts);
  EXPECT_NEAR(std::max(b.max.x - b.min.x, b.max.z - b.min.z), 1, 1e-6);
  EXPECT_NEAR(b.min.y, 0, 1e-6);
  EXPECT_GT(b.max.y - b.min.y, 0.9);  // the slab is gone
}

}  // namespace
