// Long computations stop on their job's token: once it has ended (cancelled, or past its
// deadline) each one does no further work, and the finishing paths give the token's error.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "helpers.hpp"
#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "mesh/visible.hpp"
#include "views/color.hpp"
#include "views/finish.hpp"
#include "views/fit_internal.hpp"
#include "views/multiview.hpp"
#include "views/paint.hpp"
#include "views/textured.hpp"

namespace {

using namespace brisvane;
using namespace brisvane::views;
using namespace viewstest;
using support::Token;

struct Ending {
  const char* code;
  Token (*make)();
};
const Ending kEndings[] = {
    {"canceled",
     [] {
       Token t = Token().child();
       t.cancel();
       return t;
     }},
    {"deadline", [] { return Token().withDeadline(Token::Clock::now() - std::chrono::seconds(1)); }},
};

class Stops : public ::testing::TestWithParam<Ending> {};

// A figure and the picture of it seen from the front, as a reference.
struct StopScene {
  Geometry g = figure(8);
  masks::Reference ref;
  std::string glb;
  StopScene() {
    const TestView v{0, 10, 0, 300, 256, 256, {0.1, 0.5, 0.05}};
    const Mask m = render(g, v, 512, 512);
    imgx::Image img(512, 512, imgx::RGBA{255, 255, 255, 255});
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x)
        if (m.At(x, y)) img.set(x, y, imgx::RGBA{180, 60, 60, 255});
    ref = masks::PrepareReference(img, m, 512).value();
    mesh::Mesh out;
    out.verts = g.verts;
    out.faces = g.faces;
    out.normals = unitNormals(g.verts, g.faces);
    out.colors.assign(g.verts.size(), Vec3{0.5, 0.5, 0.5});
    glb = mesh::WriteGLB(out);
  }
};
const StopScene& stopScene() {
  static const StopScene s;
  return s;
}

TEST_P(Stops, EachComputationDoesNoWork) {
  const Token tok = GetParam().make();
  ASSERT_TRUE(tok.cancelled());
  const StopScene& s = stopScene();
  const Geometry& g = s.g;

  // Splats, sheets, fits, visibility and simplification: nothing done.
  std::vector<double> gx, gy, depth;
  for (const Vec3& v : g.verts) {
    gx.push_back(v.x * 50 + 32);
    gy.push_back(v.y * 50 + 8);
    depth.push_back(v.z);
  }
  for (double z : zbuffer(gx, gy, depth, g.faces, 64, 64, tok)) EXPECT_EQ(z, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(DepthSheet(g.verts, g.faces, 64, tok).mask.count(), 0);
  detail::FitTrace trace;
  const Fit fit = detail::fitCamera(g.verts, g.faces, kMainFit, s.ref.square, &trace, tok);
  EXPECT_EQ(trace.evaluated, 0u);
  EXPECT_EQ(fit.iou, 0);
  const mesh::Visibility vis = mesh::VisibleFaces(g.verts, g.faces, 16, 128, tok);
  EXPECT_EQ(std::count(vis.visible.begin(), vis.visible.end(), 1), 0);
  EXPECT_EQ(mesh::KeepVisible(g.verts, g.faces, tok).faces, g.faces);
  EXPECT_TRUE(mesh::Decimate(g.verts, g.faces, 100, tok).faces.empty());

  // Diffusion runs no round: the colours come back as they went in.
  std::vector<Vec3> colors(g.verts.size(), Vec3{0.2, 0.4, 0.6});
  std::vector<double> weights(g.verts.size(), 0.5);
  EXPECT_EQ(diffuse(g.faces, colors, weights, 50, tok), diffuse(g.faces, colors, weights, 0));

  // Bakes: an empty mesh.
  const Sheet sheet = DepthSheet(g.verts, g.faces, 64);
  EXPECT_TRUE(Bake(g.verts, g.faces, sheet.picture, 256, sheet, tok).faces.empty());
  const Fit main = FitCameraWith(g.verts, g.faces, kMainFit, s.ref.square);
  const ImageView view = CameraView(g.verts, g.faces, s.ref.flat, 1, s.ref.square, main.cam);
  EXPECT_TRUE(BakeViews(g.verts, g.faces, {view}, 256, tok).faces.empty());

  // The finishing paths: the token's own error.
  FinishReport rep;
  const auto finished = FinishViews(s.glb, 2000, "x", {}, s.ref, rep, nullptr, tok);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().code, GetParam().code);
  const auto hunyuan = PrepareHunyuan(s.glb, 2000, s.ref, tok);
  ASSERT_FALSE(hunyuan);
  EXPECT_EQ(hunyuan.error().code, GetParam().code);
  const auto shape = PrepareShape(s.glb, true, s.ref, tok);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Endings, Stops, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.code); });

// A cancel that arrives during the finishing (here while the extra views are offered) stops
// it there: the fits asked afterwards rasterise nothing and the job gets the cancel.
TEST(Stops, CancelDuringFinishing) {
  const StopScene& s = stopScene();
  const Token tok = Token().child();
  double before = -1, after = -1;
  const ViewsProvider provider = [&](const FitOperation& fit, const Camera&) {
    before = fit(s.ref.square, kMainFit).iou;
    tok.cancel();
    after = fit(s.ref.square, kMainFit).iou;
    return std::vector<ViewSource>{{s.ref.flat, s.ref.square, kMainFit, 0.9, false}};
  };
  FinishReport rep;
  auto out = FinishViews(s.glb, 2000, "x", provider, s.ref, rep, nullptr, tok);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "canceled");
  EXPECT_GT(before, 0.5);
  EXPECT_EQ(after, 0);
}

}  // namespace
