#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"
#include "imgx/imgx.hpp"
#include "views/multiview.hpp"

namespace {

using namespace brisvane;
using namespace brisvane::views;
using namespace viewstest;

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

TEST(ZBuffer, NearestDepthWinsAndLongFacesLeaveNoGaps) {
  // Two triangles over the same cells at depths 1 and 2, one long thin one at depth 5.
  const std::vector<double> gx{1, 8, 1, 1, 8, 1, 0, 19, 0}, gy{1, 1, 8, 1, 1, 8, 15, 15, 15.4};
  const std::vector<double> z{1, 1, 1, 2, 2, 2, 5, 5, 5};
  const std::vector<Face> faces{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
  const std::vector<double> g = zbuffer(gx, gy, z, faces, 20, 20);
  ASSERT_EQ(g.size(), 400u);
  EXPECT_EQ(g[2 * 20 + 2], 2);
  EXPECT_EQ(g[1 * 20 + 8], 2);
  EXPECT_EQ(g[10 * 20 + 10], kNegInf);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(g[15 * 20 + x], 5) << x;  // every cell along the sliver
  // Coordinates outside the grid are clamped onto its edge.
  const std::vector<double> o = zbuffer({-5, -4, -5}, {-5, -5, -4}, {3, 3, 3}, {{0, 1, 2}}, 4, 4);
  EXPECT_EQ(o[0], 3);
}

TEST(Layout, AtlasSizes) {
  struct Case {
    int n, T, width, height;
  };
  const Case cases[] = {{1, 1024, 1024, 1024}, {2, 1024, 2048, 1024}, {5, 1024, 2048, 1024},
                        {6, 1024, 2048, 1536}, {9, 1024, 2048, 1536}, {10, 1024, 2048, 2048}};
  for (const Case& c : cases) {
    const Atlas a = layout(c.n, c.T);
    EXPECT_EQ(a.width, c.width) << c.n;  // the texture adds a 64-pixel strip: 5 views 2112 × 1024
    EXPECT_EQ(a.height, c.height) << c.n;
    EXPECT_EQ(a.tiles.size(), std::size_t(c.n));
  }
  const Atlas a = layout(6, 1024);
  EXPECT_EQ(a.tiles[0], (Tile{0, 0, 1024, 1024}));
  EXPECT_EQ(a.tiles[1], (Tile{1024, 0, 512, 512}));
  EXPECT_EQ(a.tiles[2], (Tile{1536, 0, 512, 512}));
  EXPECT_EQ(a.tiles[3], (Tile{1024, 512, 512, 512}));
  EXPECT_EQ(a.tiles[4], (Tile{1536, 512, 512, 512}));
  EXPECT_EQ(a.tiles[5], (Tile{0, 1024, 512, 512}));
}

TEST(NearestFill, BreadthFirstFromTheSeedsInOrder) {
  // A strip of triangles 0…5; seeds 0 (red) and 5 (blue).
  const std::vector<Face> faces{{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {3, 5, 4}};
  std::vector<Vec3> c(6);
  c[0] = {1, 0, 0};
  c[5] = {0, 0, 1};
  std::vector<double> w{1, 0, 0, 0, 0, 0.5};
  nearestFill(faces, c, w);
  EXPECT_EQ(c[1], (Vec3{1, 0, 0}));
  EXPECT_EQ(c[2], (Vec3{1, 0, 0}));
  EXPECT_EQ(c[3], (Vec3{0, 0, 1}));
  EXPECT_EQ(c[4], (Vec3{0, 0, 1}));
  EXPECT_EQ(w, (std::vector<double>{1, 0.15, 0.15, 0.15, 0.15, 0.5}));
  // No seed: nothing changes.
  std::vector<Vec3> c2(3, Vec3{0.2, 0.2, 0.2});
  std::vector<double> w2(3, 0.0);
  nearestFill({{0, 1, 2}}, c2, w2);
  EXPECT_EQ(w2, (std::vector<double>(3, 0.0)));
}

TEST(ScaleLinear, TableInLinearLight) {
  const ColorBuffer in{0, 127.6f, 255, 64, 300, -3};
  const ColorBuffer same = scaleLinear(in, {1, 1, 1});
  const ColorBuffer want{0, 128, 255, 64, 255, 0};
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(same[i], want[i], 1e-3) << i;
  const ColorBuffer dbl = scaleLinear({128, 128, 255}, {2, 0.5, 2});
  EXPECT_NEAR(dbl[0], toSRGB(toLinear(128 / 255.0) * 2) * 255, 1e-3);
  EXPECT_NEAR(dbl[1], toSRGB(toLinear(128 / 255.0) * 0.5) * 255, 1e-3);
  EXPECT_FLOAT_EQ(dbl[2], 255);  // clamped at 1
}

TEST(BoxBlur, WindowShrinksAtTheBorders) {
  const int w = 7, h = 5, r = 2;
  ColorBuffer in(std::size_t(w * h * 3));
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float((i * 37) % 255);
  const ColorBuffer out = boxBlur(in, w, h, r);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double s = 0;
        int n = 0;
        for (int yy = std::max(y - r, 0); yy <= std::min(y + r, h - 1); ++yy)
          for (int xx = std::max(x - r, 0); xx <= std::min(x + r, w - 1); ++xx, ++n) s += in[std::size_t((yy * w + xx) * 3 + c)];
        EXPECT_NEAR(out[std::size_t((y * w + x) * 3 + c)], s / n, 1e-3);
      }
}

TEST(WeldMesh, KeysFirstPositionLastRepresentative) {
  // Two triangles sharing an edge, duplicated vertices 3 ≈ 1 and 4 ≈ 2 (within the key step).
  const std::vector<Vec3> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1 + 1e-6, 0, 0}, {0, 1 - 1e-6, 0}, {1, 1, 0}, {2, 2, 0}};
  const std::vector<Face> f{{0, 1, 2}, {3, 5, 4}};
  const WeldedMesh wm = weldMesh(v, f);
  EXPECT_EQ(wm.map, (std::vector<Index>{0, 1, 2, 1, 2, 3, 4}));
  ASSERT_EQ(wm.verts.size(), 5u);
  EXPECT_EQ(wm.verts[1], (Vec3{1, 0, 0}));  // the first vertex's position
  EXPECT_EQ(wm.rep, (std::vector<Index>{0, 3, 4, 5, 6}));
  EXPECT_EQ(wm.faces[1], (Face{1, 3, 2}));
  EXPECT_NEAR(wm.normals[1].z, 1, 1e-12);
  EXPECT_EQ(wm.normals[4], (Vec3{}));  // used by no face
  // 1 / 20000 of the extent apart: different keys.
  const WeldedMesh apart = weldMesh({{0, 0, 0}, {1, 0, 0}, {1.0002, 0, 0}}, {});
  EXPECT_EQ(apart.verts.size(), 3u);
}

// A sphere seen from the front; its picture's colours follow the pixel position.
struct Scene {
  Geometry g;
  Camera cam;
  imgx::Image img;
  masks::Mask mask;

  static imgx::RGBA colourAt(double x, double y) {
    return {std::uint8_t(std::clamp(x / 2, 0.0, 255.0)), std::uint8_t(std::clamp(y / 2, 0.0, 255.0)), 100, 255};
  }

  explicit Scene(double yaw = 0, double scale = 1, int side = 512, int segs = 64)
      : g(sphere({0, 0, 0}, 1, segs, segs / 2)), img(side, side, imgx::RGBA{255, 255, 255, 255}) {
    const double c = side / 2.0, s = side * 200.0 / 512;
    cam.R = viewMatrix(yaw, 0);
    cam.S = s;
    cam.Tx = cam.Ty = c;
    mask = render(g, TestView{yaw, 0, 0, s, c, c, {}}, side, side);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        if (mask.At(x, y)) {
          imgx::RGBA col = colourAt(x, y);
          col.r = std::uint8_t(col.r * scale);
          col.g = std::uint8_t(col.g * scale);
          col.b = std::uint8_t(col.b * scale);
          img.set(x, y, col);
        }
  }
};

TEST(CameraView, ProjectionVisibilityAndColours) {
  const Scene s;
  const ImageView v = CameraView(s.g.verts, s.g.faces, s.img, 1, s.mask, s.cam);
  EXPECT_EQ(v.W, 512);
  EXPECT_EQ(v.H, 512);
  EXPECT_EQ(v.Col.size(), 512u * 512 * 3);
  std::size_t front = 0, frontSeen = 0, backSeen = 0;
  for (std::size_t i = 0; i < s.g.verts.size(); ++i) {
    const Vec3 p = s.g.verts[i];
    EXPECT_NEAR(v.PX[i], 256 + 200 * p.x, 1e-9);
    EXPECT_EQ(v.To[i], (Vec3{0, 0, 1}));
    if (p.z > 0.3) {
      ++front;
      frontSeen += v.Vis[i];
    }
    if (p.z < -0.3) backSeen += v.Vis[i];  // the rim itself may count as seen
  }
  EXPECT_EQ(frontSeen, front);
  EXPECT_EQ(backSeen, 0u);
}

TEST(BakeViews, OneViewReproducesThePicturesColours) {
  const Scene s;
  const ImageView v = CameraView(s.g.verts, s.g.faces, s.img, 1, s.mask, s.cam);
  const mesh::Mesh m = BakeViews(s.g.verts, s.g.faces, {v}, 1024);
  auto tex = imgx::Decode(m.texture);
  ASSERT_TRUE(tex);
  // The tile is the picture's own size (512 < 1024): atlas (512 + 64) × 512.
  EXPECT_EQ(tex->width(), 512 + 64);
  EXPECT_EQ(tex->height(), 512);
  ASSERT_EQ(m.uv.size(), m.verts.size());
  ASSERT_EQ(m.colors.size(), m.verts.size());
  std::size_t checked = 0, strip = 0;
  for (std::size_t i = 0; i < m.verts.size(); ++i) {
    const Vec3 p = m.verts[i];
    const bool inStrip = m.uv[i][0] == float((32.0 + 512) / 576) && m.uv[i][1] == 0.5f;
    if (inStrip) {
      ++strip;
      EXPECT_LT(p.z, 0.45);  // only faces turned away from the view
      EXPECT_GT(m.colors[i].x + m.colors[i].y + m.colors[i].z, 0.01);  // filled from the seen side
      continue;
    }
    EXPECT_EQ(m.colors[i], (Vec3{1, 1, 1}));
    if (p.z < 0.5) continue;
    const int tx = std::clamp(int(m.uv[i][0] * 576), 0, 575), ty = std::clamp(int(m.uv[i][1] * 512), 0, 511);
    const imgx::RGBA got = tex->at(tx, ty), want = Scene::colourAt(256 + 200 * p.x, 256 - 200 * p.y);
    EXPECT_NEAR(got.r, want.r, 6) << i;
    EXPECT_NEAR(got.g, want.g, 6) << i;
    EXPECT_NEAR(got.b, want.b, 6) << i;
    ++checked;
  }
  EXPECT_GT(checked, 300u);
  EXPECT_GT(strip, 100u);
  // The white strip.
  EXPECT_GT(tex->at(550, 256).r, 250);
  saveForValidator("bake_one_view", mesh::WriteGLB(m));
}

TEST(BakeViews, FacesAssignedOnlyAboveTheThreshold) {
  const Scene s;
  ImageView v = CameraView(s.g.verts, s.g.faces, s.img, 1, s.mask, s.cam);
  const std::vector<std::int32_t> a = assignFaces(s.g.verts, s.g.faces, {v});
  for (std::size_t f = 0; f < a.size(); ++f) {
    const Face& fc = s.g.faces[f];
    const Vec3 n = s.g.verts[std::size_t(fc.v[1])].Sub(s.g.verts[std::size_t(fc.v[0])]).Cross(
        s.g.verts[std::size_t(fc.v[2])].Sub(s.g.verts[std::size_t(fc.v[0])]));
    const double facing = n.Len() > 1e-12 ? n.z / n.Len() : 0;
    if (facing > 0.4 && v.Vis[std::size_t(fc.v[0])] && v.Vis[std::size_t(fc.v[1])] && v.Vis[std::size_t(fc.v[2])]) {
      EXPECT_EQ(a[f], 0) << f;
    }
    if (facing < 0.3) {
      EXPECT_EQ(a[f], 1) << f;
    }
  }
  // A lower weight lowers the scores: at 0.5 a face needs to face the view at more than 0.7.
  v.Weight = 0.5;
  const std::vector<std::int32_t> b = assignFaces(s.g.verts, s.g.faces, {v});
  EXPECT_LT(std::count(b.begin(), b.end(), 0), std::count(a.begin(), a.end(), 0));
}

TEST(BakeAssigned, GrazingVertexTakesItsNeighboursColour) {
  // A flat square facing +z; the view sees vertex 3 at a grazing 0.2 (weight 0), so its own
  // pixel (blue) is replaced by a neighbour's colour (red) before diffusion.
  const std::vector<Vec3> verts{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  const std::vector<Face> faces{{0, 1, 2}, {1, 3, 2}};
  ImageView v;
  v.W = v.H = 4;
  v.Col.assign(4 * 4 * 3, 0.0f);
  auto paint = [&](int x, int y, float r, float b) {
    v.Col[std::size_t((y * 4 + x) * 3)] = r;
    v.Col[std::size_t((y * 4 + x) * 3 + 2)] = b;
  };
  paint(0, 0, 255, 0);
  paint(1, 0, 255, 0);
  paint(0, 1, 255, 0);
  paint(1, 1, 0, 255);
  v.PX = {0, 1, 0, 1};
  v.PY = {0, 0, 1, 1};
  v.Vis = {1, 1, 1, 1};
  v.To = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, std::sqrt(1 - 0.04), 0.2}};
  const mesh::Mesh m = bakeAssigned(verts, faces, {v}, {1, 1}, 1024);  // no face takes the view
  ASSERT_EQ(m.colors.size(), 4u);
  // Output vertices in order of first use: 0, 1, 2, then 3.
  EXPECT_NEAR(m.colors[3].x, 1, 1e-9);
  EXPECT_NEAR(m.colors[3].z, 0, 1e-9);
  EXPECT_NEAR(m.colors[0].x, 1, 1e-9);
  auto tex = imgx::Decode(m.texture);
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width(), 4 + 64);  // the tile is the picture's size
}

TEST(BakeViews, AtlasForFiveAndSixViews) {
  const Scene main(0, 1, 128, 32);
  std::vector<ImageView> views{CameraView(main.g.verts, main.g.faces, main.img, 1, main.mask, main.cam)};
  for (double yaw : {60.0, -60.0, 120.0, -120.0, 180.0}) {
    const Scene s(yaw, 1, 128, 32);
    views.push_back(CameraView(s.g.verts, s.g.faces, s.img, 0.9, s.mask, s.cam));
  }
  struct Case {
    std::size_t n;
    int height;
  };
  for (Case c : {Case{5, 128}, Case{6, 192}}) {
    const std::vector<ImageView> some(views.begin(), views.begin() + std::ptrdiff_t(c.n));
    const mesh::Mesh m = BakeViews(main.g.verts, main.g.faces, some, 1024);
    auto hdr = imgx::ReadHeader(m.texture);
    ASSERT_TRUE(hdr);
    EXPECT_EQ(hdr->width, 2 * 128 + 64) << c.n;  // tiles of the main picture's size
    EXPECT_EQ(hdr->height, c.height) << c.n;
  }
}

TEST(BakeViews, NoViewGivesWhiteTextureAndBlackColours) {
  const Geometry g = sphere({0, 0, 0}, 1, 8, 4);
  const mesh::Mesh m = BakeViews(g.verts, g.faces, {}, 256);
  auto tex = imgx::Decode(m.texture);
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width(), 256 + 64);
  EXPECT_EQ(tex->height(), 256);
  for (const Vec3& c : m.colors) EXPECT_EQ(c, (Vec3{}));
  for (const auto& uv : m.uv) EXPECT_EQ(uv[0], float((32.0 + 256) / 320));
}

TEST(LevelViews, DarkerViewIsBroughtToTheMainOne) {
  // Two views of the sphere 40° apart; the second picture is 30 % darker.
  const Scene a(0), b(40, 0.7);
  std::vector<ImageView> views{CameraView(a.g.verts, a.g.faces, a.img, 1, a.mask, a.cam),
                               CameraView(b.g.verts, b.g.faces, b.img, 0.9, b.mask, b.cam)};
  const std::vector<std::int32_t> assign = assignFaces(a.g.verts, a.g.faces, views);
  ASSERT_GT(std::count(assign.begin(), assign.end(), 1), 50);
  const WeldedMesh wm = weldMesh(a.g.verts, a.g.faces);
  const Levelled lv = levelViews(views, assign, wm);
  ASSERT_EQ(lv.cols.size(), 2u);
  EXPECT_EQ(lv.col(views, 0).size(), views[0].Col.size());
  // A pixel of the object in view 1: brighter than before, near the undarkened colour.
  const std::size_t p = (256 * 512 + 256) * 3;
  ASSERT_FALSE(lv.cols[1].empty());
  EXPECT_GT(lv.cols[1][p + 2], views[1].Col[p + 2] + 10);
  EXPECT_NEAR(lv.cols[1][p + 2], 100, 12);
  for (const auto& perView : lv.gains)
    for (const Vec3& g : perView) {
      EXPECT_LE(g.x, 1);
      EXPECT_GE(g.x, 0.3);
    }
}

TEST(LevelViews, ViewOwningNoFaceKeepsItsBrightness) {
  // Every face given to view 0: view 1 owns no vertex. Its picture is still read for vertex
  // colours, so it must not be scaled down by the 0.001 floor of the largest factor.
  const Scene a(0), b(40);
  const std::vector<ImageView> views{CameraView(a.g.verts, a.g.faces, a.img, 1, a.mask, a.cam),
                                     CameraView(b.g.verts, b.g.faces, b.img, 0.9, b.mask, b.cam)};
  const Levelled lv = levelViews(views, std::vector<std::int32_t>(a.g.faces.size(), 0), weldMesh(a.g.verts, a.g.faces));
  const std::size_t p = (256 * 512 + 256) * 3;
  EXPECT_GT(lv.col(views, 1)[p + 2], 0.5f * views[1].Col[p + 2]);
  EXPECT_LT(lv.col(views, 1)[p + 2], 2.0f * views[1].Col[p + 2]);
}

TEST(LevelViews, FewSharedVerticesNoLink) {
  // Two views that see opposite halves: no vertex seen by both faces both well.
  const Scene a(0), b(180);
  std::vector<ImageView> views{CameraView(a.g.verts, a.g.faces, a.img, 1, a.mask, a.cam),
                               CameraView(b.g.verts, b.g.faces, b.img, 0.9, b.mask, b.cam)};
  // The back picture made darker: without a link it keeps its colours.
  for (float& c : views[1].Col) c *= 0.5f;
  const std::vector<std::int32_t> assign = assignFaces(a.g.verts, a.g.faces, views);
  const Levelled lv = levelViews(views, assign, weldMesh(a.g.verts, a.g.faces));
  for (std::size_t i = 0; i < views[1].Col.size(); i += 997) EXPECT_NEAR(lv.col(views, 1)[i], views[1].Col[i], 0.51f);
  // One view only: unchanged, gains 1.
  const Levelled one = levelViews({views[0]}, std::vector<std::int32_t>(a.g.faces.size(), 0), weldMesh(a.g.verts, a.g.faces));
  EXPECT_TRUE(one.cols[0].empty());  // the view's own colours
  for (const Vec3& g : one.gains[0]) EXPECT_EQ(g, (Vec3{1, 1, 1}));
}

TEST(BakeViews, ThreeViewsAtlasAndValidGLB) {
  const Scene a(0), b(60), c(-60);
  std::vector<ImageView> views;
  for (const Scene* s : {&a, &b, &c}) views.push_back(CameraView(s->g.verts, s->g.faces, s->img, s == &a ? 1 : 0.9, s->mask, s->cam));
  mesh::Mesh m = BakeViews(a.g.verts, a.g.faces, views, 512);
  auto tex = imgx::Decode(m.texture);
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width(), 2 * 512 + 64);
  EXPECT_EQ(tex->height(), 512);
  for (const Vec3& g : m.colors) {
    EXPECT_GE(g.x, 0);
    EXPECT_LE(g.x, 1);
  }
  m.name = "trois vues";
  saveForValidator("bake_three_views", mesh::WriteGLB(m));
}

}  // namespace
