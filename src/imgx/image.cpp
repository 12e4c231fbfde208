/*
 * Allocates pictures, cuts views out of them, and fills and composites pixels. New pictures start
 * in Image::uninitialized, which the two sized constructors and clone build on; sub instead shares
 * the storage and only moves the first pixel and the bounds. Since a view keeps its parent's
 * stride, the loops here work row by row and touch just the width of the bounds.
 */
#include "imgx/image.hpp"

#include <algorithm>
#include <cstring>

namespace brisvane::imgx {

// Every empty result becomes Rect{}: [0, 4) and [6, 8) would otherwise give x0 = 6, x1 = 4.
Rect Rect::intersect(const Rect& o) const {
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  if (r.empty()) return Rect{};
  return r;
}

Image Image::uninitialized(int width, int height) {
  Image img;
  if (width <= 0 || height <= 0) return img;
  std::size_t n = std::size_t(width) * std::size_t(height) * 4;
  img.buf_ = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  img.first_ = img.buf_.get();
  img.bounds_ = Rect{0, 0, width, height};
  img.stride_ = std::ptrdiff_t(width) * 4;
  return img;
}

Image::Image(int width, int height) : Image(uninitialized(width, height)) {
  if (first_) std::memset(first_, 0, std::size_t(stride_) * std::size_t(height));
}

Image::Image(int width, int height, RGBA fill) : Image(uninitialized(width, height)) {
  Fill(*this, fill);
}

RGBA Image::at(int x, int y) const {
  if (x < bounds_.x0 || x >= bounds_.x1 || y < bounds_.y0 || y >= bounds_.y1) return RGBA{};
  const std::uint8_t* p = pixel(x, y);
  return RGBA{p[0], p[1], p[2], p[3]};
}

void Image::set(int x, int y, RGBA c) {
  if (x < bounds_.x0 || x >= bounds_.x1 || y < bounds_.y0 || y >= bounds_.y1) return;
  std::uint8_t* p = pixel(x, y);
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

Image Image::sub(const Rect& r) const {
  Image v;
  Rect in = r.intersect(bounds_);
  if (in.empty() || !buf_) return v;
  v.buf_ = buf_;
  v.stride_ = stride_;
  v.bounds_ = in;
  // In a picture 10 pixels wide, a view from (2, 1) starts 1 × 40 + 2 × 4 = 48 bytes in.
  v.first_ = const_cast<std::uint8_t*>(pixel(in.x0, in.y0));
  return v;
}

Image Image::clone() const {
  Image out = uninitialized(width(), height());
  for (int r = 0; r < height(); ++r) std::memcpy(out.rowRel(r), rowRel(r), std::size_t(width()) * 4);
  return out;
}

void Fill(Image& dst, RGBA c) {
  const std::uint8_t px[4] = {c.r, c.g, c.b, c.a};
  for (int r = 0; r < dst.height(); ++r) {
    std::uint8_t* p = dst.rowRel(r);
    if (r > 0) {
      std::memcpy(p, dst.rowRel(0), std::size_t(dst.width()) * 4);
      continue;
    }
    for (int x = 0; x < dst.width(); ++x) std::memcpy(p + 4 * x, px, 4);
  }
}

void Draw(Image& dst, Point at, const Image& src, DrawOp op) {
  Rect target{at.x, at.y, at.x + src.width(), at.y + src.height()};
  Rect clip = target.intersect(dst.bounds());
  if (clip.empty()) return;
  const int n = clip.dx();
  for (int y = clip.y0; y < clip.y1; ++y) {
    std::uint8_t* d = dst.pixel(clip.x0, y);
    const std::uint8_t* s = src.pixel(src.bounds().x0 + (clip.x0 - at.x), src.bounds().y0 + (y - at.y));
    if (op == DrawOp::Copy) {
      // Views of one picture can overlap within a row, hence memmove.
      std::memmove(d, s, std::size_t(n) * 4);
      continue;
    }
    for (int i = 0; i < n; ++i, d += 4, s += 4) {
      const unsigned sa = s[3];
      if (sa == 255) {
        std::memcpy(d, s, 4);
        continue;
      }
      if (sa == 0) continue;
      const unsigned da = d[3];
      // Alpha and premultiplied colours scaled by 255 × 255.
      const unsigned keep = da * (255 - sa);
      // Not zero, since sa is at least 1 here. Colour 200 at alpha 128 over an opaque 100: keep =
      // 255 × 127 = 32385, outA = 65025, and the colour becomes 9799012 / 65025 = 150.
      const unsigned outA = sa * 255 + keep;
      for (int c = 0; c < 3; ++c) d[c] = std::uint8_t((s[c] * sa * 255 + d[c] * keep + outA / 2) / outA);
      d[3] = std::uint8_t((outA + 127) / 255);
    }
  }
}

}  // namespace brisvane::imgx
