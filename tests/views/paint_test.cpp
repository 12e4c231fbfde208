/*
 * Checks the path from a mesh to a painted, textured mesh. DepthSheet draws six views of the mesh
 * into one grey picture, three cells across and two down, and repaint() stands in for the painter
 * by colouring the pixels under the sheet's mask. Bake then turns the painted picture into a
 * texture with UVs and vertex colours, while FrontThumb cuts the front cell out as an image with
 * alpha. Both need the Sheet that the picture was painted from, because its cells and mask tell
 * them where the object lies; the picture itself may be a whole multiple of the sheet's size.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "helpers.hpp"
#include "imgx/imgx.hpp"
#include "views/color.hpp"
#include "views/paint.hpp"

namespace {

using namespace brisvane;
using namespace brisvane::views;
using namespace viewstest;

TEST(ViewBasis, RightUpTowardViewer) {
  const Basis b = viewBasis(0, 0);
  EXPECT_EQ(b.R, (Vec3{1, 0, 0}));
  EXPECT_EQ(b.U, (Vec3{0, 1, 0}));
  EXPECT_EQ(b.D, (Vec3{0, 0, 1}));
  for (auto [yaw, pitch] : {std::pair{90.0, 15.0}, {45.0, 40.0}, {270.0, 89.9}}) {
    const Basis v = viewBasis(yaw, pitch);
    // D × R = U holds only for a right-handed basis, so a flipped axis fails here even when all
    // three vectors are unit length and perpendicular.
    const Vec3 u = v.D.Cross(v.R);
    EXPECT_NEAR(u.x, v.U.x, 1e-12);
    EXPECT_NEAR(u.y, v.U.y, 1e-12);
    EXPECT_NEAR(u.z, v.U.z, 1e-12);
    EXPECT_NEAR(v.R.Dot(v.D), 0, 1e-12);
    EXPECT_NEAR(v.D.Len(), 1, 1e-12);
  }
  EXPECT_NEAR(viewBasis(90, 0).D.x, 1, 1e-12);  // yaw 90: the viewer on +x
}

// A box 1 × 0.6 × 0.4 standing on y = 0, sides split for welding and diffusion.
Geometry crate() {
  // Centre y 0.3 with half height 0.3 puts the base on y = 0. Each side adds its own 7 × 7
  // vertices and 6 × 6 × 2 = 72 triangles, so vertices along the box edges are duplicated until
  // they are welded.
  Geometry g;
  addBox(g, {0, 0.3, 0}, {0.5, 0.3, 0.2}, 6);
  return g;
}

TEST(DepthSheet, GreyRangeCellsAndMask) {
  const Geometry g = crate();
  const Sheet s = DepthSheet(g.verts, g.faces, 64);
  ASSERT_EQ(s.picture.width(), 192);
  ASSERT_EQ(s.picture.height(), 128);
  EXPECT_EQ(s.mask.W, 192);
  EXPECT_EQ(s.cell, 64);
  for (int cell = 0; cell < 6; ++cell) {
    // Cells run row by row: cell 4, the top view, starts at column 1, row 1, which is pixel (64,
    // 64).
    const int ox = 64 * (cell % 3), oy = 64 * (cell / 3);
    // The bounds start inverted, so a cell with no object pixel leaves hi at −1 and fails the
    // check for 255.
    int lo = 256, hi = -1, x0 = 64, x1 = -1, y0 = 64, y1 = -1;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const imgx::RGBA p = s.picture.at(ox + x, oy + y);
        EXPECT_EQ(p.a, 255);
        EXPECT_EQ(p.r, p.g);
        const bool set = s.mask.At(ox + x, oy + y);
        if (!set) {
          EXPECT_EQ(p.r, 0);
          continue;
        }
        lo = std::min<int>(lo, p.r);
        hi = std::max<int>(hi, p.r);
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
    EXPECT_EQ(hi, 255) << cell;  // the nearest point
    EXPECT_GE(lo, 51) << cell;   // never below the farthest grey
    if (cell != 4) {
      EXPECT_LT(lo, 200) << cell;  // the top view sees only the flat top, all nearest
    }
    // The object's box is centred in its cell and at most 86 % of it.
    EXPECT_NEAR((x0 + x1) / 2.0, 31.5, 1.5) << cell;
    // 31.5 is the middle of the pixel indices 0 to 63.
    EXPECT_NEAR((y0 + y1) / 2.0, 31.5, 1.5) << cell;
    // 86 % of 64 is about 55 pixels; the limit of 57 leaves room for rounding to whole pixels.
    EXPECT_LE(std::max(x1 - x0, y1 - y0), 57) << cell;
    EXPECT_EQ(s.views[std::size_t(cell)].D, viewBasis(kSheetViews[std::size_t(cell)].yaw, kSheetViews[std::size_t(cell)].pitch).D);
  }
  // Front cell: vertices on the front side are seen, those on the back are not.
  const SheetView& front = s.views[0];
  for (std::size_t i = 0; i < g.verts.size(); ++i) {
    if (g.verts[i].z > 0.19) {
      EXPECT_TRUE(front.Vis[i]) << i;
    }
    // Rim vertices are left out because they lie on the silhouette, where visibility can go either
    // way. With steps of 1/6 in x and 0.1 in y, the limits keep the 5 × 5 inner vertices of the
    // back side.
    const bool innerBack = g.verts[i].z < -0.19 && std::abs(g.verts[i].x) < 0.4 && g.verts[i].y > 0.05 && g.verts[i].y < 0.55;
    if (innerBack) {
      EXPECT_FALSE(front.Vis[i]) << i;
    }
  }
}

TEST(DepthSheet, NoFacesGivesABlackSheet) {
  // Vertices without faces still give a full sheet, here 3 × 32 by 2 × 32 pixels, with an empty
  // mask.
  const Sheet s = DepthSheet(crate().verts, {}, 32);
  EXPECT_EQ(s.mask.count(), 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) EXPECT_EQ(s.picture.at(x, y), (imgx::RGBA{0, 0, 0, 255}));
  const Sheet e = DepthSheet({}, {}, 16);
  EXPECT_EQ(e.picture.width(), 48);
  // Degenerate sizes give empty results rather than faults.
  const Sheet z = DepthSheet(crate().verts, crate().faces, 0);
  EXPECT_TRUE(z.picture.empty());
  EXPECT_FALSE(FrontThumb(imgx::Image(), z).empty());
  const mesh::Mesh m = Bake(crate().verts, crate().faces, imgx::Image(), 2048, z);
  EXPECT_EQ(m.faces.size(), crate().faces.size());
  // A division by a zero picture or cell size would show up here as NaN or infinity.
  for (const auto& uv : m.uv) EXPECT_TRUE(std::isfinite(uv[0]) && std::isfinite(uv[1]));
}

// The sheet repainted: every object pixel of the sheet in one colour, the rest grey.
imgx::Image repaint(const Sheet& s, int scale, imgx::RGBA colour) {
  // The grey background differs from the paint, so a bake that samples outside the object gives a
  // visibly wrong colour.
  imgx::Image p(s.picture.width() * scale, s.picture.height() * scale, {90, 90, 90, 255});
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x)
      if (s.mask.At(x / scale, y / scale)) p.set(x, y, colour);
  return p;
}

TEST(Bake, DoubleSizePictureTextureGeometry) {
  const Geometry g = crate();
  const Sheet s = DepthSheet(g.verts, g.faces, 512);
  const imgx::Image painted = repaint(s, 2, {200, 50, 50, 255});  // 3072 × 2048
  mesh::Mesh m = Bake(g.verts, g.faces, painted, 2048, s);
  auto hdr = imgx::ReadHeader(m.texture);
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->format, imgx::Format::JPEG);
  // The 3072 × 2048 picture is reduced to the 2048 limit, a factor of 2/3, so its height becomes
  // 1365 (from 1365.33). The strip of 8 pixels is added to the width after that reduction.
  EXPECT_EQ(hdr->width, 2048 + 8);
  EXPECT_EQ(hdr->height, 1365);
  ASSERT_EQ(m.uv.size(), m.verts.size());
  // Faces with a cell point into the picture, right of the strip; their colour is white.
  const double f = 2048.0 / 3072;
  // Counted so that the loop can't pass merely because every vertex points at the strip.
  std::size_t inPicture = 0;
  for (std::size_t i = 0; i < m.verts.size(); ++i) {
    // Vertices of faces without a cell all point at the middle of the strip, 4 pixels into a
    // texture 2056 wide.
    if (m.uv[i][0] == float(4.0 / 2056)) continue;
    ++inPicture;
    EXPECT_EQ(m.colors[i], (Vec3{1, 1, 1}));
    // Undoes the mapping in reverse order: strip, reduction, then half-pixel centre. For example,
    // texture position 1032 gives (1032 − 8) / (2/3) − 0.5 = 1535.5.
    const double px = (m.uv[i][0] * 2056 - 8) / f - 0.5;  // back to picture pixels
    EXPECT_GE(px, 0);
    EXPECT_LT(px, 3072);
  }
  EXPECT_GT(inPicture, 0u);
  m.name = "caisse";
  saveForValidator("repaint_bake", mesh::WriteGLB(m));
}

TEST(Bake, TopFacesGoToTheTopCellAndHiddenBottomIsDiffused) {
  const Geometry g = crate();
  const Sheet s = DepthSheet(g.verts, g.faces, 128);
  const imgx::Image painted = repaint(s, 1, {200, 50, 50, 255});
  const mesh::Mesh m = Bake(g.verts, g.faces, painted, 2048, s);
  // The 384-pixel sheet is below the 2048 limit, so it isn't reduced and texture pixels equal
  // sheet pixels once the 8-pixel strip is subtracted.
  const int T = 384 + 8;
  std::size_t bottom = 0;
  for (std::size_t fi = 0; fi < m.faces.size(); ++fi) {
    const Face& f = m.faces[fi];
    const Vec3 a = m.verts[std::size_t(f.v[0])], b = m.verts[std::size_t(f.v[1])], c = m.verts[std::size_t(f.v[2])];
    // The length is left unnormalised, since only the sign of y and the zero x and z matter. This
    // relies on the faces being wound outward.
    const Vec3 n = b.Sub(a).Cross(c.Sub(a));
    const auto uv = m.uv[std::size_t(f.v[0])];
    if (n.y > 0 && std::abs(n.x) < 1e-12 && std::abs(n.z) < 1e-12) {
      // Top faces: in the top cell (column 1, row 1 of the sheet).
      const double px = uv[0] * T - 8, py = uv[1] * 256;
      EXPECT_GE(px, 128);
      EXPECT_LT(px, 256);
      EXPECT_GE(py, 128);
    }
    if (n.y < 0 && std::abs(n.x) < 1e-12 && std::abs(n.z) < 1e-12) {
      // Bottom faces: seen by no cell; vertex colours from the sides.
      EXPECT_EQ(uv[0], float(4.0 / T));
      for (int k = 0; k < 3; ++k) {
        const Vec3 col = m.colors[std::size_t(f.v[k])];
        // Vertex colours are in linear light while the picture holds 8-bit sRGB values, hence the
        // conversion before comparing.
        EXPECT_NEAR(col.x, toLinear(200 / 255.0), 0.03);
        EXPECT_NEAR(col.y, toLinear(50 / 255.0), 0.03);
      }
      ++bottom;
    }
  }
  // One side of the crate is 6 × 6 quads of two triangles, so 72 shows that the whole bottom was
  // reached and no face was dropped.
  EXPECT_EQ(bottom, 72u);
}

TEST(FrontThumb, AlphaFollowsTheFrontCell) {
  const Geometry g = crate();
  const Sheet s = DepthSheet(g.verts, g.faces, 128);
  const imgx::Image painted = repaint(s, 2, {20, 180, 40, 255});
  auto png = imgx::Decode(FrontThumb(painted, s));
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width(), 256);
  ASSERT_EQ(png->height(), 256);
  // An odd step visits both even and odd pixels of the doubled picture while checking only a ninth
  // of them.
  for (int y = 0; y < 256; y += 3)
    for (int x = 0; x < 256; x += 3) {
      const bool inside = s.mask.At(x / 2, y / 2);
      const imgx::RGBA p = png->at(x, y);
      // Pixels whose mask neighbour differs are skipped, as alpha may be blended there. Neighbours
      // are clamped to 0 to 127 so that the test stays inside the front cell: column 128 of the
      // mask already belongs to the next view.
      const bool edge = s.mask.At(std::max(x / 2 - 1, 0), y / 2) != inside || s.mask.At(std::min(x / 2 + 1, 127), y / 2) != inside ||
                        s.mask.At(x / 2, std::max(y / 2 - 1, 0)) != inside || s.mask.At(x / 2, std::min(y / 2 + 1, 127)) != inside;
      if (edge) continue;
      EXPECT_EQ(p.a, inside ? 255 : 0) << x << "," << y;
      if (inside) {
        EXPECT_EQ(p.g, 180);
      }
    }
}

}  // namespace
