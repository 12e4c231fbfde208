/*
 * Checks the mask operations in three ways: on small masks drawn as text, on painted pictures
 * whose cell counts can be worked out by hand, and against slow reference versions on random
 * input. maskOf and text turn rows of characters into a mask and back, while fillRect and picture
 * paint the images. bruteFilter, refFlood, refObjectMask and refKeepMain restate the operations
 * cell by cell, and refObjectMask is itself built from the first two. A change of a threshold or
 * window rule in the library therefore has to be made in the matching reference as well. The
 * random generators have fixed seeds, so a run can be repeated.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "imgx/imgx.hpp"
#include "masks/mask.hpp"

using namespace brisvane;
using imgx::Image;
using imgx::Rect;
using imgx::RGBA;
using masks::Mask;

namespace {

const RGBA kWhite{255, 255, 255, 255};

// Mask from rows of text: '#' set, anything else clear.
Mask maskOf(std::initializer_list<std::string> rows) {
  // The first row sets the width, so there must be at least one row and none may be shorter than
  // the first.
  Mask m = masks::NewMask(std::int64_t(rows.begin()->size()), std::int64_t(rows.size()));
  std::int64_t y = 0;
  for (const std::string& r : rows) {
    for (std::int64_t x = 0; x < m.W; ++x) m.B[std::size_t(y * m.W + x)] = r[std::size_t(x)] == '#';
    ++y;
  }
  return m;
}

// Inverse of maskOf with a newline after each row, so a failed comparison prints both masks as
// little pictures.
std::string text(const Mask& m) {
  std::string s;
  for (std::int64_t y = 0; y < m.H; ++y) {
    for (std::int64_t x = 0; x < m.W; ++x) s += m.At(x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

// x1 and y1 are excluded, so Rect{10, 10, 13, 11} paints 3 × 1 pixels and an empty Rect paints
// none. There is no clipping here; callers keep the rectangle inside the image.
void fillRect(Image& img, Rect r, RGBA c) {
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) img.set(x, y, c);
}

// The filter as described: scan each window, first rows then columns.
Mask bruteFilter(const Mask& m, int size, bool v) {
  // The window reaches e cells to each side and is 2e + 1 wide: sizes 4 and 5 both give 5, while 0
  // and 1 give a single cell, which is a plain copy.
  const std::int64_t e = size / 2;
  Mask rows = masks::NewMask(m.W, m.H), out = masks::NewMask(m.W, m.H);
  for (std::int64_t y = 0; y < m.H; ++y)
    for (std::int64_t x = 0; x < m.W; ++x) {
      // A cell becomes v as soon as one cell in its window is v. With v true this grows the set
      // cells, and with v false it grows the clear ones, which is erosion. Cells outside the mask
      // are left out of the window, so the edge itself never erodes anything.
      bool hit = false;
      for (std::int64_t k = std::max<std::int64_t>(x - e, 0); k <= std::min(x + e, m.W - 1) && !hit; ++k)
        hit = m.At(k, y) == v;
      rows.B[std::size_t(y * m.W + x)] = hit ? v : !v;
    }
  // Reads the result of the row pass, not m. Chaining the two line scans is what makes the window
  // a square.
  for (std::int64_t y = 0; y < m.H; ++y)
    for (std::int64_t x = 0; x < m.W; ++x) {
      bool hit = false;
      for (std::int64_t k = std::max<std::int64_t>(y - e, 0); k <= std::min(y + e, m.H - 1) && !hit; ++k)
        hit = rows.At(x, k) == v;
      out.B[std::size_t(y * m.W + x)] = hit ? v : !v;
    }
  return out;
}

// ---- The record and its small queries ------------------------------------------------

TEST(MaskRecord, CountsShareBoxAndGray) {
  Mask m = maskOf({"....", ".#..", "..#.", "...."});
  EXPECT_EQ(m.count(), 2);
  EXPECT_DOUBLE_EQ(m.Share(), 2.0 / 16);
  auto bb = m.BBox();
  ASSERT_TRUE(bb.ok);
  // The far corner is exclusive: the last set cell is (2, 2), so the box ends at 3, 3.
  EXPECT_EQ(bb.box, (Rect{1, 1, 3, 3}));
  EXPECT_FALSE(masks::NewMask(3, 3).BBox().ok);
  // A mask without cells must give a share of 0, not the result of 0 / 0.
  EXPECT_DOUBLE_EQ(masks::NewMask(0, 0).Share(), 0.0);
  Image g = m.Gray();
  EXPECT_EQ(g.at(1, 1), (RGBA{255, 255, 255, 255}));
  EXPECT_EQ(g.at(0, 0), (RGBA{0, 0, 0, 255}));
  EXPECT_EQ(g.width(), 4);
}

TEST(MaskRecord, ResizeNearest) {
  Mask m = maskOf({"#.", ".#"});
  EXPECT_EQ(text(m.resizeNearest(4, 4)), "##..\n##..\n..##\n..##\n");
  Mask big = maskOf({"#...", "....", "..##", "..##"});
  // Cell x reads source column x * 4 / 2, the first of its block and not the centre. The top left
  // cell thus reads (0, 0), which is set; sampling at the centre would read (1, 1) and find it
  // clear.
  EXPECT_EQ(text(big.resizeNearest(2, 2)), "#.\n.#\n");
  EXPECT_EQ(text(m.resizeNearest(3, 1)), "##.\n");  // columns 0, 0, 1 of row 0
}

// ---- Filter ----------------------------------------------------------------------------

TEST(Filter, SmallSizesCopyAndDilationMakesBlocks) {
  Mask one = maskOf({".....", ".....", "..#..", ".....", "....."});
  EXPECT_EQ(one.filter(0, true), one);
  EXPECT_EQ(one.filter(1, true), one);
  EXPECT_EQ(text(one.filter(3, true)), ".....\n.###.\n.###.\n.###.\n.....\n");
  // In a corner the window is cut by the edge, so the block shrinks to 2 × 2 and does not wrap to
  // the other side.
  EXPECT_EQ(text(maskOf({"#..", "...", "..."}).filter(3, true)), "##.\n##.\n...\n");
  // An even size acts like the next odd one.
  EXPECT_EQ(one.filter(4, true), one.filter(5, true));
  // Erosion of a 5 × 5 block by 3 × 3 leaves its 3 × 3 centre.
  Mask block = maskOf({".......", ".#####.", ".#####.", ".#####.", ".#####.", ".#####.", "......."});
  EXPECT_EQ(block.filter(3, false).count(), 9);
  EXPECT_TRUE(block.filter(3, false).At(3, 3));
}

TEST(Filter, MatchesTheWindowScan) {
  std::mt19937 rng(7);
  // Small and large windows take different paths; both must match.
  for (int trial = 0; trial < 80; ++trial) {
    Mask m = masks::NewMask(1 + rng() % 30, 1 + rng() % 25);
    // Density runs from 0 to 4 and is compared with a draw from 0 to 3, so 0 gives an all-clear
    // mask and 4 an all-set one, with mixtures between.
    const unsigned density = rng() % 5;
    for (auto& b : m.B) b = rng() % 4 < density;
    // Sizes up to 23 reach 11 cells each way, so on the smaller masks the window covers more than
    // the whole width or height.
    const int size = int(rng() % 24);
    for (bool v : {true, false}) ASSERT_EQ(m.filter(size, v), bruteFilter(m, size, v)) << trial << " size " << size;
  }
}

// ---- Border flood -----------------------------------------------------------------------

TEST(Flood, SeedsOnlyEverySthBorderCell) {
  // 128 × 128: step 2, so the border is seeded at even positions only. A pocket that
  // touches the top edge only at x = 3 is never reached; one at x = 4 is.
  const int n = 128;
  std::vector<std::uint8_t> pass(std::size_t(n) * n, 0);
  auto open = [&](int x, int y) { pass[std::size_t(y) * n + x] = 1; };
  for (int y = 0; y < 10; ++y) open(3, y);
  // This pocket starts on a seeded cell, goes down and then turns right along row 9. Finding (19,
  // 9) reached shows that the flood follows the bend inwards.
  for (int y = 0; y < 10; ++y) open(8, y);
  for (int x = 8; x < 20; ++x) open(x, 9);
  auto reached = masks::floodBorders(n, n, [&](std::int64_t i) { return pass[std::size_t(i)] != 0; });
  EXPECT_FALSE(reached[3]);
  EXPECT_FALSE(reached[std::size_t(5) * n + 3]);
  EXPECT_TRUE(reached[8]);
  EXPECT_TRUE(reached[std::size_t(9) * n + 19]);
  // The test is asked at most once per cell.
  std::vector<int> asked(std::size_t(n) * n, 0);
  // With every cell open the flood visits the whole grid. The two checks below belong together: a
  // maximum of 1 rules out repeats, and n * n ones rule out cells left unasked. Corners are the
  // delicate case, being border cells of two sides.
  masks::floodBorders(n, n, [&](std::int64_t i) {
    ++asked[std::size_t(i)];
    return true;
  });
  EXPECT_EQ(*std::max_element(asked.begin(), asked.end()), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1), n * n);
}

// ---- Masks from pictures -------------------------------------------------------------

// Plain picture of colour bg with the rectangle object painted in colour.
Image picture(int w, int h, RGBA bg, Rect object, RGBA colour) {
  Image img(w, h, bg);
  fillRect(img, object, colour);
  return img;
}

TEST(WhiteBorder, CountsEverySample) {
  const RGBA red{200, 30, 30, 255};
  EXPECT_TRUE(masks::WhiteBorder(picture(300, 200, kWhite, {100, 50, 200, 150}, red)));
  EXPECT_TRUE(masks::WhiteBorder(picture(300, 200, {235, 235, 235, 255}, {}, red)));
  // One channel at 234 is enough to fail, even with the other two at 255: each channel has to
  // reach 235.
  EXPECT_FALSE(masks::WhiteBorder(picture(300, 200, {234, 255, 255, 255}, {}, red)));
  // Alpha is not looked at.
  EXPECT_TRUE(masks::WhiteBorder(picture(300, 200, {250, 250, 250, 0}, {}, red)));
  // 10 × 10: 40 samples (corners counted twice), white when at least 32 are white.
  EXPECT_TRUE(masks::WhiteBorder(picture(10, 10, kWhite, {1, 0, 9, 1}, red)));   // 8 dark
  // The nine dark cells include the corner (0, 0), which the left side samples once more. That
  // makes 10 dark and 30 white, under the 32 needed.
  EXPECT_FALSE(masks::WhiteBorder(picture(10, 10, kWhite, {0, 0, 9, 1}, red)));  // 9 on top, (0, 0) again
  // A view of a larger picture is sampled inside its own bounds.
  Image framed = picture(40, 40, RGBA{0, 0, 0, 255}, {10, 10, 30, 30}, kWhite);
  EXPECT_FALSE(masks::WhiteBorder(framed));
  EXPECT_TRUE(masks::WhiteBorder(framed.sub(Rect{10, 10, 30, 30})));
  // An image without pixels has no border to sample and must answer false.
  EXPECT_FALSE(masks::WhiteBorder(Image()));
}

TEST(ObjectMask, WhitePictureIsEmpty) {
  Image white(64, 48, kWhite);
  Mask m = masks::ObjectMask(white, 22);
  EXPECT_EQ(m.count(), 0);
  auto ref = masks::PrepareReference(white, m, 256);
  // An empty mask is reported as an error value, so callers have to test the result before reading
  // the pictures.
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().msg, "aucun objet trouvé dans l'image");
}

TEST(ObjectMask, HaloIsEatenLayerByLayer) {
  // Dark square with a light grey halo, plus a light grey patch walled in by a dark ring.
  Image img(80, 60, RGBA{240, 240, 240, 255});  // near-white: background for tolerance 22
  fillRect(img, Rect{10, 10, 40, 40}, RGBA{200, 200, 205, 255});  // halo (min ≥ 175, spread ≤ 16)
  fillRect(img, Rect{20, 20, 30, 30}, RGBA{30, 40, 50, 255});    // object
  fillRect(img, Rect{50, 10, 70, 30}, RGBA{60, 20, 20, 255});    // dark ring...
  fillRect(img, Rect{52, 12, 68, 28}, RGBA{210, 210, 210, 255}); // ...around a light patch
  Mask m = masks::ObjectMask(img, 22);
  auto bb = m.BBox();
  ASSERT_TRUE(bb.ok);
  EXPECT_TRUE(m.At(25, 25));
  // The halo's 200 is below the flood limit 255 - 22 = 233, so the flood stops at its outer edge.
  // It disappears through the later growth, which takes light grey cells touching background one
  // layer at a time.
  EXPECT_FALSE(m.At(15, 15));   // halo gone
  EXPECT_FALSE(m.At(19, 25));
  EXPECT_TRUE(m.At(20, 25));
  // The patch is light enough for that growth too, but its neighbours are dark ring cells, so
  // background never touches it.
  EXPECT_TRUE(m.At(60, 20));    // walled-in patch stays
  // 100 cells of the object plus the 20 × 20 ring with its patch. The closing at the end of
  // ObjectMask leaves both rectangles as they were.
  EXPECT_EQ(m.count(), 100 + 20 * 20);
}

TEST(ObjectMask, GrowthStopsAfter400Layers) {
  // A white first column, then 460 columns of light grey: 400 of them are eaten.
  Image img(461, 5, RGBA{200, 200, 200, 255});
  fillRect(img, Rect{0, 0, 1, 5}, kWhite);
  Mask m = masks::ObjectMask(img, 22);
  for (int x = 0; x <= 400; ++x) ASSERT_FALSE(m.At(x, 2)) << x;
  for (int x = 401; x < 461; ++x) ASSERT_TRUE(m.At(x, 2)) << x;
  EXPECT_EQ(m.count(), 60 * 5);
}

TEST(AlphaMask, ThresholdAndFlag) {
  struct Case {
    const char* name;
    int soft;           // pixels out of 1000 with alpha 200
    int transparent;    // pixels out of 1000 with alpha 0
    bool flag;
  };
  for (Case c : {Case{"opaque", 0, 0, false}, Case{"1% soft", 10, 0, false}, Case{"2% soft", 20, 0, false},
                 Case{"2.1% soft", 21, 0, true}, Case{"cut-out", 0, 300, true}}) {
    Image img(100, 10, kWhite);
    // The counter runs on through both loops, so the transparent pixels follow the soft ones and
    // never overwrite them. The image has 1000 pixels, so the counts are per mille.
    int i = 0;
    for (int k = 0; k < c.soft; ++k, ++i) img.set(i % 100, i / 100, RGBA{1, 2, 3, 200});
    for (int k = 0; k < c.transparent; ++k, ++i) img.set(i % 100, i / 100, RGBA{1, 2, 3, 0});
    auto r = masks::AlphaMask(img);
    // The flag needs more than 2 % of pixels that are not opaque: 20 of 1000 is not enough, 21 is.
    // The mask does not depend on it and is filled in either case.
    EXPECT_EQ(r.ok, c.flag) << c.name;
    // Pixels with alpha 200 stay set, as the cut lies between 127 and 128.
    EXPECT_EQ(r.mask.count(), 1000 - c.transparent) << c.name;
  }
  Image edge(2, 1);
  edge.set(0, 0, RGBA{0, 0, 0, 127});
  edge.set(1, 0, RGBA{0, 0, 0, 128});
  EXPECT_EQ(text(masks::AlphaMask(edge).mask), ".#\n");
}

TEST(UniformBgMask, SeventyPercentOfTheBorder) {
  // 100 × 100: 400 border samples. The whole top row (102 samples with the two corners
  // seen again from the sides) and k more left-column cells get another colour.
  const RGBA bg{20, 40, 200, 255}, other{250, 10, 10, 255};
  struct Case {
    int k;
    bool uniform;
  };
  for (Case c : {Case{22, false} /* 276 match: 69 % */, Case{18, true} /* 280: 70 % */}) {
    Image img(100, 100, bg);
    fillRect(img, Rect{0, 0, 100, 1}, other);
    // Starts at row 1, because the corner cell is already in the top row and would not add another
    // mismatch.
    fillRect(img, Rect{0, 1, 1, 1 + c.k}, other);
    fillRect(img, Rect{40, 40, 60, 70}, RGBA{240, 200, 30, 255});
    auto r = masks::UniformBgMask(img, 30);
    EXPECT_EQ(r.ok, c.uniform) << c.k;
    if (!c.uniform) {
      // A refusal gives a mask of 0 × 0, not a clear mask of the picture's size, so ok has to be
      // looked at before At is used.
      EXPECT_EQ(r.mask.W, 0);
      EXPECT_EQ(r.mask.H, 0);
      EXPECT_TRUE(r.mask.B.empty());
      continue;
    }
    EXPECT_EQ(r.mask.W, 100);
    EXPECT_TRUE(r.mask.At(50, 50));
    EXPECT_FALSE(r.mask.At(80, 80));
    EXPECT_FALSE(r.mask.At(5, 50));
  }
}

TEST(UniformBgMask, WorksSmallAndAnswersFullSize) {
  struct Case {
    int w, h, ww, wh;
  };
  for (Case c : {Case{3000, 1000, 512, 170}, Case{1000, 3000, 170, 512}, Case{512, 300, 512, 300},
                 Case{5000, 4, 512, 1}}) {
    // The longer side is brought down to 512 and the other follows, rounded down but never below
    // 1: 1000 * 512 / 3000 = 170.67 gives 170, and 4 * 512 / 5000 = 0.4 gives 1. A picture already
    // within 512 keeps its size.
    const imgx::Point p = masks::uniformWorkSize(c.w, c.h);
    EXPECT_EQ(p.x, c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(p.y, c.wh) << c.w << "x" << c.h;
  }
  Image img(3000, 1000, RGBA{90, 90, 90, 255});
  fillRect(img, Rect{1200, 300, 1800, 700}, RGBA{200, 30, 30, 255});
  // A speck far smaller than 3 % of the object is dropped.
  fillRect(img, Rect{200, 200, 240, 230}, RGBA{0, 200, 0, 255});
  auto r = masks::UniformBgMask(img, 30);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.mask.W, 3000);
  EXPECT_EQ(r.mask.H, 1000);
  EXPECT_TRUE(r.mask.At(1500, 500));
  EXPECT_FALSE(r.mask.At(220, 215));
  auto bb = r.mask.BBox();
  ASSERT_TRUE(bb.ok);
  // Cells of about 5.9 picture pixels: the box is found within one working cell.
  EXPECT_NEAR(bb.box.x0, 1200, 6);
  EXPECT_NEAR(bb.box.x1, 1800, 6);
  EXPECT_NEAR(bb.box.y0, 300, 6);
  EXPECT_NEAR(bb.box.y1, 700, 6);
}

TEST(KeepMain, DropsSpecksBelowTheFraction) {
  Mask m = masks::NewMask(60, 40);
  auto put = [&](Rect r) {
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) m.B[std::size_t(y * 60 + x)] = 1;
  };
  put(Rect{0, 0, 20, 20});     // 400 cells
  put(Rect{30, 0, 41, 1});     // 11 cells: below 3 % (12)
  put(Rect{30, 5, 42, 6});     // 12 cells: kept
  put(Rect{30, 10, 31, 11});   // 1 cell
  put(Rect{45, 20, 46, 40});   // 20 cells, a column
  Mask k = masks::keepMain(m, 0.03);
  EXPECT_EQ(k.count(), 400 + 12 + 20);
  EXPECT_FALSE(k.At(30, 0));
  EXPECT_TRUE(k.At(41, 5));
  // With no component at all the largest size is 0, and the answer must still be a clear mask.
  EXPECT_EQ(masks::keepMain(masks::NewMask(5, 5), 0.03).count(), 0);
  // A large component does not blow the stack.
  Mask snake = masks::NewMask(2001, 2001);
  for (int y = 0; y < 2001; y += 2)
    for (int x = 0; x < 2001; ++x) snake.B[std::size_t(y) * 2001 + x] = 1;
  // Links the full rows by one cell, at the right end for y = 1, at the left for y = 3, and so on.
  // The result is a single component of 1001 * 2001 + 1000 = 2,004,001 cells, which a recursive
  // fill could follow one call deep per cell.
  for (int y = 1; y < 2001; y += 2) snake.B[std::size_t(y) * 2001 + ((y / 2) % 2 ? 0 : 2000)] = 1;
  EXPECT_EQ(masks::keepMain(snake, 0.5).count(), snake.count());
}

TEST(SoftMask, KeepsTheColouredInterior) {
  // 200 × 200: erosion radius 2. A red square with a white patch inside.
  Image img(200, 200, kWhite);
  fillRect(img, Rect{50, 50, 150, 150}, RGBA{200, 30, 30, 255});
  fillRect(img, Rect{90, 90, 110, 110}, RGBA{240, 238, 236, 255});
  Mask m = masks::NewMask(200, 200);
  for (int y = 50; y < 150; ++y)
    for (int x = 50; x < 150; ++x) m.B[std::size_t(y) * 200 + x] = 1;
  Mask s = masks::softMask(img, m);
  EXPECT_TRUE(s.At(60, 60));
  EXPECT_TRUE(s.At(52, 100));
  EXPECT_FALSE(s.At(51, 100));    // within 2 of the edge
  EXPECT_FALSE(s.At(100, 100));   // white patch
  EXPECT_FALSE(s.At(88, 100));    // within 2 of the white patch
  EXPECT_TRUE(s.At(87, 100));
  // The square loses 2 cells on each side, 100 - 4 = 96. The white patch grows by 2 on each side,
  // 20 + 4 = 24, and is cut out of it.
  EXPECT_EQ(s.count(), 96 * 96 - 24 * 24);
}

TEST(WithoutShadow, RemovesGreyConnectedToTheBorder) {
  Image img(40, 30, kWhite);
  fillRect(img, Rect{10, 5, 30, 20}, RGBA{40, 30, 120, 255});   // object
  fillRect(img, Rect{5, 20, 35, 25}, RGBA{150, 150, 155, 255}); // shadow below it
  fillRect(img, Rect{15, 8, 20, 12}, RGBA{160, 160, 160, 255}); // grey detail inside the object
  Mask m = masks::NewMask(40, 30);
  // The mask begins with object and shadow together, 300 + 150 cells, and withoutShadow has to
  // take away exactly the 150.
  for (int y = 5; y < 25; ++y)
    for (int x = 5; x < 35; ++x)
      if (y >= 20 || (x >= 10 && x < 30)) m.B[std::size_t(y) * 40 + x] = 1;
  Mask out = masks::withoutShadow(img, m);
  EXPECT_EQ(out.count(), 20 * 15);
  // The grey detail has a shadow-like colour but is enclosed by the object, so it is not connected
  // to the outside and stays.
  EXPECT_TRUE(out.At(16, 9));
  EXPECT_FALSE(out.At(20, 22));
}

// ---- Reference pictures ----------------------------------------------------------------

TEST(PrepareReference, ScalesAndCentresTheObject) {
  Image img(400, 300, RGBA{255, 255, 255, 255});
  const RGBA obj{10, 120, 200, 255};
  fillRect(img, Rect{150, 100, 250, 150}, obj);  // 100 × 50
  Mask m = masks::ObjectMask(img, 22);
  ASSERT_EQ(m.count(), 5000);
  auto ref = masks::PrepareReference(img, m, 2048);
  ASSERT_TRUE(ref) << ref.error().msg;
  EXPECT_EQ(ref->flat.width(), 2048);
  EXPECT_EQ(ref->cutout.height(), 2048);
  auto bb = ref->square.BBox();
  ASSERT_TRUE(bb.ok);
  // The longer side fills 70 % of the square: 2048 * 0.7 = 1433.6 gives 1434, and the 2 : 1 shape
  // gives 717. Centring leaves (2048 - 1434) / 2 = 307 on the left and 665.5, cut to 665, on top.
  EXPECT_EQ(bb.box, (Rect{307, 665, 307 + 1434, 665 + 717}));
  EXPECT_EQ(ref->square.count(), 1434 * 717);
  EXPECT_EQ(ref->flat.at(1000, 1000), obj);
  EXPECT_EQ(ref->flat.at(100, 100), kWhite);
  EXPECT_EQ(ref->cutout.at(1000, 1000), obj);
  // One column left of the box: the cut-out is fully transparent there, while flat is white
  // outside the object.
  EXPECT_EQ(ref->cutout.at(306, 1000), (RGBA{0, 0, 0, 0}));

  // A view with an offset origin crops at the same place.
  Image big(500, 400, kWhite);
  fillRect(big, Rect{250, 200, 350, 250}, obj);
  // Inside the view the object starts at (150, 100), just as in the first picture, so the same
  // mask fits. Cropping by the parent's coordinates would miss it.
  Image view = big.sub(Rect{100, 100, 500, 400});
  auto again = masks::PrepareReference(view, m, 2048);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->flat.at(1000, 1000), obj);
  EXPECT_EQ(again->square, ref->square);
}

TEST(PrepareReference, SoftEdgesAndTinyObjects) {
  // A 3 × 1 object scaled up: the mask's edge is soft, flat blends into white.
  Image img(40, 30, kWhite);
  fillRect(img, Rect{10, 10, 13, 11}, RGBA{0, 0, 0, 255});
  Mask m = masks::NewMask(40, 30);
  for (int x = 10; x < 13; ++x) m.B[std::size_t(10) * 40 + x] = 1;
  auto ref = masks::PrepareReference(img, m, 30);  // u = 7: 21 × 7 at (4, 11)
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->square.BBox().box, (Rect{4, 11, 25, 18}));
  EXPECT_EQ(ref->cutout.at(10, 14).a, 255);
  EXPECT_EQ(ref->flat.at(10, 14), (RGBA{0, 0, 0, 255}));
  // Under 0.2 % of the picture: refused.
  Image large(1000, 1000, kWhite);
  Mask small = masks::NewMask(1000, 1000);
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 45; ++x) small.B[std::size_t(y) * 1000 + x] = 1;  // 1980 < 2000
  auto r = masks::PrepareReference(large, small, 64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "aucun objet trouvé dans l'image");
  // Now 1981 cells are set, still fewer than 2000, yet the call succeeds. The limit is thus
  // compared with the area of the bounding box, not with the number of set cells.
  small.B[std::size_t(44) * 1000] = 1;  // box 45 × 45 = 2025
  EXPECT_TRUE(masks::PrepareReference(large, small, 64));
}

}  // namespace

// ---- The fast paths against the operations written out cell by cell ------------------

namespace {

// A refused cell is not remembered and is asked again from each neighbour, so pass must give the
// same answer for the same cell. The promise of one question per cell belongs to floodBorders, not
// to this reference.
std::vector<std::uint8_t> refFlood(std::int64_t w, std::int64_t h, const std::function<bool(std::int64_t)>& pass) {
  std::vector<std::uint8_t> reached(std::size_t(w * h), 0);
  std::vector<std::int64_t> stack;
  auto take = [&](std::int64_t i) {
    if (!reached[std::size_t(i)] && pass(i)) {
      reached[std::size_t(i)] = 1;
      stack.push_back(i);
    }
  };
  // One border cell in s is a seed, and s is at least 1. A 128 × 128 grid gives 2; when the
  // shorter side is under 128 each border cell is a seed.
  const std::int64_t s = std::max<std::int64_t>(std::min(w, h) / 64, 1);
  for (std::int64_t x = 0; x < w; x += s) take(x), take((h - 1) * w + x);
  for (std::int64_t y = 0; y < h; y += s) take(y * w), take(y * w + w - 1);
  while (!stack.empty()) {
    const std::int64_t i = stack.back();
    stack.pop_back();
    const std::int64_t x = i % w, y = i / w;
    // Without the checks on x, i + 1 at the end of a row would step into the first cell of the
    // next row.
    if (x + 1 < w) take(i + 1);
    if (x > 0) take(i - 1);
    if (y + 1 < h) take(i + w);
    if (y > 0) take(i - w);
  }
  return reached;
}

Mask refObjectMask(const Image& img, int t) {
  const std::int64_t w = img.width(), h = img.height();
  auto px = [&](std::int64_t i) { return img.at(int(i % w), int(i / w)); };
  auto mn = [](RGBA c) { return std::min({c.r, c.g, c.b}); };
  auto sp = [](RGBA c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); };
  // Background must be both bright and nearly grey: with t = 22 the lowest channel has to be at
  // least 233 and the channels may differ by at most 18.
  auto bg = refFlood(w, h, [&](std::int64_t i) { return mn(px(i)) >= 255 - t && sp(px(i)) <= 18; });
  for (int round = 0; round < 400; ++round) {
    // New cells are gathered first and marked after the scan. Marking them at once would let one
    // round run right and down across a whole grey area, and the limit of 400 layers would mean
    // nothing.
    std::vector<std::int64_t> got;
    for (std::int64_t i = 0; i < w * h; ++i) {
      const std::int64_t x = i % w, y = i / w;
      if (bg[std::size_t(i)] || mn(px(i)) < 175 || sp(px(i)) > 16) continue;
      if ((x > 0 && bg[std::size_t(i - 1)]) || (x < w - 1 && bg[std::size_t(i + 1)]) || (y > 0 && bg[std::size_t(i - w)]) ||
          (y < h - 1 && bg[std::size_t(i + w)]))
        got.push_back(i);
    }
    if (got.empty()) break;
    for (std::int64_t i : got) bg[std::size_t(i)] = 1;
  }
  Mask m = masks::NewMask(w, h);
  for (std::size_t i = 0; i < m.B.size(); ++i) m.B[i] = !bg[i];
  // Growing and then shrinking by a 3 × 3 window closes gaps of one or two cells in the object.
  // The order matters, as the reverse would remove thin parts instead.
  return bruteFilter(bruteFilter(m, 3, true), 3, false);
}

Mask refKeepMain(const Mask& m, double f) {
  // Label 0 means clear or not yet visited. The 0 placed in sizes takes that index, so real
  // components start at 1, and max_element has an entry to find even when the mask is empty.
  std::vector<std::int64_t> label(m.B.size(), 0), sizes{0};
  for (std::int64_t i = 0; i < std::int64_t(m.B.size()); ++i) {
    if (!m.B[std::size_t(i)] || label[std::size_t(i)]) continue;
    const std::int64_t id = std::int64_t(sizes.size());
    std::int64_t n = 0;
    std::vector<std::int64_t> stack{i};
    label[std::size_t(i)] = id;
    while (!stack.empty()) {
      const std::int64_t c = stack.back();
      stack.pop_back();
      ++n;
      const std::int64_t x = c % m.W, y = c / m.W;
      // Neighbours share a side, so components that touch at a corner are counted apart.
      for (auto [nx, ny] : {std::pair{x + 1, y}, std::pair{x - 1, y}, std::pair{x, y + 1}, std::pair{x, y - 1}}) {
        if (nx < 0 || ny < 0 || nx >= m.W || ny >= m.H) continue;
        const std::int64_t j = ny * m.W + nx;
        // Labelled when pushed, not when popped, so that no cell gets onto the stack twice and n
        // counts it once.
        if (m.B[std::size_t(j)] && !label[std::size_t(j)]) label[std::size_t(j)] = id, stack.push_back(j);
      }
    }
    sizes.push_back(n);
  }
  const std::int64_t big = *std::max_element(sizes.begin(), sizes.end());
  Mask out = masks::NewMask(m.W, m.H);
  // The test for a label is needed beside the size test: with f = 0 or an empty mask, clear cells
  // would pass as 0 >= 0 and become set.
  for (std::size_t i = 0; i < out.B.size(); ++i)
    out.B[i] = label[i] && double(sizes[std::size_t(label[i])]) >= double(big) * f;
  return out;
}

// Random rectangles of background white, near-white, light grey fringe, darker greys and
// colours, with some single-pixel noise.
Image randomPicture(std::mt19937& rng, int w, int h) {
  // The colours lie on both sides of the limits in refObjectMask: a lowest channel of 178 may be
  // eaten and 170 may not, and {230, 200, 200} is bright enough but its spread of 30 is too wide.
  const RGBA palette[] = {{255, 255, 255, 255}, {240, 241, 238, 255}, {200, 200, 205, 255}, {180, 178, 190, 255},
                          {170, 170, 170, 255}, {120, 60, 30, 255},   {20, 20, 20, 255},    {230, 200, 200, 255}};
  Image img(w, h, kWhite);
  for (int k = 0; k < 12; ++k) {
    // Each rectangle is at least 1 × 1 and may run past the picture, so it is cut to the image
    // before painting. The remainder by w / 2 and h / 2 needs both sides to be at least 2.
    const int x0 = int(rng() % unsigned(w)), y0 = int(rng() % unsigned(h));
    fillRect(img, Rect{x0, y0, x0 + 1 + int(rng() % unsigned(w / 2)), y0 + 1 + int(rng() % unsigned(h / 2))}
                      .intersect(Rect{0, 0, w, h}),
             palette[rng() % 8]);
  }
  for (int k = 0; k < w * h / 20; ++k) img.set(int(rng() % unsigned(w)), int(rng() % unsigned(h)), palette[rng() % 8]);
  return img;
}

TEST(FastPaths, MatchTheCellByCellOperations) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    // Heights stay at 97 or less, so the seed step is 1 in all these trials; larger steps are
    // covered by the Flood test above.
    const int w = 8 + int(rng() % 140), h = 8 + int(rng() % 90);
    const Image img = randomPicture(rng, w, h);
    const int t = int(rng() % 40);
    ASSERT_EQ(masks::ObjectMask(img, t), refObjectMask(img, t)) << trial << " " << w << "x" << h;
    Mask m = masks::NewMask(w, h);
    for (auto& b : m.B) b = rng() % 3 == 0;
    // f runs from 0 to 0.99, so it includes the case where every component is kept.
    const double f = (rng() % 100) / 100.0;
    ASSERT_EQ(masks::keepMain(m, f), refKeepMain(m, f)) << trial;
    // The flood runs through the clear cells, about two in three, and the set ones act as walls.
    auto pass = [&](std::int64_t i) { return m.B[std::size_t(i)] == 0; };
    ASSERT_EQ(masks::floodBorders(w, h, pass), refFlood(w, h, pass)) << trial;
  }
}

}  // namespace
