/*
 * Checks the camera model and the fitting of a mesh to a mask. Points are rotated and projected,
 * scaled onto a small grid and rasterised, and the covered cells are compared with the mask's by
 * intersection over union (IoU). The faster ways, by outline and by sample chunks, are held to
 * exactly the results of the plain ones, or must say that they cannot tell. The later tests go
 * through the search stages, from the coarse grid and its refinement to the complete fit, and end
 * with shadow removal, the worker helper and the choice of orientation. Random input comes from
 * generators with fixed seeds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>

#include "helpers.hpp"
#include "views/camera.hpp"
#include "views/fit_internal.hpp"

namespace {

using namespace brisvane;
using namespace brisvane::views;
using namespace viewstest;

// Sets only the rotation; scale, stretch, shift and distance keep the defaults of Camera, and
// tests override what they need.
Camera identityCamera() {
  Camera c;
  c.R = viewMatrix(0, 0);
  return c;
}

TEST(Camera, ProjectOrthographicAndPerspective) {
  Camera c = identityCamera();
  c.S = 10;
  c.Ax = 1.1;
  c.Tx = 5;
  c.Ty = 7;
  Projected p = c.Project({1, 2, 3});
  EXPECT_DOUBLE_EQ(p.x, 1.1 * 10 * 1 + 5);
  // The picture's y runs downwards, hence Ty minus the scaled height: 7 - 20 = -13. The stretch Ax
  // acts on x alone.
  EXPECT_DOUBLE_EQ(p.y, 7 - 2 * 10);
  EXPECT_DOUBLE_EQ(p.z, 3);
  c.D = 2.5;
  // A distance D other than 0 switches to perspective, with the factor D / (D - z). Here 2.5 /
  // (2.5 - 0.5) = 1.25, so x becomes 11 × 1.25 + 5 = 18.75.
  p = c.Project({1, 2, 0.5});  // h = 2.5 / 2
  EXPECT_DOUBLE_EQ(p.x, 1.1 * 10 * 1 * 1.25 + 5);
  // A point beyond the eye (q.z = 2.6): the divisor never falls below 0.001.
  p = c.Project({1, 0, 2.6});
  // D - z would be -0.1 and would mirror the point; held at 0.001 it gives a factor of 2500, so x
  // = 27505, far outside but on the correct side.
  EXPECT_DOUBLE_EQ(p.x, 1.1 * 10 * 1 * (2.5 / 0.001) + 5);
}

TEST(Camera, TowardTheEye) {
  Camera c = identityCamera();
  EXPECT_EQ(c.Toward({3, 4, 5}), (Vec3{0, 0, 1}));  // orthographic: the viewing axis
  c.D = 2;
  // The result has unit length: from (2, 0, 0) to the eye is (-2, 0, 2), which divided by √8 gives
  // ±√0.5.
  const Vec3 t = c.Toward({2, 0, 0});  // eye at (0, 0, 2)
  EXPECT_NEAR(t.x, -std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(t.z, std::sqrt(0.5), 1e-12);
  // There is no direction from the eye to itself, so the viewing axis stands in for a division by
  // zero.
  EXPECT_EQ(c.Toward({0, 0, 2}), (Vec3{0, 0, 1}));  // at the eye
}

TEST(Camera, ViewMatrixIsPitchAfterYaw) {
  EXPECT_EQ(viewMatrix(0, 0), identityCamera().R);
  const Mat3 r = viewMatrix(90, 0);
  const Vec3 v = r.Apply({0, 0, 1});  // yaw 90 turns +z onto +x
  EXPECT_NEAR(v.x, 1, 1e-12);
  EXPECT_NEAR(v.z, 0, 1e-12);
  TestView tv{30, 20, 0, 1, 0, 0, {}};
  const Vec3 p{0.3, -0.7, 1.1};
  // Compares with the test helper's own rotation at two nonzero angles, because the order of yaw
  // and pitch can't be seen while one of them is 0.
  const Vec3 a = viewMatrix(30, 20).Apply(p), b = tv.rotate(p);
  EXPECT_NEAR(a.x, b.x, 1e-12);
  EXPECT_NEAR(a.y, b.y, 1e-12);
  EXPECT_NEAR(a.z, b.z, 1e-12);
}

TEST(SilTarget, GridSizeFactorAndBox) {
  masks::Mask m = masks::NewMask(400, 200);
  for (int y = 50; y < 150; ++y)
    for (int x = 100; x < 300; ++x) m.B[std::size_t(y * 400 + x)] = 1;
  const SilTarget t = newSilTarget(m, 256);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.W, 256);
  EXPECT_EQ(t.H, 128);
  // The longer side is brought to 256 cells, so k = 0.64 cells per mask pixel and the height is
  // 200 × 0.64 = 128. The box stays in mask pixels, with its upper bounds exclusive.
  EXPECT_DOUBLE_EQ(t.k, 256.0 / 400);
  EXPECT_EQ(t.box, (std::array<double, 4>{100, 50, 300, 150}));
  // The 200 × 100 pixel block becomes 128 × 64 cells.
  EXPECT_EQ(t.n, 128 * 64);
  // An empty mask has no box to fit to, and ok says so.
  EXPECT_FALSE(newSilTarget(masks::NewMask(10, 10), 256).ok);
}

// The rasteriser as first written: every cell of the face's pixel range tested.
std::vector<std::uint8_t> referenceRaster(const std::vector<double>& xy, const std::vector<Face>& faces, int W, int H) {
  std::vector<std::uint8_t> cells(std::size_t(W * H), 0);
  for (const Face& f : faces) {
    double x[3], y[3];
    // xy holds x and y alternately, so vertex v is found at 2v and 2v + 1.
    for (int k = 0; k < 3; ++k) {
      x[k] = xy[2 * std::size_t(f.v[k])];
      y[k] = xy[2 * std::size_t(f.v[k]) + 1];
    }
    // The range is clipped to the grid, so faces that lie partly or wholly outside never index
    // past the cells.
    const int x0 = std::max(int(std::floor(std::min({x[0], x[1], x[2]}))), 0);
    const int x1 = std::min(int(std::ceil(std::max({x[0], x[1], x[2]}))), W - 1);
    const int y0 = std::max(int(std::floor(std::min({y[0], y[1], y[2]}))), 0);
    const int y1 = std::min(int(std::ceil(std::max({y[0], y[1], y[2]}))), H - 1);
    // Twice the signed area. Dividing by it makes the weights below positive inside the face for
    // either winding, so faces turned away count too.
    const double area = (x[0] - x[2]) * (y[1] - y[2]) + (y[0] - y[2]) * (x[2] - x[1]);
    if (std::abs(area) < 1e-12) continue;
    for (int cy = y0; cy <= y1; ++cy)
      for (int cx = x0; cx <= x1; ++cx) {
        const double px = cx + 0.5, py = cy + 0.5;
        // Weights of the cell centre with respect to the first two vertices; the third is what is
        // left of 1. For (0,0), (2,0), (0,2) the area term is 4, and the centre (0.5, 0.5) gives
        // 0.5, 0.25 and 0.25. The centre (1.5, 0.5) gives 0, 0.75 and 0.25: it lies on an edge.
        const double l0 = ((y[1] - y[2]) * (px - x[2]) + (x[2] - x[1]) * (py - y[2])) / area;
        const double l1 = ((y[2] - y[0]) * (px - x[2]) + (x[0] - x[2]) * (py - y[2])) / area;
        // The small tolerance takes in centres that lie on an edge despite rounding. The
        // production raster has to follow the same rule to match cell for cell.
        if (l0 >= -1e-9 && l1 >= -1e-9 && 1 - l0 - l1 >= -1e-9) cells[std::size_t(cy * W + cx)] = 1;
      }
  }
  return cells;
}

TEST(SilRaster, SameCellsAsTheFullRangeTest) {
  std::mt19937 rng(7);
  // The grid is 40 × 30 cells, so positions from -5 to 45 also produce faces that cross its border
  // or miss it.
  std::uniform_real_distribution<double> pos(-5, 45), small(-1.5, 1.5);
  std::uniform_int_distribution<int> half(0, 1);
  std::vector<double> xy;
  std::vector<Face> faces;
  for (int i = 0; i < 4000; ++i) {
    // Small faces (below one cell), faces on cell centres and edges, and large ones.
    double cx = pos(rng), cy = pos(rng);
    // Every fifth face is centred on a whole or half coordinate, that is on a cell corner, a
    // border or a cell centre.
    if (i % 5 == 0) {
      cx = std::round(cx) + 0.5 * half(rng);
      cy = std::round(cy) + 0.5 * half(rng);
    }
    // Vertices lie up to 1.5 × s from the centre: 1.5 cells for most faces, 12 for every seventh,
    // and 45 for multiples of 13 that aren't multiples of 7.
    const double s = i % 7 == 0 ? 8 : (i % 13 == 0 ? 30 : 1);
    // Taken before the vertices are added. Each face gets three of its own, since the raster
    // doesn't care about sharing.
    const auto base = static_cast<Index>(xy.size() / 2);
    for (int k = 0; k < 3; ++k) {
      double x = cx + s * small(rng), y = cy + s * small(rng);
      if (i % 11 == 0) {  // vertices on exact half-cells
        x = std::round(2 * x) / 2;
        y = std::round(2 * y) / 2;
      }
      xy.push_back(x);
      xy.push_back(y);
    }
    faces.push_back(Face{base, base + 1, base + 2});
  }
  std::vector<std::uint8_t> got;
  detail::rasterFaces(xy, faces, 40, 30, got);
  EXPECT_EQ(got, referenceRaster(xy, faces, 40, 30));
}

// The outline raster against the face raster: closed and open meshes, overlapping parts,
// unwelded seams, flipped and shared (three-face) edges, a soup; cameras of both kinds,
// some showing the mesh only in part.
TEST(OutlineRaster, SameCellsAndIoUAsTheFaceRaster) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0, 1);
  Geometry open = sphere({0, 0, 0}, 0.5, 40, 20);
  open.faces.resize(open.faces.size() / 2);  // the upper half, seen from below as well
  Geometry flipped = sphere({0.1, 0, 0}, 0.45, 32, 16);
  // Swapping two vertices reverses the winding of every third face, so neighbours disagree about
  // which side is the front.
  for (std::size_t i = 0; i < flipped.faces.size(); i += 3) std::swap(flipped.faces[i].v[0], flipped.faces[i].v[1]);
  Geometry fin = figure(2);  // a third face on some of the body's edges
  for (std::size_t i = 0; i < 12; ++i) {
    // This reference points into fin.faces, and the push_back below may move that array. The new
    // face is built before the move, so f must not be read after it.
    const Face& f = fin.faces[i * 5];
    const auto at = static_cast<Index>(fin.verts.size());
    fin.verts.push_back(fin.verts[f.v[0]].Add({0.05, 0.3, -0.2}));
    fin.faces.push_back(Face{f.v[0], f.v[1], at});
  }
  Geometry soup;
  // Each triangle has its own three vertices, so no edge is shared and every edge is a border.
  for (int i = 0; i < 600; ++i) {
    const Vec3 c{unit(rng) - 0.5, unit(rng) - 0.5, unit(rng) - 0.5};
    const auto at = static_cast<Index>(soup.verts.size());
    for (int k = 0; k < 3; ++k) soup.verts.push_back(c.Add({0.2 * unit(rng) - 0.1, 0.2 * unit(rng) - 0.1, 0.2 * unit(rng) - 0.1}));
    soup.faces.push_back(Face{at, at + 1, at + 2});
  }
  struct Case {
    const char* name;
    Geometry g;
  };
  const Case cases[] = {{"sphere", sphere({0, 0.1, 0}, 0.5, 48, 24)},
                        {"figure", figure(3)},
                        {"open half sphere", open},
                        {"flipped faces", flipped},
                        {"three faces on an edge", fin},
                        {"soup", soup}};
  const int W = 96, H = 80;
  // Filled in by hand instead of by newSilTarget, to get a grid and a factor k that don't depend
  // on a mask. n has to equal the number of set cells, 50 rows × 45 columns, because the IoU
  // relies on it.
  SilTarget t;
  t.W = W;
  t.H = H;
  t.k = 0.75;
  t.B.assign(std::size_t(W * H), 0);
  for (int y = 20; y < 70; ++y)
    for (int x = 15; x < 60; ++x) t.B[std::size_t(y * W + x)] = 1;
  t.n = 50 * 45;
  // Reused for all meshes and views, so an outline left over from the previous view must not leak
  // into the next.
  detail::Outline o;
  int unsure = 0;
  for (const Case& c : cases) {
    // Edges and clusters depend on the mesh and not on the camera, so they are built once for all
    // twelve views.
    const detail::MeshEdges edges = detail::meshEdges(c.g.faces);
    const detail::OutlineMesh clusters = detail::outlineMesh(c.g.verts, c.g.faces, edges);
    for (int v = 0; v < 12; ++v) {
      Camera cam;
      cam.Yaw = 360 * unit(rng) - 180;
      cam.Pitch = 120 * unit(rng) - 60;
      cam.R = viewMatrix(cam.Yaw, cam.Pitch);
      // Odd views are orthographic, even ones in perspective with the eye 1.6 to 3.6 away.
      cam.D = v % 2 ? 0 : 1.6 + 2 * unit(rng);
      cam.S = 60 + 40 * unit(rng);
      cam.Ax = 0.85 + 0.3 * unit(rng);
      // Every third view has the mesh half outside the grid.
      cam.Tx = v % 3 == 0 ? 10 * unit(rng) : 50 + 20 * unit(rng);
      cam.Ty = v % 3 == 0 ? 100 + 10 * unit(rng) : 50 + 20 * unit(rng);
      std::vector<double> uv, xy;
      // The projection needs only R, C and D; the scale, stretch and shift are applied afterwards
      // by affine, together with k. The outline is taken from uv, before that second step.
      detail::projectUV(c.g.verts, cam.R, cam.C, cam.D, uv);
      detail::affine(uv, cam, t.k, xy);
      std::vector<std::uint8_t> want, got;
      detail::rasterFaces(xy, c.g.faces, W, H, want);
      detail::outlineEdges(uv, c.g.faces, edges, o);
      // Two empty rasters would agree as well, so a view must cover more than 50 cells to count as
      // a test.
      ASSERT_GT(std::count(want.begin(), want.end(), 1), 50) << c.name << " view " << v;
      // The outline from the projected vertices and from the clusters' normals.
      for (const bool fromNormals : {false, true}) {
        // The first variant finds the outline from projected vertices. The second works from the
        // clusters and the camera, and may decline by returning false, which is not allowed for
        // these views.
        if (fromNormals) ASSERT_TRUE(detail::outlineEdges(clusters, c.g.verts, cam, o));
        else detail::outlineEdges(uv, c.g.faces, edges, o);
        // A crossing within 10^-6 cells of a centre (a chance of about 10^-3 a view here):
        // the outline leaves the view to the face raster.
        if (!detail::outlineCells(cam, t.k, W, H, o, got)) {
          // Both outline functions must decline on the same views; -1 can't be confused with an
          // IoU, which is never negative.
          EXPECT_EQ(detail::outlineIoU(cam, t, detail::rowPrefix(t), o), -1) << c.name << " view " << v;
          ++unsure;
          continue;
        }
        ASSERT_EQ(got, want) << c.name << " view " << v << (fromNormals ? " from normals" : "");
        // Compared exactly: a fit that uses the fast way must rank its candidates just as the slow
        // way would.
        EXPECT_EQ(detail::outlineIoU(cam, t, detail::rowPrefix(t), o), silIoU(want, t)) << c.name << " view " << v;
      }
    }
  }
  // Out of 6 meshes × 12 views × 2 outlines = 144 comparisons, at most 4 may be skipped. Without
  // this bound an outline that always declined would pass.
  EXPECT_LE(unsure, 4);
  // The eye inside the sphere: the normals cannot tell, the projected vertices can.
  const Geometry& ball = cases[0].g;
  const detail::MeshEdges edges = detail::meshEdges(ball.faces);
  Camera cam;
  cam.R = viewMatrix(30, 10);
  cam.C = {0, 0.1, 0};
  // The camera looks at the sphere's centre from 0.3 away, less than its radius of 0.5, so the eye
  // is inside.
  cam.D = 0.3;
  cam.S = 10;
  cam.Tx = cam.Ty = 40;
  EXPECT_FALSE(detail::outlineEdges(detail::outlineMesh(ball.verts, ball.faces, edges), ball.verts, cam, o));
  std::vector<double> uv, xy;
  detail::projectUV(ball.verts, cam.R, cam.C, cam.D, uv);
  detail::affine(uv, cam, t.k, xy);
  std::vector<std::uint8_t> want, got;
  detail::rasterFaces(xy, ball.faces, W, H, want);
  detail::outlineEdges(uv, ball.faces, edges, o);
  // Asserted, because the outline from projected vertices is the fallback when the clusters
  // decline, and must work here.
  ASSERT_TRUE(detail::outlineCells(cam, t.k, W, H, o, got));
  EXPECT_EQ(got, want);
}

// The box fit from the sample's chunks gives the camera of the whole sample's projection,
// bit for bit: both kinds of camera, and an eye among the points (no bound for its chunks).
TEST(BoxFit, ChunksGiveTheCameraOfTheWholeSample) {
  Geometry g = figure(6);
  const Geometry ball = sphere({0.2, 0.4, 0.1}, 0.3, 40, 20);
  // The ball adds a dense group of points beside the figure; the chunks are made from both
  // together.
  g.verts.insert(g.verts.end(), ball.verts.begin(), ball.verts.end());
  const detail::SampleChunks chunks = detail::sampleChunks(g.verts);
  masks::Mask m = masks::NewMask(300, 200);
  for (int y = 40; y < 170; ++y)
    for (int x = 90; x < 200; ++x) m.B[std::size_t(y * 300 + x)] = 1;
  const SilTarget t = newSilTarget(m, 256);
  struct Case {
    double yaw, pitch, d;
  };
  // Scratch space shared by all cases, so the chunk fit must not depend on what an earlier camera
  // left in it.
  std::vector<double> buf, bounds, uv;
  // Two orthographic cameras and three in perspective. The last has its eye 0.3 from the centre,
  // among the points, where no bound holds for a chunk.
  for (const Case c : {Case{0, 0, 0}, Case{37, -12, 0}, Case{-120, 40, 2.5}, Case{75, 5, 1.4}, Case{10, 0, 0.3}}) {
    Camera cam;
    cam.R = viewMatrix(c.yaw, c.pitch);
    cam.C = {0, 0.5, 0};
    cam.D = c.d;
    detail::projectUV(g.verts, cam.R, cam.C, cam.D, uv);
    const Camera want = detail::boxFitFromUV(uv, cam, t);
    const Camera got = detail::boxFitChunks(chunks, cam, t, buf, bounds);
    // Exact equality on purpose: leaving out chunks may save work but must not change a single bit
    // of the fit.
    EXPECT_EQ(got.S, want.S) << c.yaw;
    EXPECT_EQ(got.Ax, want.Ax) << c.yaw;
    EXPECT_EQ(got.Tx, want.Tx) << c.yaw;
    EXPECT_EQ(got.Ty, want.Ty) << c.yaw;
  }
}

// A box seen square on, its sides on cell centres or row centre lines: the outline says it
// cannot tell (the face raster takes the centres on a face's border), off them it can.
TEST(OutlineRaster, CentresOnTheOutlineAreLeftToTheFaceRaster) {
  Geometry g;
  addBox(g, {0, 0, 0}, {0.5, 0.5, 0.5}, 2);
  const detail::MeshEdges edges = detail::meshEdges(g.faces);
  // A grid filled completely with k = 1, so camera units are cells and the numbers below can be
  // read off directly.
  SilTarget t;
  t.W = t.H = 64;
  t.k = 1;
  t.B.assign(64 * 64, 1);
  t.n = 64 * 64;
  struct Case {
    double S, Tx, Ty;
    bool sure;
  };
  // The box reaches 0.5 × S to either side of Tx and Ty, and cell centres lie at n + 0.5. S = 20
  // at 32 puts the sides at 22 and 42, between centres; S = 21 puts them at 21.5 and 42.5, right
  // on centres. A shift of 10^-8 is still too close to decide, while 20.3 with shifted centres is
  // clear of them.
  const Case cases[] = {{20, 32, 32, true},     // sides on cell borders
                        {21, 32, 32, false},    // x and y on centres (±10.5)
                        {20, 32.5, 32, false},  // x on centres
                        {20, 32.5 - 1e-8, 32, false},  // just before them
                        {20, 32, 31.5, false},  // y on centres
                        {20.3, 32.1, 31.9, true}};
  detail::Outline o;
  for (const Case& c : cases) {
    Camera cam;
    cam.R = viewMatrix(0, 0);
    cam.S = c.S;
    cam.Tx = c.Tx;
    cam.Ty = c.Ty;
    std::vector<double> uv, xy;
    detail::projectUV(g.verts, cam.R, cam.C, cam.D, uv);
    detail::outlineEdges(uv, g.faces, edges, o);
    std::vector<std::uint8_t> got, want;
    EXPECT_EQ(detail::outlineCells(cam, 1, 64, 64, o, got), c.sure) << c.S << " " << c.Tx << " " << c.Ty;
    EXPECT_EQ(detail::outlineIoU(cam, t, detail::rowPrefix(t), o) >= 0, c.sure) << c.S << " " << c.Tx << " " << c.Ty;
    // Where the outline declines, got holds no result to compare.
    if (!c.sure) continue;
    detail::affine(uv, cam, 1, xy);
    detail::rasterFaces(xy, g.faces, 64, 64, want);
    EXPECT_EQ(got, want) << c.S << " " << c.Tx << " " << c.Ty;
  }
}

TEST(SilRaster, CoversTheProjectedSquareWithoutDepthTest) {
  Geometry g;
  // Reaches from -1 to 1, so at S = 20 around 50 it covers cells 30 to 69 both ways, exactly the
  // mask's block.
  addBox(g, {0, 0, 0}, {1, 1, 1}, 1);
  masks::Mask m = masks::NewMask(100, 100);
  for (int y = 30; y < 70; ++y)
    for (int x = 30; x < 70; ++x) m.B[std::size_t(y * 100 + x)] = 1;
  const SilTarget t = newSilTarget(m, 100);
  Camera c = identityCamera();
  c.S = 20;
  c.Tx = c.Ty = 50;
  const std::vector<std::uint8_t> r = silRaster(g.verts, g.faces, c, t);
  EXPECT_DOUBLE_EQ(silIoU(r, t), 1.0);
  RasterBuffer buf;
  // Also of the wrong size, so the raster has to resize the buffer as well as clear it.
  buf.cells.assign(5, 1);  // stale contents are cleared
  EXPECT_EQ(silRaster(g.verts, g.faces, buf, c, t), r);
  c.Tx = 60;  // moved by 10 cells: 30 × 40 overlap, 50 × 40 union
  EXPECT_DOUBLE_EQ(silIoU(silRaster(g.verts, g.faces, c, t), t), 30.0 / 50.0);
}

TEST(BoxFit, HeightsMatchAndStretchIsClamped) {
  Geometry g;
  addBox(g, {0, 0, 0}, {1, 1, 1}, 1);
  struct Case {
    double boxW, wantAx;
  };
  // The box is 2 units high and the mask's block 100 pixels, so S = 50 whatever the width. The
  // width then asks for a stretch of boxW / 100, held between 0.85 and 1.15: 110 gives 1.1, but
  // 150 gives 1.15 and 50 gives 0.85.
  for (Case cs : {Case{100, 1.0}, Case{110, 1.1}, Case{150, 1.15}, Case{50, 0.85}}) {
    masks::Mask m = masks::NewMask(400, 400);
    for (int y = 100; y < 200; ++y)
      for (int x = 50; x < 50 + int(cs.boxW); ++x) m.B[std::size_t(y * 400 + x)] = 1;
    const SilTarget t = newSilTarget(m, 256);
    const Camera c = boxFit(g.verts, identityCamera(), t);
    EXPECT_DOUBLE_EQ(c.S, 50) << cs.boxW;
    EXPECT_NEAR(c.Ax, cs.wantAx, 1e-12) << cs.boxW;
    EXPECT_DOUBLE_EQ(c.Tx, 50 + cs.boxW / 2);
    EXPECT_DOUBLE_EQ(c.Ty, 150);
    // A stretch beyond 15 %: the fit cannot be perfect.
    const double iou = silIoU(silRaster(g.verts, g.faces, c, t), t);
    // At width 150 the mesh covers only 115 columns, about 0.77 of the union; at width 50 it
    // covers 85, and the IoU is about 0.59.
    if (cs.wantAx == 1.0 || cs.wantAx == 1.1) EXPECT_GT(iou, 0.97);
    else EXPECT_LT(iou, 0.95);
  }
}

TEST(Sample, EvenlySpreadAtMostN) {
  std::vector<Vec3> v;
  for (int i = 0; i < 10; ++i) v.push_back({double(i), 0, 0});
  // Asking for as many points as there are returns them all.
  EXPECT_EQ(sample(v, 10).size(), 10u);
  const std::vector<Vec3> s = sample(v, 4);  // indices 0, 2, 5, 7
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].x, 0);
  EXPECT_EQ(s[1].x, 2);
  EXPECT_EQ(s[2].x, 5);
  EXPECT_EQ(s[3].x, 7);
}

TEST(SideFit, Table) {
  struct Case {
    const char* side;
    FitOpts want;
  };
  // Yaw, span, lowest and highest pitch. Side names are matched exactly, so "Front" with a capital
  // falls back to the full turn, just like an empty or unlisted name.
  const Case cases[] = {{"front", {0, 40, -5, 50}},   {"back", {180, 40, -5, 50}},   {"left", {90, 40, -5, 50}},
                        {"right", {-90, 40, -5, 50}}, {"top", {0, 180, 50, 85}},     {"", {0, 180, -10, 85}},
                        {"Front", {0, 180, -10, 85}}, {"bottom", {0, 180, -10, 85}}};
  for (const Case& c : cases) {
    const FitOpts o = SideFit(c.side);
    EXPECT_EQ(o.Yaw, c.want.Yaw) << c.side;
    EXPECT_EQ(o.YawSpan, c.want.YawSpan) << c.side;
    EXPECT_EQ(o.PitchMin, c.want.PitchMin) << c.side;
    EXPECT_EQ(o.PitchMax, c.want.PitchMax) << c.side;
  }
}

TEST(FitGrid, CoarseGridSizesAndOrder) {
  struct Case {
    FitOpts o;
    std::size_t yaws, pitches;
  };
  // The step is 5 degrees and both ends are included: a yaw from -90 to 90 gives 180 / 5 + 1 = 37,
  // a pitch from -5 to 45 gives 11, and 50 to 85 gives 8. Each pair of angles appears twice, once
  // per distance.
  const Case cases[] = {
      {{0, 0, 10, 10}, 1, 1},      // one angle: two candidates (distance 0 and 2.5)
      {kMainFit, 37, 11},          // yaw −90…90, pitch −5…45
      {{0, 180, -10, 85}, 73, 20}, // a full turn: −180…180 (the bound is inclusive)
      {SideFit("top"), 73, 8},
      {{0, 400, 0, 0}, 152, 1},    // wider than a turn: −400…355, stopping short of −400 + 360
  };
  for (const Case& c : cases) {
    const std::vector<Camera> g = detail::coarseGrid(c.o, {1, 2, 3});
    ASSERT_EQ(g.size(), c.yaws * c.pitches * 2) << c.o.YawSpan;
    EXPECT_EQ(g[0].Pitch, c.o.PitchMin);
    EXPECT_EQ(g[0].Yaw, c.o.Yaw - c.o.YawSpan);
    // The distance changes fastest, then the yaw, then the pitch. Code that picks the first of
    // equally good candidates depends on this order.
    EXPECT_EQ(g[0].D, 0);
    EXPECT_EQ(g[1].D, 2.5);
    EXPECT_EQ(g[1].Yaw, g[0].Yaw);
    // With a single yaw and pitch the grid has just two cameras, and g[2] would be out of range.
    if (c.yaws > 1) {
      EXPECT_EQ(g[2].Yaw, g[0].Yaw + 5);
    }
    EXPECT_EQ(g.back().Pitch, c.o.PitchMin + 5.0 * double(c.pitches - 1));
    EXPECT_EQ(g.back().C, (Vec3{1, 2, 3}));
  }
}

TEST(FitGrid, RefinementHas405CamerasAroundTheCandidate) {
  Camera base = identityCamera();
  base.Yaw = 20;
  base.Pitch = 10;
  base.C = {1, 1, 1};
  const std::vector<Camera> g = detail::refineGrid(base);
  // 9 pitches × 9 yaws × 5 distances, the angles in steps of 1 degree up to 4 either side of the
  // candidate.
  ASSERT_EQ(g.size(), 405u);
  EXPECT_EQ(g[0].Pitch, 6);
  EXPECT_EQ(g[0].Yaw, 16);
  const double ds[] = {0, 4, 2.5, 1.8, 1.4};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g[std::size_t(i)].D, ds[i]);
  // Five distances for each yaw, then 9 × 5 = 45 cameras for each pitch, hence the indices 5 and
  // 45.
  EXPECT_EQ(g[5].Yaw, 17);
  EXPECT_EQ(g[45].Pitch, 7);
  EXPECT_EQ(g.back().Pitch, 14);
  EXPECT_EQ(g.back().Yaw, 24);
  // The matrix must be rebuilt for the new angles; one copied from the base would rasterise the
  // wrong view.
  EXPECT_EQ(g.back().R, viewMatrix(24, 14));
}

TEST(FitCamera, EmptyMaskOrMeshGivesTheIdentity) {
  const Geometry g = figure(1);
  masks::Mask full = masks::NewMask(50, 50);
  full.B.assign(full.B.size(), 1);
  struct Case {
    const char* name;
    std::vector<Vec3> verts;
    masks::Mask mask;
    Vec3 centre;
  };
  const Case cases[] = {{"empty mask", g.verts, masks::NewMask(50, 50), {0.2, 0.5, 0.11}},
                        {"no vertices", {}, full, {}}};
  // The centre of the mesh's box is still reported when only the mask is empty. Without vertices
  // it is zero, and the faces passed in then refer to vertices that don't exist, so the fit has to
  // stop before it rasterises.
  for (const Case& c : cases) {
    const Fit f = FitCameraWith(c.verts, g.faces, kMainFit, c.mask);
    EXPECT_EQ(f.iou, 0) << c.name;
    EXPECT_EQ(f.cam.R, viewMatrix(0, 0)) << c.name;
    EXPECT_NEAR(f.cam.C.x, c.centre.x, 1e-12) << c.name;
    EXPECT_NEAR(f.cam.C.y, c.centre.y, 1e-12) << c.name;
    EXPECT_NEAR(f.cam.C.z, c.centre.z, 1e-12) << c.name;
    EXPECT_EQ(f.cam.S, 1);
    EXPECT_EQ(f.cam.Ax, 1);
    EXPECT_EQ(f.cam.D, 0);
    EXPECT_EQ(f.cam.Tx, 0);
    EXPECT_EQ(f.cam.Ty, 0);
  }
}

// A figure rendered through a known camera is fitted back.
TEST(FitCamera, RecoversAKnownCamera) {
  const Geometry g = figure(3);
  const mesh::Box bb = mesh::bounds(g.verts);
  struct Case {
    double yaw, pitch, d;
  };
  // None of these angles is a multiple of 5, so the coarse grid can't hit them and the later
  // stages have work to do.
  for (Case cs : {Case{23, 12, 0}, Case{-32, 28, 2.5}}) {
    TestView tv{cs.yaw, cs.pitch, cs.d, 330, 256, 260, bb.min.Add(bb.max).Scale(0.5)};
    const masks::Mask m = render(g, tv, 512, 512);
    detail::FitTrace trace;
    const Fit f = detail::fitCamera(g.verts, g.faces, kMainFit, m, &trace);
    EXPECT_GE(f.iou, 0.9) << cs.yaw;
    EXPECT_NEAR(f.cam.Yaw, cs.yaw, 4) << cs.yaw;
    EXPECT_NEAR(f.cam.Pitch, cs.pitch, 4) << cs.yaw;
    EXPECT_GE(f.cam.Ax, 0.85);
    EXPECT_LE(f.cam.Ax, 1.15);
    EXPECT_EQ(trace.coarse.size(), 37u * 11 * 2);
    // Three coarse candidates are refined, with 405 cameras each.
    EXPECT_EQ(trace.refined, 3u * 405);
    EXPECT_GE(trace.descentRounds, 4);
    EXPECT_LE(trace.descentRounds, 80);
    // The best coarse candidate never beats the result.
    double coarseBest = 0;
    for (double v : trace.coarseIoU) coarseBest = std::max(coarseBest, v);
    EXPECT_GE(f.iou, coarseBest);
    // The result is what its camera rasterises to.
    const SilTarget t = newSilTarget(m, 256);
    // The target is built with the same 256 as the fit's grid; on another grid the IoU would come
    // out slightly different.
    EXPECT_DOUBLE_EQ(silIoU(silRaster(g.verts, g.faces, f.cam, t), t), f.iou);
  }
}

TEST(FitCamera, StretchStopsAtItsLimit) {
  // The picture shows the box 30 % wider than the mesh is: Ax ends at 1.15, IoU below 1.
  Geometry g;
  addBox(g, {0, 0, 0}, {0.5, 0.5, 0.5}, 2);
  masks::Mask m = masks::NewMask(256, 256);
  for (int y = 78; y < 178; ++y)
    for (int x = 63; x < 193; ++x) m.B[std::size_t(y * 256 + x)] = 1;
  // A span of 0 and equal pitch limits leave the coarse grid a single direction, square on to the
  // box.
  const Fit f = FitCameraWith(g.verts, g.faces, FitOpts{0, 0, 0, 0}, m);
  EXPECT_DOUBLE_EQ(f.cam.Ax, 1.15);
  // The mask's block is 130 columns wide and 100 rows high. With the heights matched, the mesh
  // reaches 115 columns, and 115 / 130 is about 0.88, between the two bounds.
  EXPECT_LT(f.iou, 0.95);
  EXPECT_GT(f.iou, 0.8);
}

TEST(FitNoShadow, OneFitWithoutPictureOrWithAnotherSize) {
  const Geometry g = figure(1);
  const mesh::Box bb = mesh::bounds(g.verts);
  const masks::Mask m = render(g, TestView{10, 10, 0, 150, 128, 128, bb.min.Add(bb.max).Scale(0.5)}, 256, 256);
  const imgx::Image other(100, 100, {128, 128, 128, 255});
  // The cast gives both entries the same pointer type, without which the list's type can't be
  // deduced. With no picture, or one of 100 × 100 beside a mask of 256 × 256, there are no colours
  // to judge by, so the mask must come back as it was.
  for (const imgx::Image* img : {static_cast<const imgx::Image*>(nullptr), &other}) {
    const ShadowFit s = FitNoShadow(g.verts, g.faces, img, SideFit("front"), m);
    EXPECT_EQ(s.mask, m);
    EXPECT_GT(s.iou, 0.9);
  }
}

TEST(FitNoShadow, ShadowLeftOutWhenItFitsBetter) {
  const Geometry g = figure(1);
  const mesh::Box bb = mesh::bounds(g.verts);
  const masks::Mask obj = render(g, TestView{10, 10, 0, 150, 128, 118, bb.min.Add(bb.max).Scale(0.5)}, 256, 256);
  // The picture: a dark object on white with a light grey shadow band reaching the border.
  imgx::Image img(256, 256, {255, 255, 255, 255});
  // Starts as the object and gains the shadow band in the loop, giving the fit a mask that is too
  // large.
  masks::Mask m = obj;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const std::size_t i = std::size_t(y * 256 + x);
      // The object is painted first where the two overlap, so only band pixels outside it are
      // added to the mask and removing them gives back obj exactly.
      if (obj.B[i]) img.set(x, y, {60, 30, 20, 255});
      else if (y >= 190 && y < 205) {
        img.set(x, y, {170, 170, 170, 255});
        m.B[i] = 1;
      }
    }
  const ShadowFit s = FitNoShadow(g.verts, g.faces, &img, SideFit("front"), m);
  // The returned mask must be the object to the pixel, so neither band pixels may remain nor
  // object pixels be lost.
  EXPECT_EQ(s.mask, obj);
  EXPECT_GT(s.iou, 0.9);
}

TEST(Parallel, RunsEveryWorkerAndRethrowsAFailure) {
  std::atomic<int> sum{0};
  // Each index adds its own bit, so the sum 255 = 2^8 - 1 shows that 0 to 7 each ran once. The
  // counter is atomic because workers may run at the same time.
  parallel(8, [&](int i) { sum += 1 << i; });
  EXPECT_EQ(sum.load(), 255);
  std::atomic<int> done{0};
  EXPECT_THROW(parallel(8,
                        [&](int i) {
                          if (i == 3) throw std::runtime_error("worker 3");
                          ++done;
                        }),
               std::runtime_error);
  // The exception reaches the caller only after all workers have finished. They hold references to
  // the caller's variables, which would be gone if it were thrown earlier.
  EXPECT_EQ(done.load(), 7);  // the others ran to the end first
  try {
    parallel(4, [](int i) {
      if (i == 2) throw std::out_of_range("index");
    });
    // Reached only if nothing was thrown. Catching out_of_range itself shows that the exception
    // keeps its type and text across the workers.
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index");
  }
}

TEST(Orientation, QuarterTurnOnlyWhenClearlyBetter) {
  EXPECT_EQ(detail::pickQuarterTurn({0.5, 0.54, 0.3, 0.2}), 0);   // 0.04 better: identity kept
  EXPECT_EQ(detail::pickQuarterTurn({0.5, 0.56, 0.58, 0.2}), 2);  // the best, 0.08 better
  EXPECT_EQ(detail::pickQuarterTurn({0.5, 0.6, 0.6, 0.2}), 1);    // the first on ties
}

TEST(Orientation, TurnsAWideShapeToFaceAWideMask) {
  // A shape long along z; the mask shows it from the side (wide): a quarter turn wins.
  Geometry g;
  // Half sizes again: 1.6 long in z, 0.5 high and 0.3 wide, so its front and side views differ
  // clearly.
  addBox(g, {0, 0.25, 0}, {0.15, 0.25, 0.8}, 48);
  const TestView side{90, 0, 0, 150, 128, 128, {0, 0.25, 0}};
  const masks::Mask m = render(g, side, 256, 256);
  const Orientation o = FindOrientation(g.verts, m);
  const Vec3 x = o.R.Apply({0, 0, 1});
  // The sign is left open because the box looks the same from both sides, and a turn either way is
  // correct.
  EXPECT_NEAR(std::abs(x.x), 1, 1e-12);  // z turned onto the picture's x axis
  EXPECT_GT(o.score, 0.8);
  // With an empty mask there is nothing to compare, so the answer is no turn and a score of 0.
  const Orientation none = FindOrientation(g.verts, masks::NewMask(10, 10));
  EXPECT_EQ(none.R, viewMatrix(0, 0));
  EXPECT_EQ(none.score, 0);
}

TEST(SilhouetteScore, AspectPenalty) {
  Geometry g;
  addBox(g, {0, 0, 0}, {1, 1, 1}, 64);
  std::vector<std::uint8_t> full(64 * 64, 1);
  const Mat3 id = viewMatrix(0, 0);
  // Both calls use the same mesh and the same full grid and differ only in the aspect ratio given.
  // A ratio of 2 against a square shape takes the score from 1 to 0.75.
  EXPECT_NEAR(silhouetteScore(g.verts, full, 1.0, id), 1.0, 1e-12);
  EXPECT_NEAR(silhouetteScore(g.verts, full, 2.0, id), 0.75, 1e-12);
}

}  // namespace
