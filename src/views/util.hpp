#pragma once
// Internal helpers of the views package (not part of its interface).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imgx/image.hpp"

namespace brisvane::views::detail {

// Rounds half away from zero (as std::round) and clamps to [lo, hi]; NaN gives lo. Clamping
// first gives the same result for integer bounds; no branches.
inline std::int64_t roundClamp(double v, std::int64_t lo, std::int64_t hi) {
  const double c = std::max(static_cast<double>(lo), std::min(v, static_cast<double>(hi)));
  auto i = static_cast<std::int64_t>(c);        // truncation toward zero
  const double frac = c - static_cast<double>(i);  // exact
  i += static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
  return i;
}

// A colour value rounded half away from zero and clamped to 0…255.
inline std::uint8_t byteOf(float v) {
  const float c = std::max(0.0f, std::min(v, 255.0f));  // NaN gives 0
  auto i = static_cast<int>(c);
  i += c - static_cast<float>(i) >= 0.5f;
  return static_cast<std::uint8_t>(i);
}

// A colour buffer (three floats per pixel, 0…255) as an opaque picture: each byte is the
// value clamped to 0…255 and rounded.
inline imgx::Image opaqueFrom(const std::vector<float>& col, int w, int h) {
  imgx::Image img = imgx::Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.rowRel(y);
    const float* s = col.data() + std::size_t(y) * std::size_t(w) * 3;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) p[4 * x + c] = byteOf(s[3 * x + c]);
      p[4 * x + 3] = 255;
    }
  }
  return img;
}

}  // namespace brisvane::views::detail
