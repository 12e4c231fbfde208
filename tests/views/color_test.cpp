#include <gtest/gtest.h>

#include <cmath>

#include "views/color.hpp"

namespace {

using namespace brisvane;
using namespace brisvane::views;

imgx::Image picture(int w, int h, imgx::RGBA fill) { return imgx::Image(w, h, fill); }

TEST(Bleed, EmptyMaskGivesBlack) {
  const ColorBuffer c = bleed(picture(5, 3, {200, 100, 50, 255}), masks::NewMask(5, 3));
  ASSERT_EQ(c.size(), 5u * 3 * 3);
  for (float v : c) EXPECT_EQ(v, 0.0f);
}

TEST(Bleed, SinglePixelKeepsItsColourWhenMasked) {
  masks::Mask m = masks::NewMask(1, 1);
  m.B[0] = 1;
  const ColorBuffer c = bleed(picture(1, 1, {7, 8, 9, 255}), m);
  EXPECT_EQ(c, (ColorBuffer{7, 8, 9}));
}

TEST(Bleed, MaskedPixelsExactOthersPulledFromTheObject) {
  // 6 × 6: left half red (masked), right half blue (background).
  imgx::Image img(6, 6, {0, 0, 255, 255});
  masks::Mask m = masks::NewMask(6, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 3; ++x) {
      img.set(x, y, {250, 10, 20, 255});
      m.B[std::size_t(y * 6 + x)] = 1;
    }
  img.set(1, 1, {100, 110, 120, 255});
  const ColorBuffer c = bleed(img, m);
  EXPECT_EQ(c[3 * (1 * 6 + 1)], 100.0f);
  EXPECT_EQ(c[3 * (1 * 6 + 1) + 2], 120.0f);
  for (int y = 0; y < 6; ++y)
    for (int x = 3; x < 6; ++x) {
      const std::size_t i = std::size_t(y * 6 + x) * 3;
      EXPECT_GT(c[i], 90.0f) << x << "," << y;  // red came in, no blue left
      EXPECT_LT(c[i + 2], 121.0f);
    }
}

TEST(Bleed, PixelsFarFromTheObjectTakeACoarseLevelsColour) {
  imgx::Image img(16, 16, {0, 0, 0, 255});
  masks::Mask m = masks::NewMask(16, 16);
  img.set(0, 0, {40, 80, 120, 255});
  m.B[0] = 1;
  const ColorBuffer c = bleed(img, m);
  // A single source: every pixel ends up with its colour.
  for (std::size_t i = 0; i < c.size(); i += 3) {
    EXPECT_NEAR(c[i], 40, 1e-3);
    EXPECT_NEAR(c[i + 1], 80, 1e-3);
    EXPECT_NEAR(c[i + 2], 120, 1e-3);
  }
}

TEST(Bleed, PyramidStopsAtASideOfOne) {
  // 6 × 2 → 3 × 1: the coarsest level is 3 × 1, so a cell without any object stays black.
  imgx::Image img(6, 2, {90, 90, 90, 255});
  masks::Mask m = masks::NewMask(6, 2);
  m.B[0] = 1;
  const ColorBuffer c = bleed(img, m);
  EXPECT_EQ(c[3 * 1], 90.0f);  // same 2 × 2 block
  EXPECT_EQ(c[3 * 5], 0.0f);
}

TEST(BledReference, ErodesUnlessFewCellsSurvive) {
  // A 20 × 20 object with a one-pixel rim of another colour: erosion drops the rim.
  imgx::Image img(30, 30, {255, 255, 255, 255});
  masks::Mask m = masks::NewMask(30, 30);
  for (int y = 5; y < 25; ++y)
    for (int x = 5; x < 25; ++x) {
      const bool rim = x == 5 || y == 5 || x == 24 || y == 24;
      img.set(x, y, rim ? imgx::RGBA{0, 0, 0, 255} : imgx::RGBA{0, 200, 0, 255});
      m.B[std::size_t(y * 30 + x)] = 1;
    }
  ColorBuffer c = bledReference(img, m);
  EXPECT_NEAR(c[3 * (5 * 30 + 5) + 1], 200, 1e-3);  // the rim pixel got the interior colour
  // A 12 × 12 object: 8 × 8 = 64 cells survive, too few; the mask is used as is.
  masks::Mask small = masks::NewMask(30, 30);
  for (int y = 5; y < 17; ++y)
    for (int x = 5; x < 17; ++x) small.B[std::size_t(y * 30 + x)] = 1;
  c = bledReference(img, small);
  EXPECT_EQ(c[3 * (5 * 30 + 5) + 1], 0.0f);  // the rim pixel kept its own colour
  EXPECT_EQ(small.filter(5, false).count(), 64);
}

TEST(Diffuse, TableOfCases) {
  const std::vector<Face> faces{{0, 1, 2}, {1, 3, 2}};
  const std::vector<Vec3> cols{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.5, 0.5, 0.5}};
  struct Case {
    const char* name;
    std::vector<double> weights;
    int rounds;
    std::vector<Vec3> want;
  };
  const Case cases[] = {
      {"all weights 1: unchanged", {1, 1, 1, 1}, 50, cols},
      {"zero rounds: own colour or black", {1, 0.5, 0, 1}, 0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0.5, 0.5, 0.5}}},
  };
  for (const Case& c : cases) {
    const std::vector<Vec3> got = diffuse(faces, cols, c.weights, c.rounds);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].x, c.want[i].x, 1e-12) << c.name << " " << i;
      EXPECT_NEAR(got[i].y, c.want[i].y, 1e-12) << c.name << " " << i;
      EXPECT_NEAR(got[i].z, c.want[i].z, 1e-12) << c.name << " " << i;
    }
  }
}

TEST(Diffuse, SpreadsFromFixedVerticesOnly) {
  // A strip 0-1-2-3-4: vertex 0 red fixed, vertex 4 blue fixed, the middle unknown.
  const std::vector<Face> faces{{0, 1, 5}, {1, 2, 5}, {2, 3, 6}, {3, 4, 6}, {2, 6, 5}};
  std::vector<Vec3> cols(7);
  cols[0] = {1, 0, 0};
  cols[4] = {0, 0, 1};
  std::vector<double> w(7, 0.0);
  w[0] = w[4] = 1;
  const std::vector<Vec3> got = diffuse(faces, cols, w, 200);
  EXPECT_DOUBLE_EQ(got[0].x, 1);
  EXPECT_DOUBLE_EQ(got[4].z, 1);
  EXPECT_GT(got[1].x, got[1].z);  // nearer red
  EXPECT_GT(got[3].z, got[3].x);  // nearer blue
  for (const Vec3& c : got) EXPECT_NEAR(c.x + c.z, 1, 1e-9);  // a blend of the two
}

TEST(Transfer, SRGBFormulas) {
  EXPECT_DOUBLE_EQ(toLinear(0.04045), 0.04045 / 12.92);
  EXPECT_NEAR(toLinear(0.5), 0.21404114048223255, 1e-15);
  EXPECT_DOUBLE_EQ(toLinear(1), 1);
  EXPECT_DOUBLE_EQ(clamp01(-0.5), 0);
  EXPECT_DOUBLE_EQ(clamp01(1.5), 1);
  EXPECT_DOUBLE_EQ(clamp01(0.25), 0.25);
  for (int j = 0; j <= 255; ++j) EXPECT_NEAR(toSRGB(toLinear(j / 255.0)), j / 255.0, 1e-12);
}

}  // namespace
