/*
 * Checks an image library from the outside: byte strings go into Decode, DecodeFit or ReadHeader,
 * and the pixels, sizes or error messages that come out are compared with values worked out
 * beforehand. Encoders are checked by decoding their output again, so a fault in Decode can also
 * show up in the encoder, thumbnail and WithHole tests. Weight maps, resampling and drawing start
 * from small pictures whose results can be followed on paper, while Resize and BlendTileable are
 * also held against reference calculations written here. Random pixels come from fixed seeds, so a
 * failure repeats. Tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "imgx/imgx.hpp"
#include "testimages.hpp"

using namespace brisvane::imgx;
using namespace brisvane::imgx::testing;

namespace {

// A failed decode is recorded with EXPECT, because ASSERT needs a function that returns void. The
// caller then goes on with an empty Image, so one bad decode may be followed by further failures
// about size or pixels.
Image mustDecode(const std::string& data) {
  auto img = Decode(data);
  EXPECT_TRUE(img.has_value()) << (img ? "" : img.error().msg);
  return img ? *img : Image();
}

// ---- Decoding: limits, refusals, bad data --------------------------------------------

TEST(Decode, SizeLimitsAreCheckedOnTheHeader) {
  // Both the sides and the area are limited. 16384 × 4096 = 67108864 pixels passes, 8193 × 8192 =
  // 67117056 does not although its sides are short enough, and 16385 × 1 fails on its side alone.
  // A zero side gets the same message.
  struct Case {
    std::uint32_t w, h;
    bool tooLarge;
  };
  // A header-only file: anything that passes the size check then fails in the decoder.
  for (Case c : {Case{20000, 100, true}, Case{10000, 10000, true}, Case{16385, 1, true}, Case{1, 16385, true},
                 Case{0, 10, true}, Case{10, 0, true}, Case{0xffffffff, 1, true}, Case{16384, 4096, false},
                 Case{8193, 8192, true}, Case{1, 1, false}}) {
    // No case here can decode, since the files hold no pixel data. The message is what tells a
    // refusal by size from a failure further on.
    auto r = Decode(pngHeaderOnly(c.w, c.h));
    ASSERT_FALSE(r.has_value()) << c.w << "x" << c.h;
    if (c.tooLarge)
      EXPECT_EQ(r.error().msg, "image trop grande") << c.w << "x" << c.h;
    else
      EXPECT_NE(r.error().msg, "image trop grande") << c.w << "x" << c.h;
  }
}

TEST(Decode, JpegSizeIsReadFromTheFrameHeader) {
  // SOI, an APP0 segment to skip, then SOF0 announcing 100 rows of 20000 columns.
  const std::string big("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xc0\x00\x0b\x08\x00\x64\x4e\x20\x01\x01\x11\x00", 21);
  // In a frame header the height comes before the width: 00 64 is 100 rows and 4e 20 is 20000
  // columns. The string's explicit length of 21 is needed because a C string would end at the
  // first zero byte.
  auto r = Decode(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "image trop grande");
  // ReadHeader still reports the size of a picture that Decode refuses, so a caller can learn the
  // dimensions without the limit getting in the way.
  auto h = ReadHeader(big);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, Format::JPEG);
  EXPECT_EQ(h->width, 20000);
  EXPECT_EQ(h->height, 100);
}

TEST(Decode, OtherFormatsAndGarbageAreRefused) {
  struct Case {
    const char* name;
    std::string data;
    std::string msg;  // exact message, or a prefix ending in ':'
  };
  // Lengths are given explicitly in these strings because zero bytes inside them would otherwise
  // cut them short.
  const std::string webp("RIFF\x24\x00\x00\x00WEBPVP8 ", 16);
  const std::string gif("GIF89a\x01\x00\x01\x00\x00\x00\x00", 13);
  for (const Case& c : {Case{"webp", webp, "image: unknown format"}, Case{"gif", gif, "image: unknown format"},
                        Case{"empty", "", "image: unknown format"},
                        Case{"png signature only", std::string("\x89PNG\r\n\x1a\n", 8), "png:"},
                        Case{"jpeg SOI only", std::string("\xff\xd8", 2), "jpeg:"},
                        Case{"jpeg without frame", std::string("\xff\xd8\xff\xd9", 4), "jpeg:"}}) {
    auto r = Decode(c.data);
    ASSERT_FALSE(r) << c.name;
    // An entry of msg must not be empty, as back() is undefined on an empty string. rfind with
    // position 0 can match at the start only, which makes it a prefix test.
    if (c.msg.back() == ':')
      EXPECT_EQ(r.error().msg.rfind(c.msg, 0), 0u) << c.name << ": " << r.error().msg;
    else
      EXPECT_EQ(r.error().msg, c.msg) << c.name;
  }
}

TEST(Decode, TruncatedOrCorruptFilesGiveErrors) {
  const Image src = pattern(64, 48);
  const std::string png = EncodePNG(src);
  // Alpha is dropped here because the JPEG is written from three components a pixel.
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      RGBA c = src.at(x, y);
      rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
  const std::string jpeg = writeJpeg(64, 48, 3, rgb);
  const std::string prog = writeJpeg(64, 48, 3, rgb, true);
  // The whole files have to decode first; otherwise the failures below would say nothing about the
  // cuts.
  ASSERT_TRUE(Decode(png));
  ASSERT_TRUE(Decode(jpeg));
  ASSERT_TRUE(Decode(prog));
  for (const std::string* file : {&png, &jpeg, &prog}) {
    // The cuts fall at different stages. 30 bytes end inside a PNG's IHDR chunk, which runs to
    // byte 33 (8 of signature, 25 of chunk). Cutting 20 from the end takes away the 12-byte IEND
    // chunk and the tail of the chunk before it.
    for (std::size_t cut : {std::size_t(30), file->size() / 3, file->size() / 2, file->size() - 20}) {
      auto r = Decode(file->substr(0, cut));
      EXPECT_FALSE(r) << "cut at " << cut << " of " << file->size();
    }
  }
  // A flipped byte inside the pixel data of the PNG breaks its CRC.
  std::string bad = png;
  bad[bad.size() / 2] ^= 0x40;
  auto r = Decode(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("png:", 0), 0u) << r.error().msg;
}

// ---- Decoding: every PNG and JPEG layout ends up as RGBA ------------------------------

TEST(Decode, PngLayoutsBecomeCanonicalRGBA) {
  struct Case {
    const char* name;
    // Filled by position: width, height, PNG colour type, bit depth, interlacing, the packed rows
    // without filter bytes, the palette as RGB triples, and the tRNS bytes.
    PngSpec spec;
    std::vector<RGBA> want;  // row-major
  };
  std::vector<Case> cases;
  cases.push_back({"rgba", {2, 1, 6, 8, false, {10, 20, 30, 40, 50, 60, 70, 255}, {}, {}},
                   {{10, 20, 30, 40}, {50, 60, 70, 255}}});
  cases.push_back({"rgb", {2, 1, 2, 8, false, {1, 2, 3, 4, 5, 6}, {}, {}}, {{1, 2, 3, 255}, {4, 5, 6, 255}}});
  cases.push_back({"gray", {2, 1, 0, 8, false, {7, 200}, {}, {}}, {{7, 7, 7, 255}, {200, 200, 200, 255}}});
  cases.push_back({"gray+alpha", {1, 1, 4, 8, false, {9, 128}, {}, {}}, {{9, 9, 9, 128}}});
  // Samples are packed from the top bit down: 1, 0, 1 are the three pixels and the other five bits
  // pad the byte. A 1-bit sample is stretched to the full range, so 1 becomes 255.
  cases.push_back({"gray 1-bit", {3, 1, 0, 1, false, {0b10100000}, {}, {}},
                   {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}}});
  // The key is one 16-bit sample, high byte first, so {0, 6} means gray 6. The matching pixel gets
  // alpha 0 but keeps its colour.
  cases.push_back({"gray with key", {2, 1, 0, 8, false, {5, 6}, {}, {0, 6}}, {{5, 5, 5, 255}, {6, 6, 6, 0}}});
  // tRNS may be shorter than the palette. Entries 0 and 1 take alpha 0 and 100, and entry 2, which
  // has none, is opaque.
  cases.push_back({"palette+tRNS", {3, 1, 3, 8, false, {0, 1, 2}, {255, 0, 0, 0, 255, 0, 0, 0, 255}, {0, 100}},
                   {{255, 0, 0, 0}, {0, 255, 0, 100}, {0, 0, 255, 255}}});
  // Samples of 16 bits keep their high byte: 0x1234 becomes 0x12 and 0xffff becomes 0xff.
  cases.push_back({"rgba 16-bit", {1, 1, 6, 16, false, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xff, 0xff}, {}, {}},
                   {{0x12, 0x56, 0x9a, 0xff}}});
  {
    // At 5 × 4 the third Adam7 pass is empty, since it starts at row 4, and the second holds a
    // single pixel, in column 4. Every pixel has its own colour, so one put in the wrong place
    // shows.
    PngSpec s{5, 4, 2, 8, true, {}, {}, {}};
    std::vector<RGBA> want;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        s.rows.insert(s.rows.end(), {std::uint8_t(x * 40), std::uint8_t(y * 60), std::uint8_t(x + y)});
        want.push_back({std::uint8_t(x * 40), std::uint8_t(y * 60), std::uint8_t(x + y), 255});
      }
    cases.push_back({"interlaced", s, want});
  }
  for (const Case& c : cases) {
    Image img = mustDecode(writePng(c.spec));
    // The size must be right before the loop, which turns the index i into a column and a row by
    // the decoded width: in the 5-wide case, i = 7 is column 2 of row 1.
    ASSERT_EQ(img.width(), c.spec.width) << c.name;
    ASSERT_EQ(img.height(), c.spec.height) << c.name;
    EXPECT_TRUE(img.atOrigin());
    for (int i = 0; i < int(c.want.size()); ++i) {
      const RGBA got = img.at(i % img.width(), i / img.width());
      EXPECT_EQ(got, c.want[std::size_t(i)]) << c.name << " pixel " << i << ": " << int(got.r) << ","
                                             << int(got.g) << "," << int(got.b) << "," << int(got.a);
    }
  }
}

TEST(Decode, JpegGrayRgbAndCmyk) {
  // Flat colours survive JPEG almost exactly.
  std::vector<std::uint8_t> gray(16 * 16, 90);
  Image g = mustDecode(writeJpeg(16, 16, 1, gray));
  RGBA c = g.at(8, 8);
  EXPECT_NEAR(c.r, 90, 2);
  // The gray level may be off by a little, but the three channels must agree exactly because they
  // come from one component.
  EXPECT_EQ(c.r, c.g);
  EXPECT_EQ(c.g, c.b);
  EXPECT_EQ(c.a, 255);

  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < 16 * 16; ++i) rgb.insert(rgb.end(), {30, 160, 220});
  c = mustDecode(writeJpeg(16, 16, 3, rgb, true)).at(3, 12);
  // Slightly more room than for gray, as colour also goes through a rounded conversion to
  // brightness and colour differences.
  EXPECT_NEAR(c.r, 30, 3);
  EXPECT_NEAR(c.g, 160, 3);
  EXPECT_NEAR(c.b, 220, 3);

  // Adobe CMYK stores inverted inks: (255, 0, 0, 255) is no cyan, full magenta and
  // yellow, no black, i.e. red.
  std::vector<std::uint8_t> cmyk;
  for (int i = 0; i < 16 * 16; ++i) cmyk.insert(cmyk.end(), {255, 0, 0, 255});
  c = mustDecode(writeJpeg(16, 16, 4, cmyk)).at(8, 8);
  EXPECT_GE(c.r, 250);
  EXPECT_LE(c.g, 5);
  EXPECT_LE(c.b, 5);
}

// ---- Encoders and thumbnails ----------------------------------------------------------

TEST(Encode, PngRoundTripsExactly) {
  Image opaque = pattern(37, 23);
  Image alpha = pattern(37, 23);
  alpha.set(5, 5, RGBA{1, 2, 3, 0});
  alpha.set(6, 5, RGBA{200, 100, 50, 77});
  for (const Image* img : {&opaque, &alpha}) {
    EXPECT_TRUE(samePixels(mustDecode(EncodePNG(*img)), *img));
    EXPECT_TRUE(samePixels(mustDecode(EncodePNGBest(*img)), *img));
  }
  // A view with an offset encodes its own pixels.
  Image view = opaque.sub(Rect{10, 5, 20, 15});
  // The view covers 10 × 10 pixels and keeps the coordinates of its parent, while a decoded file
  // starts at (0, 0). ToNRGBA brings the expected side to the origin as well.
  EXPECT_TRUE(samePixels(mustDecode(EncodePNG(view)), ToNRGBA(view)));
}

TEST(Encode, JpegPaintsOverWhite) {
  Image red(8, 8, RGBA{255, 0, 0, 128});
  Image out = mustDecode(EncodeJPEG(red, 90));
  // Red at alpha 128 over white: green and blue are 255 × 127 / 255 = 127, and red stays 255. JPEG
  // has no alpha, so the decoded pixel is opaque.
  const RGBA c = out.at(4, 4);
  EXPECT_GE(c.r, 245);
  EXPECT_NEAR(c.g, 127, 6);
  EXPECT_NEAR(c.b, 127, 6);
  EXPECT_EQ(c.a, 255);
  // Transparent pixels come out white, opaque ones unchanged.
  Image mixed(16, 8, RGBA{0, 0, 0, 0});
  // The clear half is stored as black, so an encoder that ignored alpha would give black there,
  // not white. The halves meet at x = 8, a border of the 8-pixel JPEG blocks, which keeps the
  // brightness of one from rippling into the other.
  for (int y = 0; y < 8; ++y)
    for (int x = 8; x < 16; ++x) mixed.set(x, y, RGBA{20, 40, 200, 255});
  out = mustDecode(EncodeJPEG(mixed, 95));
  EXPECT_GE(out.at(2, 4).g, 245);
  EXPECT_NEAR(out.at(13, 4).b, 200, 8);
  EXPECT_NEAR(out.at(13, 4).r, 20, 8);
}

TEST(Encode, JpegQualityChangesSize) {
  Image img = pattern(128, 128);
  EXPECT_LT(EncodeJPEG(img, 30).size(), EncodeJPEG(img, 95).size());
  auto h = ReadHeader(EncodeJPEG(img, 82));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, Format::JPEG);
}

TEST(Encode, ThumbnailSizes) {
  struct Case {
    // Expected thumbnail size. The longer side comes down to 256 and the other is truncated, with
    // a minimum of 1: 10 × 256 / 1000 = 2.56 gives 2, 100 × 256 / 257 = 99.6 gives 99, and 3 × 256
    // / 5000 = 0.15 gives 1. Pictures that already fit, such as 100 × 50, are not enlarged.
    int w, h, tw, th;
  };
  for (Case c : {Case{1000, 10, 256, 2}, Case{10, 1000, 2, 256}, Case{100, 50, 100, 50}, Case{256, 256, 256, 256},
                 Case{300, 300, 256, 256}, Case{5000, 3, 256, 1}, Case{257, 100, 256, 99}}) {
    Image img(c.w, c.h, RGBA{10, 20, 30, 255});
    Image png = mustDecode(ThumbPNG(img));
    EXPECT_EQ(png.width(), c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(png.height(), c.th) << c.w << "x" << c.h;
    auto jpg = ReadHeader(ThumbJPEG(img));
    ASSERT_TRUE(jpg);
    EXPECT_EQ(jpg->format, Format::JPEG);
    EXPECT_EQ(jpg->width, c.tw);
    EXPECT_EQ(jpg->height, c.th);
  }
}

// ---- Canonical form, shifts ------------------------------------------------------------

TEST(Canonical, ToNRGBASharesOriginImagesAndCopiesViews) {
  Image img = pattern(10, 10);
  Image same = ToNRGBA(img);
  EXPECT_TRUE(same.sharesPixelsWith(img));
  // Rect holds two corners, the second one excluded: columns 3 to 7 and rows 4 to 9, hence 5 × 6.
  // The view goes on using the parent's coordinates, and the copy starts again at 0, so its (4, 5)
  // is the parent's (7, 9).
  Image view = img.sub(Rect{3, 4, 8, 10});
  EXPECT_EQ(view.bounds(), (Rect{3, 4, 8, 10}));
  Image copy = ToNRGBA(view);
  EXPECT_FALSE(copy.sharesPixelsWith(img));
  EXPECT_TRUE(copy.atOrigin());
  ASSERT_EQ(copy.width(), 5);
  ASSERT_EQ(copy.height(), 6);
  EXPECT_EQ(copy.at(0, 0), img.at(3, 4));
  EXPECT_EQ(copy.at(4, 5), img.at(7, 9));
  // Views clip to the picture.
  EXPECT_EQ(img.sub(Rect{8, 8, 20, 20}).bounds(), (Rect{8, 8, 10, 10}));
  EXPECT_TRUE(img.sub(Rect{20, 20, 30, 30}).empty());
}

TEST(Shift, WrapsAround) {
  Image img = pattern(6, 4);
  struct Case {
    int dx, dy;
  };
  // The shift says where a pixel is read from: output (x, y) takes input (x + dx, y + dy), so a
  // positive dx moves the picture left. The expected index takes the remainder twice because %
  // keeps the sign in C++: for x = 0 and dx = -2, -2 % 6 is -2, and adding 6 gives column 4.
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{0, 3}, Case{-2, 5}, Case{13, -7}}) {
    Image s = ShiftOnly(img, c.dx, c.dy);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_EQ(s.at(x, y), img.at(((x + c.dx) % 6 + 6) % 6, ((y + c.dy) % 4 + 4) % 4)) << c.dx << "," << c.dy;
  }
  // Roll twice on even sizes is the identity; on odd sizes it is not.
  EXPECT_TRUE(samePixels(Roll(Roll(img)), img));
  // Roll shifts by half the size, rounded down. For width 5 that is 2, so two rolls move the
  // picture by 4 columns and not by the full 5.
  Image odd = pattern(5, 4);
  EXPECT_FALSE(samePixels(Roll(Roll(odd)), odd));
  EXPECT_EQ(Roll(odd).at(0, 0), odd.at(2, 2));
}

// ---- Weight maps -----------------------------------------------------------------------

TEST(Weights, BoxBlurClampsItsWindow) {
  WeightMap m{0, 3, 6, 0, 0, 0};  // 3 × 2
  BoxBlur(m, 3, 2, 1);
  // Rows: (0+3)/2, (0+3+6)/3, (3+6)/2 = 1.5, 3, 4.5 on the first row, 0 on the second;
  // columns then average the two rows.
  const float want[] = {0.75f, 1.5f, 2.25f, 0.75f, 1.5f, 2.25f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(m[std::size_t(i)], want[i]) << i;
  WeightMap same{0.25f, 0.5f};
  // With radius 0 the window is the cell itself, so the map must come back unchanged.
  BoxBlur(same, 2, 1, 0);
  EXPECT_FLOAT_EQ(same[0], 0.25f);
  EXPECT_FLOAT_EQ(same[1], 0.5f);
}

TEST(Weights, CrossMaskIsFeatheredBands) {
  const int n = 1024;
  // The band reaches 64 pixels to the left of the centre: 512 - 64 = 448. Three blurs of radius 21
  // then spread its edge by 63 pixels each way.
  WeightMap m = CrossMask(n, n, 64);
  auto at = [&](int x, int y) { return m[std::size_t(y) * n + x]; };
  EXPECT_FLOAT_EQ(at(512, 100), 1.0f);   // vertical band
  EXPECT_FLOAT_EQ(at(100, 512), 1.0f);   // horizontal band
  // At the top border the blur window is cut off and averages just the cells it has, so the band
  // keeps its full weight there and does not fade.
  EXPECT_FLOAT_EQ(at(511, 0), 1.0f);
  EXPECT_FLOAT_EQ(at(100, 100), 0.0f);   // far from both
  EXPECT_FLOAT_EQ(at(900, 20), 0.0f);
  // The edge of the band (x = 448) ramps smoothly over three blurs of radius 21.
  EXPECT_NEAR(at(448, 100), 0.5f, 0.05f);
  // Walks from the middle of the band outwards; weights may only fall. The steepest step of three
  // 43-wide boxes is about 0.75 / 43 = 0.017, well under the 0.05 allowed, whereas an edge left
  // unblurred would drop by 1 at once.
  float prev = 1.0f;
  for (int x = 512; x >= 360; --x) {
    EXPECT_LE(at(x, 100), prev + 1e-6f) << x;
    EXPECT_GE(at(x, 100), 0.0f);
    EXPECT_LE(prev - at(x, 100), 0.05f) << "step too sharp at " << x;
    prev = at(x, 100);
  }
  // Pins the exact reach. At 63 pixels from the edge one band cell still counts, with weight 1 /
  // 43³, about 0.0000126, which is above the threshold; at 64 pixels none does.
  EXPECT_LT(at(448 - 64, 100), 1e-6f);
  EXPECT_GT(at(448 - 63, 100), 1e-6f);
}

TEST(Weights, WithHoleCutsAlpha) {
  Image img(4, 3, RGBA{9, 8, 7, 255});
  struct Case {
    float w;
    std::uint8_t alpha;
  };
  // Alpha is 255 × (1 - w), rounded: 127.5 gives 128 and 191.25 gives 191. The opaque input makes
  // the factor directly visible.
  for (Case c : {Case{0.0f, 255}, Case{1.0f, 0}, Case{0.5f, 128}, Case{0.25f, 191}}) {
    // WithHole returns an encoded file, not an Image, and takes one weight per pixel: 12 for 4 ×
    // 3. Colour must survive even where alpha becomes 0.
    Image out = mustDecode(WithHole(img, WeightMap(12, c.w)));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(out.at(x, y).a, c.alpha) << c.w;
        EXPECT_EQ(out.at(x, y).r, 9);
      }
  }
  // The input is left alone.
  EXPECT_EQ(img.at(0, 0).a, 255);
}

TEST(Weights, MixRoundsAndIsOpaque) {
  Image a(2, 1, RGBA{200, 1, 255, 10});
  Image b(2, 1, RGBA{100, 0, 0, 20});
  // The weight belongs to the first picture and the rest goes to the second: 200 × 0.25 + 100 ×
  // 0.75 = 125. The input alphas 10 and 20 do not enter the result.
  Image out = Mix(a, b, WeightMap{0.25f, 0.5f});
  EXPECT_EQ(out.at(0, 0), (RGBA{125, 0, 64, 255}));   // 63.75 → 64, 0.25 → 0
  EXPECT_EQ(out.at(1, 0), (RGBA{150, 1, 128, 255}));  // 0.5 → 1, 127.5 → 128
}

TEST(Weights, BlendTileableKeepsTheMiddle) {
  const int n = 1024;
  Image img(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      img.set(x, y, RGBA{std::uint8_t((x * 13 + y) & 255), std::uint8_t((x ^ y) & 255), std::uint8_t(y & 255), 255});
  // The fraction is taken of half the size, so 0.25 of 512 gives a border of 128 pixels. Columns
  // and rows 128 to 895 have weight 0 for the shifted picture and must stay bit for bit the same.
  Image out = BlendTileable(img, 0.25);
  for (int y = 128; y <= 895; ++y)
    for (int x = 128; x <= 895; ++x)
      if (out.at(x, y) != img.at(x, y)) {
        // Stops at the first difference, as the area holds 768 × 768 pixels and each could add a
        // message.
        ADD_FAILURE() << "changed at " << x << "," << y;
        return;
      }
  // On the very edge the shifted picture has full weight, so column 0 shows column 512. Row 512
  // lies in the middle, where the vertical pass changes nothing, which leaves the horizontal one
  // to be seen alone.
  EXPECT_EQ(out.at(0, 512), img.at(512, 512));
  EXPECT_EQ(out.at(512, 0), img.at(512, 512));
  // Opposite edges now continue each other: the first and last columns come from
  // neighbouring columns of the input.
  EXPECT_EQ(out.at(n - 1, 512), img.at(511, 512));
}

// ---- Resampling ------------------------------------------------------------------------

TEST(Resize, SameSizeReturnsTheInput) {
  Image img = pattern(7, 5);
  EXPECT_TRUE(Resize(img, 7, 5).sharesPixelsWith(img));
  // A view of matching size cannot simply be handed back, since the result has to start at the
  // origin.
  Image view = img.sub(Rect{1, 1, 4, 4});
  Image r = Resize(view, 3, 3);
  EXPECT_TRUE(r.atOrigin());
  EXPECT_EQ(r.at(0, 0), img.at(1, 1));
}

TEST(Resize, TransparentPixelsLendNoColour) {
  Image img(3, 1);
  img.set(0, 0, RGBA{200, 0, 100, 255});
  img.set(1, 0, RGBA{7, 7, 7, 0});
  img.set(2, 0, RGBA{100, 50, 0, 255});
  // Colours are weighted by alpha, so the clear pixel's 7s must not count: red is (200 + 100) / 2
  // = 150. Alpha is averaged over all three pixels: 2 × 255 / 3 = 170.
  Image out = Resize(img, 1, 1);
  EXPECT_EQ(out.at(0, 0), (RGBA{150, 25, 50, 170}));
  // All transparent: black and transparent.
  EXPECT_EQ(Resize(Image(4, 4, RGBA{9, 9, 9, 0}), 2, 2).at(1, 1), (RGBA{0, 0, 0, 0}));
}

TEST(Resize, AreaWeights) {
  // 2 → 3 columns: the middle output pixel covers half of each input pixel.
  Image img(2, 1);
  img.set(0, 0, RGBA{0, 0, 0, 255});
  img.set(1, 0, RGBA{254, 100, 50, 255});
  // Each output column spans 2/3 of an input column: 0 to 0.67, 0.67 to 1.33 and 1.33 to 2. The
  // outer two lie within one input pixel and copy it; the middle one gives 254 / 2 = 127.
  Image out = Resize(img, 3, 1);
  EXPECT_EQ(out.at(0, 0), (RGBA{0, 0, 0, 255}));
  EXPECT_EQ(out.at(1, 0), (RGBA{127, 50, 25, 255}));
  EXPECT_EQ(out.at(2, 0), (RGBA{254, 100, 50, 255}));
  // 4 × 4 → 2 × 2 averages blocks; weighted alpha with a half-transparent pixel.
  Image q(4, 4, RGBA{100, 100, 100, 255});
  q.set(0, 0, RGBA{0, 0, 0, 51});
  Image down = Resize(q, 2, 2);
  // Colour (0×0.2 + 3×100) / 3.2 = 93.75; alpha 3.2 × 255 / 4 = 204.
  EXPECT_EQ(down.at(0, 0), (RGBA{94, 94, 94, 204}));
  EXPECT_EQ(down.at(1, 1), (RGBA{100, 100, 100, 255}));
  // Upscaling a flat picture keeps it flat, including uneven ratios.
  Image flat = Resize(Image(3, 7, RGBA{12, 34, 56, 255}), 11, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(flat.at(x, y), (RGBA{12, 34, 56, 255}));
}

TEST(Draw, CopyAndOver) {
  Image dst(4, 4, RGBA{255, 255, 255, 255});
  Image src(2, 2, RGBA{255, 0, 0, 128});
  Draw(dst, Point{3, 3}, src, DrawOp::Over);  // clipped to one pixel
  // Green is 0 × 128 / 255 + 255 × 127 / 255 = 127. The opaque background keeps the result opaque.
  EXPECT_EQ(dst.at(3, 3), (RGBA{255, 127, 127, 255}));
  EXPECT_EQ(dst.at(2, 2), (RGBA{255, 255, 255, 255}));
  // Clipping at the top left has to skip source pixels as well: just source (1, 1) lands, on (0,
  // 0). Copy replaces the pixel with its alpha, so 128 is stored and nothing is blended.
  Draw(dst, Point{-1, -1}, src, DrawOp::Copy);
  EXPECT_EQ(dst.at(0, 0), (RGBA{255, 0, 0, 128}));
  EXPECT_EQ(dst.at(1, 1), (RGBA{255, 255, 255, 255}));
}

}  // namespace

namespace {

TEST(Resize, OneChannelMatchesTheOpaquePicture) {
  // One generator runs through all the cases, so adding or reordering cases changes the pixels of
  // those after them.
  std::mt19937 rng(3);
  struct Case {
    int W, H, w, h;
    bool blocky = false;  // a mask's 0 and 255 in large regions (with a few odd bytes), not noise
  };
  for (Case c : {Case{17, 9, 5, 4}, Case{10, 10, 23, 31}, Case{100, 50, 1434, 717}, Case{7, 3, 7, 3},
                 Case{64, 64, 63, 65}, Case{300, 200, 271, 181, true}, Case{90, 70, 13, 11, true},
                 Case{40, 30, 97, 61, true}}) {
    Image img(c.W, c.H);
    std::vector<std::uint8_t> chan(std::size_t(c.W) * c.H);
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) {
        // Distances scaled so that the mask is an ellipse around the centre, with radii of 30% of
        // the width and 35% of the height.
        const double dx = (x - c.W * 0.5) / (c.W * 0.3), dy = (y - c.H * 0.5) / (c.H * 0.35);
        const std::uint8_t disc = dx * dx + dy * dy < 1 ? 255 : 0;
        // Noise is about a third 0, a third 255 and a third random bytes, which brings in the
        // extremes as well as values between. In blocky pictures about one pixel in 200 is
        // replaced by a random byte.
        const std::uint8_t v = c.blocky ? (rng() % 200 == 0 ? std::uint8_t(rng()) : disc)
                                        : rng() % 3 == 0 ? 0 : rng() % 2 ? 255 : std::uint8_t(rng());
        chan[std::size_t(y) * c.W + x] = v;
        // With full alpha everywhere the alpha weighting cancels out, which is why the red channel
        // can serve as the reference for ResizeChannel.
        img.set(x, y, RGBA{v, 0, 0, 255});
      }
    const Image r = Resize(img, c.w, c.h);
    const auto one = ResizeChannel(chan.data(), c.W, c.W, c.H, c.w, c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        ASSERT_EQ(one[std::size_t(y) * c.w + x], r.at(x, y).r) << c.W << "x" << c.H << " at " << x << "," << y;
  }
}

// The area resample pixel by pixel as it is defined: per source row the overlap-weighted sums
// along x (colour × alpha/255 × overlap and alpha/255 × overlap, the cells in order), those
// summed down the covered rows by their overlaps, then colour over the alpha sum and the alpha
// sum × 255 over the area, clamped and rounded half up. Resize gives these bytes exactly, so
// that the coverage resample (and any result kept from before) can rely on them.
struct Cells {
  std::vector<std::vector<std::pair<int, double>>> of;  // per output index: (cell, overlap)
  std::vector<double> total;
};
// Lists, for each output pixel along one axis, the input cells it covers and by how much. From 2
// to 3, output 1 spans 0.667 to 1.333 and gets cells 0 and 1 with 0.333 each, total 0.667.
Cells areaCells(int src, int dst) {
  Cells c;
  const double ratio = double(src) / double(dst);
  for (int i = 0; i < dst; ++i) {
    // Both ends are multiplied out from the index instead of being added up, so rounding does not
    // pile up and one pixel's end is exactly the next one's start.
    const double a = ratio * i, b = ratio * (i + 1);
    c.of.emplace_back();
    double sum = 0;
    // Capping at src keeps the last pixel inside the picture when ratio × dst rounds to slightly
    // more than src.
    for (int k = int(a); k < std::min(int(std::ceil(b)), src); ++k) {
      const double ov = std::min(double(k + 1), b) - std::max(double(k), a);
      if (ov <= 0) continue;
      c.of.back().emplace_back(k, ov);
      sum += ov;
    }
    c.total.push_back(sum);
  }
  return c;
}

RGBA areaPixel(const Image& img, const Cells& xs, const Cells& ys, int x, int y) {
  double s[4] = {0, 0, 0, 0};
  bool first = true;
  for (auto [row, ovy] : ys.of[std::size_t(y)]) {
    double t[4] = {0, 0, 0, 0};
    for (auto [col, ovx] : xs.of[std::size_t(x)]) {
      // Cells count from the picture's own corner, but at() takes the coordinates of the parent,
      // so a view needs its bounds added.
      const RGBA p = img.at(img.bounds().x0 + col, img.bounds().y0 + row);
      // The order of these operations is part of the definition. Floating-point results depend on
      // it, and a different grouping could tip a value to the next byte.
      const double wa = p.a / 255.0 * ovx;
      t[0] += p.r * wa, t[1] += p.g * wa, t[2] += p.b * wa, t[3] += wa;
    }
    for (int c = 0; c < 4; ++c) s[c] = first ? t[c] * ovy : s[c] + t[c] * ovy;
    first = false;
  }
  // Clamping before the 0.5 is added keeps the largest value at 255.5, which truncates to 255;
  // 93.75 becomes 94.25 and then 94.
  auto byte = [](double v) { return std::uint8_t(std::clamp(v, 0.0, 255.0) + 0.5); };
  const double area = xs.total[std::size_t(x)] * ys.total[std::size_t(y)];
  // With no alpha under the pixel there is nothing to divide by, so the colour is set to black.
  if (s[3] <= 0) return RGBA{0, 0, 0, area > 0 ? byte(s[3] * 255 / area) : std::uint8_t(0)};
  return RGBA{byte(s[0] / s[3]), byte(s[1] / s[3]), byte(s[2] / s[3]), area > 0 ? byte(s[3] * 255 / area) : std::uint8_t(0)};
}

TEST(Resize, BytesOfTheAreaSums) {
  enum Alpha { Opaque, Noise, Holes, ClearRows };
  struct Case {
    int W, H, w, h;
    Alpha alpha;
    bool view;  // a sub-picture of a larger one, read in place
  };
  // Uneven reductions (as the reference crop), whole ones, enlargements, reductions by more
  // than four cells a pixel each way, single pixels; opaque pictures, any alpha, transparent
  // holes and fully transparent rows.
  for (Case c : {Case{135, 158, 123, 143, Opaque, false}, Case{135, 158, 123, 143, Noise, true},
                 Case{40, 30, 20, 10, Opaque, false}, Case{40, 30, 20, 10, Holes, true}, Case{7, 5, 23, 17, Noise, false},
                 Case{7, 5, 23, 17, Opaque, true}, Case{100, 90, 11, 9, Opaque, false}, Case{100, 90, 11, 9, Holes, false},
                 Case{61, 47, 29, 31, ClearRows, true}, Case{33, 21, 1, 1, Noise, false}, Case{1, 1, 5, 3, Opaque, false},
                 Case{64, 64, 63, 65, Holes, true}, Case{512, 384, 61, 47, Noise, false},
                 Case{512, 384, 97, 71, Opaque, true}, Case{300, 200, 271, 181, ClearRows, false}}) {
    // The seed depends on the case, not on its place in the list, so cases can be added or moved
    // without changing the pixels of the others.
    std::mt19937 rng(unsigned(c.W * 131 + c.h));
    // Leaves a margin around the view, which starts at (4, 3): four columns on the left, two on
    // the right, three rows above and two below. The margin is random too, so reading beyond the
    // view is likely to change a byte.
    Image big(c.W + 6, c.H + 5);
    for (int y = 0; y < big.height(); ++y)
      for (int x = 0; x < big.width(); ++x) {
        // Clear rows are counted in the large picture, so in a view that starts at row 3 the first
        // of them is the view's row 2.
        const std::uint8_t a = c.alpha == Noise       ? std::uint8_t(rng())
                               : c.alpha == Holes     ? (rng() % 4 == 0 ? std::uint8_t(0) : std::uint8_t(255))
                               : c.alpha == ClearRows ? (y % 4 == 1 ? std::uint8_t(0) : std::uint8_t(255))
                                                      : std::uint8_t(255);
        // Values in a braced list are evaluated from left to right, so the random bytes go to red,
        // green and blue in a fixed order, after any draw for alpha.
        big.set(x, y, RGBA{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), a});
      }
    const Image img = c.view ? big.sub(Rect{4, 3, 4 + c.W, 3 + c.H}) : big.sub(Rect{0, 0, c.W, c.H}).clone();
    const Image r = Resize(img, c.w, c.h);
    ASSERT_EQ(r.width(), c.w);
    ASSERT_EQ(r.height(), c.h);
    const Cells xs = areaCells(c.W, c.w), ys = areaCells(c.H, c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        ASSERT_EQ(r.at(x, y), areaPixel(img, xs, ys, x, y))
            << c.W << "x" << c.H << " to " << c.w << "x" << c.h << " at " << x << "," << y;
  }
}

}  // namespace

namespace {

// BlendTileable is Mix of the half-width shift with horizontal edge weights, then Mix of
// the half-height shift of that with vertical ones.
TEST(Weights, BlendTileableIsTwoMixes) {
  for (auto [w, h] : {std::pair{40, 30}, std::pair{33, 17}, std::pair{8, 9}}) {
    Image img(w, h);
    std::mt19937 rng(unsigned(w * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        img.set(x, y, RGBA{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())});
    // Weight of the shifted picture: 1 at both ends, falling smoothly to 0. For n = 40 and f = 0.3
    // the ramp is 40 × 0.5 × 0.3 = 6 pixels long: pixel 0 has weight 1, pixel 3 has t = 0.5 and
    // weight 0.5, and from pixel 6 on it is 0.
    auto weights = [](int n, double f) {
      std::vector<float> out;
      for (int i = 0; i < n; ++i) {
        const double t = std::min(1.0, std::min(i, n - 1 - i) / (n * 0.5) / f);
        out.push_back(float(1 - (3 - 2 * t) * t * t));
      }
      return out;
    };
    const auto hx = weights(w, 0.3), vy = weights(h, 0.3);
    WeightMap hm, vm;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        hm.push_back(hx[std::size_t(x)]);
        vm.push_back(vy[std::size_t(y)]);
      }
    const Image r = Mix(ShiftOnly(img, w / 2, 0), img, hm);
    // The second pass shifts and mixes r, not img; starting again from img would lose the edges
    // treated by the first pass.
    const Image want = Mix(ShiftOnly(r, 0, h / 2), r, vm);
    EXPECT_TRUE(samePixels(BlendTileable(img, 0.3), want)) << w << "x" << h;
  }
}

}  // namespace

#include <zlib.h>

namespace {

// Builds a PNG chunk: length, type, data, CRC, with numbers high byte first. The length counts the
// data alone, while the CRC covers type and data. The type must have four characters, since four
// bytes are read from it; with empty data the chunk is 12 bytes long.
std::string chunk(const char* type, const std::string& data) {
  std::string out;
  auto put32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 255);
  };
  put32(std::uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return out;
}

std::string deflateAll(const std::string& raw) {
  // n starts as the largest size the output can need and comes back from compress2 as the size
  // used, to which the string is then cut.
  uLongf n = compressBound(uLong(raw.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
  out.resize(n);
  return out;
}

// The 13 bytes are width, height, bit depth 8, the colour type, and three zeros for compression,
// filter method and no interlacing. Size and colour type are written unchecked, so a test can ask
// for values that a decoder has to refuse.
std::string ihdr(std::uint32_t w, std::uint32_t h, int colorType) {
  std::string d;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) d += char((v >> s) & 255);
  d += char(8);
  d += char(colorType);
  d += std::string(3, '\0');
  return chunk("IHDR", d);
}

const std::string kSig("\x89PNG\r\n\x1a\n", 8);

TEST(Decode, HostileFilesFailCleanly) {
  // Gray 4 × 2: each row is a filter byte and 4 pixels.
  const std::string rows = std::string("\0\1\2\3\4\0\5\6\7\10", 10);
  struct Case {
    const char* name;
    std::string file;
    bool decodes;
  };
  // Deflate shrinks this to around 8 KB, so a small file asks for much memory if the text is
  // unpacked. The picture itself is intact and must still decode.
  const std::string bomb(8 << 20, '\0');  // 8 MiB of zeros in a text chunk
  // Six bytes of pixel data hold the first row and just the filter byte of the second. 16384 ×
  // 4096 passes the size limit, but as RGBA it needs about 268 million bytes, and the stream holds
  // 1000. PNG does not define colour type 5.
  std::vector<Case> cases = {
      {"plain", kSig + ihdr(4, 2, 0) + chunk("IDAT", deflateAll(rows)) + chunk("IEND", ""), true},
      {"compressed text bomb",
       kSig + ihdr(4, 2, 0) + chunk("zTXt", std::string("k\0\0", 3) + deflateAll(bomb)) +
           chunk("IDAT", deflateAll(rows)) + chunk("IEND", ""),
       true},
      {"pixel data too short", kSig + ihdr(4, 2, 0) + chunk("IDAT", deflateAll(rows.substr(0, 6))) + chunk("IEND", ""),
       false},
      {"large size, little data", kSig + ihdr(16384, 4096, 6) + chunk("IDAT", deflateAll(std::string(1000, '\0'))) +
                                      chunk("IEND", ""),
       false},
      {"no IEND", kSig + ihdr(4, 2, 0) + chunk("IDAT", deflateAll(rows)), false},
      {"bad colour type", kSig + ihdr(4, 2, 5) + chunk("IDAT", deflateAll(rows)) + chunk("IEND", ""), false},
      {"no IDAT", kSig + ihdr(4, 2, 0) + chunk("IEND", ""), false},
  };
  // Starts from the first case, which therefore has to stay the plain file that decodes.
  std::string badCrc = cases[0].file;
  badCrc[badCrc.size() - 12 - 5] ^= 1;  // last byte of the IDAT chunk's CRC
  cases.push_back({"bad IDAT CRC", badCrc, false});
  for (const Case& c : cases) {
    auto r = Decode(c.file);
    EXPECT_EQ(r.has_value(), c.decodes) << c.name << ": " << (r ? "" : r.error().msg);
    if (r) {
      EXPECT_EQ(r->at(1, 0), (RGBA{2, 2, 2, 255})) << c.name;
      EXPECT_EQ(r->at(3, 1), (RGBA{8, 8, 8, 255})) << c.name;
    } else {
      EXPECT_EQ(r.error().msg.rfind("png: ", 0), 0u) << c.name << ": " << r.error().msg;
    }
  }
}

TEST(Decode, JpegClaimingALargeSizeRunsOutOfData) {
  // A real 64 × 64 JPEG whose frame header is patched to 12000 × 5000: the entropy data
  // ends long before the picture does.
  std::vector<std::uint8_t> rgb(64 * 64 * 3, 100);
  std::string f = writeJpeg(64, 64, 3, rgb);
  const std::size_t sof = f.find("\xff\xc0");
  // Checked before the patching below, which would otherwise write at a meaningless offset.
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come two of length and one of precision, so the height sits at
  // offsets 5 and 6 and the width at 7 and 8. 12000 × 5000 is 60 million pixels, within the
  // limits, so the refusal has to come from the decoder and not from the size check.
  f[sof + 5] = char(5000 >> 8), f[sof + 6] = char(5000 & 255);
  f[sof + 7] = char(12000 >> 8), f[sof + 8] = char(12000 & 255);
  auto h = ReadHeader(f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 12000);
  auto r = Decode(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("jpeg: ", 0), 0u) << r.error().msg;
}

}  // namespace

namespace {

// Large pictures decoded for a use that needs fewer pixels: the longer side brought down,
// the proportions kept, the colours those of the picture; small ones and maxSide 0 as Decode.
TEST(DecodeFit, LargePicturesComeDownToTheSide) {
  Image src(1000, 600, RGBA{200, 100, 50, 255});
  for (int y = 0; y < 600; ++y)
    for (int x = 500; x < 1000; ++x) src.set(x, y, RGBA{20, 40, 220, 255});
  struct Case {
    const char* what;
    std::string bytes;
    int maxSide, w, h;
  };
  // The short side is truncated: 600 × 256 / 1000 = 153.6 gives 153 and 600 × 333 / 1000 = 199.8
  // gives 199. A limit of 4000 does not enlarge the picture.
  const Case cases[] = {
      {"png", EncodePNG(src), 256, 256, 153},   {"jpeg", EncodeJPEG(src, 95), 256, 256, 153},
      {"jpeg 1/2", EncodeJPEG(src, 95), 500, 500, 300}, {"jpeg odd", EncodeJPEG(src, 95), 333, 333, 199},
      {"small", EncodePNG(src), 4000, 1000, 600}, {"no limit", EncodeJPEG(src, 95), 0, 1000, 600},
  };
  for (const Case& c : cases) {
    auto img = DecodeFit(c.bytes, c.maxSide);
    // The message may call error() directly because gtest evaluates it only when the check has
    // failed.
    ASSERT_TRUE(img) << c.what << ": " << img.error().msg;
    EXPECT_EQ(img->width(), c.w) << c.what;
    EXPECT_EQ(img->height(), c.h) << c.what;
    // Samples the middle of each half, far from the border at half width, where scaling and JPEG
    // mix the two colours.
    const RGBA left = img->at(img->width() / 4, img->height() / 2), right = img->at(3 * img->width() / 4, img->height() / 2);
    EXPECT_NEAR(left.r, 200, 6) << c.what;
    EXPECT_NEAR(right.b, 220, 6) << c.what;
  }
  // The header checks hold as in Decode.
  EXPECT_FALSE(DecodeFit("not a picture", 256));
}

}  // namespace
