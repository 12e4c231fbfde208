#pragma once
// The canonical picture: 8-bit non-premultiplied RGBA, rows top to bottom, 4 bytes per
// pixel, with a row stride. An Image is a handle: copies share the same pixels, and
// sub() gives a view of a rectangle of them (with the rectangle's own bounds). Operations
// that may hand back their input (ToNRGBA, Resize) therefore return a shared handle;
// treat returned images as read-only unless you made them yourself.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace brisvane::imgx {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Half-open rectangle [x0, x1) × [y0, y1).
struct Rect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;

  int dx() const { return x1 - x0; }
  int dy() const { return y1 - y0; }
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  Rect intersect(const Rect& o) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct RGBA {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

class Image {
 public:
  Image() = default;
  // A new width × height picture with origin (0, 0), transparent black.
  Image(int width, int height);
  // The same, every pixel set to fill.
  Image(int width, int height, RGBA fill);
  // A new picture whose pixels are left unset (for code that writes every pixel).
  static Image uninitialized(int width, int height);

  const Rect& bounds() const { return bounds_; }
  int width() const { return bounds_.dx(); }
  int height() const { return bounds_.dy(); }
  // Bytes from one row to the next.
  std::ptrdiff_t stride() const { return stride_; }
  bool empty() const { return bounds_.empty(); }
  // True when the bounds start at (0, 0).
  bool atOrigin() const { return bounds_.x0 == 0 && bounds_.y0 == 0; }
  // True when the rows follow each other without padding.
  bool contiguous() const { return stride_ == std::ptrdiff_t(width()) * 4; }

  // First pixel of row y (y in absolute coordinates, inside the bounds).
  std::uint8_t* row(int y) { return first_ + std::ptrdiff_t(y - bounds_.y0) * stride_; }
  const std::uint8_t* row(int y) const { return first_ + std::ptrdiff_t(y - bounds_.y0) * stride_; }
  // Row r counted from the top of the bounds.
  std::uint8_t* rowRel(int r) { return first_ + std::ptrdiff_t(r) * stride_; }
  const std::uint8_t* rowRel(int r) const { return first_ + std::ptrdiff_t(r) * stride_; }
  std::uint8_t* pixel(int x, int y) { return row(y) + std::ptrdiff_t(x - bounds_.x0) * 4; }
  const std::uint8_t* pixel(int x, int y) const { return row(y) + std::ptrdiff_t(x - bounds_.x0) * 4; }

  // Pixel at (x, y) in absolute coordinates; outside the bounds gives transparent black.
  RGBA at(int x, int y) const;
  // Sets (x, y) in absolute coordinates; outside the bounds is ignored.
  void set(int x, int y, RGBA c);

  // A view of r ∩ bounds() sharing these pixels (its bounds are that intersection).
  Image sub(const Rect& r) const;
  // A deep copy of the visible pixels with origin (0, 0).
  Image clone() const;
  // True when both handles look at the same pixel storage.
  bool sharesPixelsWith(const Image& o) const { return buf_ && buf_ == o.buf_; }

 private:
  std::shared_ptr<std::uint8_t[]> buf_;
  std::uint8_t* first_ = nullptr;  // pixel (bounds_.x0, bounds_.y0)
  Rect bounds_;
  std::ptrdiff_t stride_ = 0;
};

// Sets every pixel of dst to c.
void Fill(Image& dst, RGBA c);

enum class DrawOp { Copy, Over };

// Draws src onto dst with src's top-left pixel at `at` (dst coordinates), clipped to dst:
// Copy replaces the pixels, Over composites source-over (non-premultiplied arithmetic).
void Draw(Image& dst, Point at, const Image& src, DrawOp op);

}  // namespace brisvane::imgx
