// Base removal: flat slabs on the sides of the box, and the skirt around the foot.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "mesh/geom.hpp"
#include "mesh/geom_internal.hpp"

namespace brisvane::mesh {

namespace {

using detail::kInf;

double axis(const Vec3& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

std::vector<Face> withoutMarked(const std::vector<Face>& faces, const std::vector<std::uint8_t>& marked) {
  std::vector<Face> out;
  out.reserve(faces.size());
  for (const Face& f : faces)
    if (!marked[f.v[0]] && !marked[f.v[1]] && !marked[f.v[2]])
      out.push_back(f);
  return out;
}

struct Rect {
  double minU = kInf, maxU = -kInf, minV = kInf, maxV = -kInf;
  void add(double u, double v) {
    minU = std::min(minU, u);
    maxU = std::max(maxU, u);
    minV = std::min(minV, v);
    maxV = std::max(maxV, v);
  }
  double area() const { return (maxU - minU) * (maxV - minV); }
};

}  // namespace

std::vector<Face> StripPlates(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  std::vector<Face> cur = faces;
  const Box b = bounds(verts);
  const std::size_t n = verts.size();
  std::vector<std::uint8_t> slab(n), marked(n);
  for (int A = 0; A < 3; ++A) {
    const int U = (A + 1) % 3, V = (A + 2) % 3;
    const double T = axis(b.max, A) - axis(b.min, A);
    if (!(T > 0)) continue;
    for (int side = 0; side < 2; ++side) {
      const double K = side == 0 ? axis(b.min, A) : axis(b.max, A);
      std::size_t s = 0;
      Rect slabR, restR;
      for (std::size_t i = 0; i < n; ++i) {
        const Vec3& v = verts[i];
        bool on = std::fabs(axis(v, A) - K) < 0.03 * T;
        slab[i] = on;
        if (on) {
          ++s;
          slabR.add(axis(v, U), axis(v, V));
        } else {
          restR.add(axis(v, U), axis(v, V));
        }
      }
      if (!(static_cast<double>(s) >= 0.05 * static_cast<double>(n)) || n - s < 50) continue;
      if (!(slabR.area() >= 1.6 * restR.area())) continue;
      const double wU = 0.03 * (restR.maxU - restR.minU), wV = 0.03 * (restR.maxV - restR.minV);
      const double loU = restR.minU - wU, hiU = restR.maxU + wU, loV = restR.minV - wV, hiV = restR.maxV + wV;
      bool any = false;
      for (std::size_t i = 0; i < n; ++i) {
        marked[i] = 0;
        if (!slab[i]) continue;
        const double u = axis(verts[i], U), v = axis(verts[i], V);
        if (u < loU || u > hiU || v < loV || v > hiV) {
          marked[i] = 1;
          any = true;
        }
      }
      if (any) cur = withoutMarked(cur, marked);
    }
  }
  return cur;
}

namespace {

// The vertices the faces use in the two lowest layers of an upright shape: the foot (below
// 3 % of the height) and the band above it (3 % to 13 %), with their boxes on X and Z.
struct SkirtLayers {
  std::vector<std::uint8_t> kind;  // 0: neither, 1: foot, 2: band
  Rect foot, band;                 // U = x, V = z
  std::size_t nFoot = 0, nBand = 0;
};

SkirtLayers skirtLayers(const std::vector<Vec3>& verts, const std::vector<Face>& faces, double minY, double h) {
  const std::size_t n = verts.size();
  std::vector<std::uint8_t> used(n, 0);
  for (const Face& f : faces) used[f.v[0]] = used[f.v[1]] = used[f.v[2]] = 1;
  SkirtLayers l;
  l.kind.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!used[i]) continue;
    const Vec3& v = verts[i];
    const double dy = v.y - minY;
    if (dy < 0.03 * h) {
      l.kind[i] = 1;
      ++l.nFoot;
      l.foot.add(v.x, v.z);
    } else if (dy >= 0.03 * h && dy < 0.13 * h) {
      l.kind[i] = 2;
      ++l.nBand;
      l.band.add(v.x, v.z);
    }
  }
  return l;
}

// Square cells of side c over the layers' box widened by three cells on each side: cell
// numbers 0…Ed on X and 0…Fd on Z (truncated, then clamped).
struct SkirtCells {
  double c, x0, z0, Ed, Fd;

  SkirtCells(const SkirtLayers& l, double bx, double bz) {
    c = std::max(bx, bz) / 24;
    const double w = 3 * c;
    x0 = std::min(l.foot.minU, l.band.minU) - w;
    z0 = std::min(l.foot.minV, l.band.minV) - w;
    Ed = std::ceil((std::max(l.foot.maxU, l.band.maxU) + w - x0) / c);
    Fd = std::ceil((std::max(l.foot.maxV, l.band.maxV) + w - z0) / c);
  }
  double cellOf(double p, double p0, double lim) const {
    double t = std::trunc((p - p0) / c);
    if (!(t >= 0)) t = 0;
    if (t > lim) t = lim;
    return t;
  }
  double cellX(const Vec3& v) const { return cellOf(v.x, x0, Ed); }
  double cellZ(const Vec3& v) const { return cellOf(v.z, z0, Fd); }
};

// A W × H grid of cells: walls, and the cells a flood from the open reached.
struct FloodGrid {
  std::int64_t W, H;
  std::vector<std::uint8_t> wall, reached;

  FloodGrid(std::int64_t w, std::int64_t h)
      : W(w), H(h), wall(static_cast<std::size_t>(w * h), 0), reached(wall.size(), 0) {}
  std::size_t at(std::int64_t ix, std::int64_t iz) const { return static_cast<std::size_t>(ix * H + iz); }

  // Walls the cells within 2 of (ix, iz), kept inside lo…hiA × lo…hiQ.
  void wallAround(std::int64_t ix, std::int64_t iz, std::int64_t lo, std::int64_t hiA, std::int64_t hiQ) {
    for (std::int64_t a = std::max<std::int64_t>(ix - 2, lo); a <= std::min(ix + 2, hiA); ++a)
      for (std::int64_t q = std::max<std::int64_t>(iz - 2, lo); q <= std::min(iz + 2, hiQ); ++q) wall[at(a, q)] = 1;
  }

  // From the cells on the stack (already reached), through the four neighbours of each.
  void flood(std::vector<std::pair<std::int64_t, std::int64_t>>& stack) {
    while (!stack.empty()) {
      auto [ix, iz] = stack.back();
      stack.pop_back();
      const std::pair<std::int64_t, std::int64_t> next[4] = {{ix + 1, iz}, {ix - 1, iz}, {ix, iz + 1}, {ix, iz - 1}};
      for (auto [a, q] : next) {
        if (a < 0 || a >= W || q < 0 || q >= H) continue;
        std::size_t k = at(a, q);
        if (wall[k] || reached[k]) continue;
        reached[k] = 1;
        stack.emplace_back(a, q);
      }
    }
  }
};

// Marks the foot vertices that the open reaches around the band's walls, on the whole grid
// flooded from its corner cell.
bool markOpenFootWhole(const std::vector<Vec3>& verts, const SkirtLayers& l, const SkirtCells& g,
                       std::vector<std::uint8_t>& marked) {
  const std::size_t n = verts.size();
  const auto E = static_cast<std::int64_t>(g.Ed), F = static_cast<std::int64_t>(g.Fd);
  FloodGrid grid(E + 1, F + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (l.kind[i] != 2) continue;
    grid.wallAround(static_cast<std::int64_t>(g.cellX(verts[i])), static_cast<std::int64_t>(g.cellZ(verts[i])), 0, E, F);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> stack;
  grid.reached[grid.at(0, 0)] = 1;
  stack.emplace_back(0, 0);
  grid.flood(stack);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (l.kind[i] != 1) continue;
    auto ix = static_cast<std::int64_t>(g.cellX(verts[i]));
    auto iz = static_cast<std::int64_t>(g.cellZ(verts[i]));
    if (grid.reached[grid.at(ix, iz)]) {
      marked[i] = 1;
      any = true;
    }
  }
  return any;
}

// The same for a foot spread far wider than the band (stray vertices): only the cells
// around the walls are kept; every cell beyond them lies in the open and counts as reached.
bool markOpenFootLocal(const std::vector<Vec3>& verts, const SkirtLayers& l, const SkirtCells& g,
                       std::vector<std::uint8_t>& marked) {
  const std::size_t n = verts.size();
  double wx0 = kInf, wx1 = -kInf, wz0 = kInf, wz1 = -kInf;
  for (std::size_t i = 0; i < n; ++i) {
    if (l.kind[i] != 2) continue;
    double ix = g.cellX(verts[i]), iz = g.cellZ(verts[i]);
    wx0 = std::min(wx0, std::max(ix - 2, 0.0));
    wx1 = std::max(wx1, std::min(ix + 2, g.Ed));
    wz0 = std::min(wz0, std::max(iz - 2, 0.0));
    wz1 = std::max(wz1, std::min(iz + 2, g.Fd));
  }
  // Local grid: the wall box with a ring of one cell (open cells) around it.
  const double ox = wx0 - 1, oz = wz0 - 1;
  const auto W = static_cast<std::int64_t>(wx1 - wx0) + 3, H = static_cast<std::int64_t>(wz1 - wz0) + 3;
  FloodGrid grid(W, H);
  for (std::size_t i = 0; i < n; ++i) {
    if (l.kind[i] != 2) continue;
    auto ix = static_cast<std::int64_t>(g.cellX(verts[i]) - ox);
    auto iz = static_cast<std::int64_t>(g.cellZ(verts[i]) - oz);
    grid.wallAround(ix, iz, 1, W - 2, H - 2);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> stack;
  for (std::int64_t a = 0; a < W; ++a)
    for (std::int64_t q = 0; q < H; ++q)
      if (a == 0 || q == 0 || a == W - 1 || q == H - 1) {
        grid.reached[grid.at(a, q)] = 1;
        stack.emplace_back(a, q);
      }
  grid.flood(stack);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (l.kind[i] != 1) continue;
    double ix = g.cellX(verts[i]), iz = g.cellZ(verts[i]);
    bool open = ix < wx0 || ix > wx1 || iz < wz0 || iz > wz1 ||
                grid.reached[grid.at(static_cast<std::int64_t>(ix - ox), static_cast<std::int64_t>(iz - oz))];
    if (open) {
      marked[i] = 1;
      any = true;
    }
  }
  return any;
}

}  // namespace

std::vector<Face> StripSkirt(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  const Box b = bounds(verts);
  const double h = b.max.y - b.min.y;
  if (!(h > 0)) return faces;
  const SkirtLayers l = skirtLayers(verts, faces, b.min.y, h);
  const double bx = l.band.maxU - l.band.minU, bz = l.band.maxV - l.band.minV;
  if (l.nFoot < 8 || l.nBand < 8 || !(bx > 0) || !(bz > 0) || 1.4 * l.band.area() > l.foot.area()) return faces;

  const SkirtCells cells(l, bx, bz);
  std::vector<std::uint8_t> marked(verts.size(), 0);
  constexpr double kFullGrid = double(1 << 24);
  const bool whole = cells.Ed >= 0 && cells.Fd >= 0 && (cells.Ed + 1) * (cells.Fd + 1) <= kFullGrid;
  const bool any = whole ? markOpenFootWhole(verts, l, cells, marked) : markOpenFootLocal(verts, l, cells, marked);
  if (!any) return faces;
  return withoutMarked(faces, marked);
}

}  // namespace brisvane::mesh
