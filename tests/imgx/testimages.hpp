#pragma once
// Small pictures and files made with the codecs directly, for the imgx tests.
#include <cstdint>
#include <string>
#include <vector>

#include "imgx/image.hpp"

namespace brisvane::imgx::testing {

struct PngSpec {
  int width = 1;
  int height = 1;
  int colorType = 6;  // PNG colour type: 0 gray, 2 RGB, 3 palette, 4 gray+alpha, 6 RGBA
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<std::uint8_t> rows;       // packed rows as stored in the file
  std::vector<std::uint8_t> palette;    // RGB triples
  std::vector<std::uint8_t> trns;       // palette alphas, or a 2-byte (gray) / 6-byte (RGB) key
};

std::string writePng(const PngSpec& s);

// JPEG from raw components: 1 (gray), 3 (RGB) or 4 (CMYK, written with an Adobe marker).
std::string writeJpeg(int width, int height, int components, const std::vector<std::uint8_t>& data,
                      bool progressive = false, int quality = 95);

// A PNG file made of the signature and an IHDR chunk only.
std::string pngHeaderOnly(std::uint32_t w, std::uint32_t h);

// An opaque picture with smooth but varied content.
Image pattern(int w, int h);

// Same size and the same four bytes in every pixel.
bool samePixels(const Image& a, const Image& b);

}  // namespace brisvane::imgx::testing
