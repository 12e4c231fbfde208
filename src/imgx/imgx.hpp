#pragma once
// Raster helpers shared by the jobs and the mesh texturing code: safe decoding of
// untrusted PNG/JPEG bytes into the canonical picture, resampling, the seam tools used
// for tileable textures, and encoders with fixed settings. Nothing here keeps state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imgx/image.hpp"
#include "support/error.hpp"

namespace brisvane::imgx {

// Largest accepted side and pixel count of a decoded picture.
inline constexpr int kMaxSide = 16384;
inline constexpr long long kMaxPixels = 67'108'864;

// Width × height floats in row-major order, each from 0 to 1.
using WeightMap = std::vector<float>;

enum class Format { PNG, JPEG };

struct Header {
  Format format = Format::PNG;
  int width = 0;
  int height = 0;
};

// Reads only the format and size. Anything but PNG or JPEG: "image: unknown format".
support::Result<Header> ReadHeader(std::string_view data);

// Decodes PNG or JPEG bytes. The size is checked on the header before any pixel memory
// is taken: "image trop grande" unless both sides are 1…16384 and the pixel count is at
// most 64 Mi. Truncated or corrupt data gives the codec's error.
support::Result<Image> Decode(std::string_view data);
// Decode with the longer side brought down to maxSide when larger (the other in proportion,
// at least 1): a JPEG is first decoded at the largest of 1/2, 1/4, 1/8 of its size that keeps
// maxSide, so a large picture never takes its full size in memory; a PNG is decoded whole,
// then resized. maxSide ≤ 0: Decode.
support::Result<Image> DecodeFit(std::string_view data, int maxSide);

// The picture itself when it already has origin (0, 0); otherwise a copy that has.
Image ToNRGBA(const Image& img);

// Output pixel (x, y) = input pixel ((x + dx) mod width, (y + dy) mod height).
Image ShiftOnly(const Image& img, int dx, int dy);
// ShiftOnly by half the width and half the height.
Image Roll(const Image& img);

// A vertical and a horizontal band of half-width r through the centre, feathered by
// three box blurs.
WeightMap CrossMask(int w, int h, int r);
// Separable mean filter with the window clamped to the map; in place.
void BoxBlur(WeightMap& m, int w, int h, int r);
// PNG of the picture whose alpha is (1 − map) × 255: transparent where the map is 1.
std::string WithHole(const Image& img, const WeightMap& m);
// a × w + b × (1 − w) per colour channel, opaque, with b's size.
Image Mix(const Image& a, const Image& b, const WeightMap& w);
// Opposite edges made to match by blending in the half-size roll over a band of
// `fraction` of the half size along each edge.
Image BlendTileable(const Image& img, double fraction);

// Area-averaging resample weighted by alpha (transparent pixels lend no colour).
// Same size: the picture itself (made canonical).
Image Resize(const Image& img, int w, int h);

// One 8-bit channel (data, row stride in bytes) of an opaque W × H picture resampled to
// w × h: the bytes Resize gives for that channel when every alpha is 255.
std::vector<std::uint8_t> ResizeChannel(const std::uint8_t* data, std::ptrdiff_t stride, int W, int H, int w,
                                        int h);

// Baseline JPEG of the picture painted over white.
std::string EncodeJPEG(const Image& img, int quality);
// PNG with the fastest and with the best compression.
std::string EncodePNG(const Image& img);
std::string EncodePNGBest(const Image& img);
// Thumbnails: the longer side brought down to 256 when larger.
std::string ThumbJPEG(const Image& img);
std::string ThumbPNG(const Image& img);
// The thumbnail size of a w × h picture.
Point ThumbSize(int w, int h);

// A Windows icon (ICO) holding each picture as a PNG entry (best compression), in the order
// given. Each picture is square, 1 to 256 pixels wide.
support::Result<std::string> EncodeICO(const std::vector<Image>& sizes);
// The entries of an ICO whose entries are all PNG, in file order; an error for anything else.
support::Result<std::vector<Image>> DecodeICO(std::string_view data);

}  // namespace brisvane::imgx
