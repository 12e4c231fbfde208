#pragma once
// Object masks: which pixels of a picture belong to the object. Masks come from an alpha
// channel, a near-white background or a uniform background of any colour; they are
// reshaped by morphological filters and component cleaning, and PrepareReference turns a
// picture and its mask into the square, centred reference pictures of the 3D pipeline.
// Everything is pure computation: masks are plain values and operations return new ones.
// Fills and labelling use explicit stacks (no recursion), so large pictures are safe.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "imgx/image.hpp"
#include "support/error.hpp"

namespace brisvane::masks {

struct BBoxResult {
  imgx::Rect box;  // (min x, min y) to (max x + 1, max y + 1)
  bool ok = false; // false when no cell is set
};

struct Mask {
  std::int64_t W = 0;
  std::int64_t H = 0;
  std::vector<std::uint8_t> B;  // cell (x, y) is B[y·W + x]; 1 = object, 0 = background

  std::int64_t count() const;
  // count() over the number of cells (0 cells counted as 1).
  double Share() const;
  bool At(std::int64_t x, std::int64_t y) const { return B[std::size_t(y * W + x)] != 0; }
  BBoxResult BBox() const;
  // Opaque W × H picture: set cells white, clear cells black.
  imgx::Image Gray() const { return gray(); }
  imgx::Image gray() const;
  // Separable square min/max filter of radius size / 2: dilation with v = true, erosion
  // with v = false.
  Mask filter(int size, bool v) const;
  Mask resizeNearest(std::int64_t w, std::int64_t h) const;

  friend bool operator==(const Mask&, const Mask&) = default;
};

Mask NewMask(std::int64_t w, std::int64_t h);

// 4-connected fill from every s-th border cell (s = max(min(w, h) / 64, 1)) through cells
// whose index passes the test; gives the reached flags (w × h).
template <class Pass>
std::vector<std::uint8_t> floodBorders(std::int64_t w, std::int64_t h, Pass&& pass);

// Set cells of the object's coloured interior: non-white object cells, eroded.
Mask softMask(const imgx::Image& img, const Mask& m);
// The mask without light grey cells connected to the border (ground shadows).
Mask withoutShadow(const imgx::Image& img, const Mask& m);
// Whether the picture stands on a near-white background: two samples per step along each
// side (steps of a 128th of the side), white when red, green and blue all exceed 234 (alpha
// is not looked at); true when 80 % of the samples are white. False for an empty picture.
bool WhiteBorder(const imgx::Image& img);
// Object on a white or near-white background; tolerance on the background's darkness.
Mask ObjectMask(const imgx::Image& img, int tolerance);

struct FlaggedMask {
  Mask mask;
  bool ok = false;
};
// Cells with alpha ≥ 128; ok when more than 2 % of the pixels are below alpha 250.
FlaggedMask AlphaMask(const imgx::Image& img);
// Object on a plain background of any colour; ok false (and an empty mask) when less
// than 70 % of the border matches the background colour.
FlaggedMask UniformBgMask(const imgx::Image& img, int tolerance);
// The size UniformBgMask works at: the longer side brought down to 512 when larger.
imgx::Point uniformWorkSize(int w, int h);
// Keeps the 4-connected components holding at least `fraction` of the largest one's cells.
Mask keepMain(const Mask& m, double fraction);

struct Reference {
  imgx::Image flat;    // object over white, S × S, opaque
  imgx::Image cutout;  // object on transparent black, S × S
  Mask square;         // S × S
};
// Crops the object's box, scales its longer side to 70 % of side and centres it.
// Fails with "aucun objet trouvé dans l'image" when the box is empty or below 0.2 % of
// the picture.
support::Result<Reference> PrepareReference(const imgx::Image& img, const Mask& m, int side);

// ---------------------------------------------------------------------------------------

namespace detail {

struct Run {
  std::int64_t x0, x1, y;  // cells x0…x1 inclusive of row y, already taken
};

// Scanline fill: grows every run on the stack to all 4-connected cells for which
// take(index) is true. take must mark the cell so that it answers false afterwards. It is
// called for every 4-neighbour of every taken cell (some more than once) and for no other
// cell. The cells taken are those a cell-by-cell fill would take; whole runs are handled
// at once.
template <class Take>
void fillRuns(std::int64_t w, std::int64_t h, std::vector<Run>& stack, Take&& take) {
  while (!stack.empty()) {
    Run r = stack.back();
    stack.pop_back();
    const std::int64_t row = r.y * w;
    while (r.x0 > 0 && take(row + r.x0 - 1)) --r.x0;
    while (r.x1 + 1 < w && take(row + r.x1 + 1)) ++r.x1;
    for (std::int64_t ny : {r.y - 1, r.y + 1}) {
      if (ny < 0 || ny >= h) continue;
      const std::int64_t base = ny * w;
      std::int64_t x = r.x0;
      while (x <= r.x1) {
        if (!take(base + x)) {
          ++x;
          continue;
        }
        const std::int64_t start = x++;
        while (x <= r.x1 && take(base + x)) ++x;
        stack.push_back(Run{start, x - 1, ny});
      }
    }
  }
}

}  // namespace detail

namespace detail {

// The seeds of the border fill: every s-th border cell that take(index) accepts.
template <class Take>
void seedBorders(std::int64_t w, std::int64_t h, Take&& take, std::vector<Run>& stack) {
  if (w <= 0 || h <= 0) return;
  auto seed = [&](std::int64_t x, std::int64_t y) {
    if (take(y * w + x)) stack.push_back(Run{x, x, y});
  };
  const std::int64_t s = std::max<std::int64_t>(std::min(w, h) / 64, 1);
  for (std::int64_t x = 0; x < w; x += s) {
    seed(x, 0);
    seed(x, h - 1);
  }
  for (std::int64_t y = 0; y < h; y += s) {
    seed(0, y);
    seed(w - 1, y);
  }
}

// The border fill; take(index) tests and marks a cell as in fillRuns.
template <class Take>
void fillFromBorders(std::int64_t w, std::int64_t h, Take&& take) {
  std::vector<Run> stack;
  seedBorders(w, h, take, stack);
  fillRuns(w, h, stack, take);
}

}  // namespace detail

template <class Pass>
std::vector<std::uint8_t> floodBorders(std::int64_t w, std::int64_t h, Pass&& pass) {
  std::vector<std::uint8_t> reached(std::size_t(w > 0 && h > 0 ? w * h : 0), 0);
  detail::fillFromBorders(w, h, [&](std::int64_t i) {
    if (reached[std::size_t(i)] || !pass(i)) return false;
    reached[std::size_t(i)] = 1;
    return true;
  });
  return reached;
}

}  // namespace brisvane::masks
