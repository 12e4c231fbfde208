#pragma once
// Internal helpers of the views package (not part of its interface).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imgx/image.hpp"

namespace brisvane::views::detail {

// Rounds half away from zero (as std::round) and clamps to [lo, hi]; NaN gives lo.
inline std::int64_t roundClamp(double v, std::int64_t lo, std::int64_t hi) {
  if (!(v >= static_cast<double>(lo))) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  auto i = static_cast<std::int64_t>(v);  // truncation toward zero
  const double frac = v - static_cast<double>(i);  // exact
  if (frac >= 0.5) ++i;
  else if (frac <= -0.5) --i;
  return std::clamp(i, lo, hi);
}

// A colour buffer (three floats per pixel, 0…255) as an opaque picture: each byte is the
// value clamped to 0…255 and rounded.
inline imgx::Image opaqueFrom(const std::vector<float>& col, int w, int h) {
  imgx::Image img = imgx::Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.rowRel(y);
    const float* s = col.data() + std::size_t(y) * std::size_t(w) * 3;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) p[4 * x + c] = static_cast<std::uint8_t>(roundClamp(s[3 * x + c], 0, 255));
      p[4 * x + 3] = 255;
    }
  }
  return img;
}

}  // namespace brisvane::views::detail
