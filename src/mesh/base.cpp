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
    if (!marked[static_cast<std::size_t>(f.v[0])] && !marked[static_cast<std::size_t>(f.v[1])] &&
        !marked[static_cast<std::size_t>(f.v[2])])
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

std::vector<Face> StripSkirt(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  const Box b = bounds(verts);
  const double h = b.max.y - b.min.y;
  if (!(h > 0)) return faces;
  const std::size_t n = verts.size();
  std::vector<std::uint8_t> used(n, 0);
  for (const Face& f : faces) used[static_cast<std::size_t>(f.v[0])] = used[static_cast<std::size_t>(f.v[1])] = used[static_cast<std::size_t>(f.v[2])] = 1;
  // 0: neither, 1: foot, 2: band
  std::vector<std::uint8_t> kind(n, 0);
  Rect foot, band;  // U = x, V = z
  std::size_t nFoot = 0, nBand = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!used[i]) continue;
    const Vec3& v = verts[i];
    const double dy = v.y - b.min.y;
    if (dy < 0.03 * h) {
      kind[i] = 1;
      ++nFoot;
      foot.add(v.x, v.z);
    } else if (dy >= 0.03 * h && dy < 0.13 * h) {
      kind[i] = 2;
      ++nBand;
      band.add(v.x, v.z);
    }
  }
  const double bx = band.maxU - band.minU, bz = band.maxV - band.minV;
  if (nFoot < 8 || nBand < 8 || !(bx > 0) || !(bz > 0) || 1.4 * band.area() > foot.area()) return faces;

  const double c = std::max(bx, bz) / 24;
  const double w = 3 * c;
  const double x0 = std::min(foot.minU, band.minU) - w, z0 = std::min(foot.minV, band.minV) - w;
  const double Ed = std::ceil((std::max(foot.maxU, band.maxU) + w - x0) / c);
  const double Fd = std::ceil((std::max(foot.maxV, band.maxV) + w - z0) / c);
  auto cellOf = [c](double p, double p0, double lim) {
    double t = std::trunc((p - p0) / c);
    if (!(t >= 0)) t = 0;
    if (t > lim) t = lim;
    return t;
  };

  std::vector<std::uint8_t> marked(n, 0);
  bool any = false;
  constexpr double kFullGrid = double(1 << 24);
  if (Ed >= 0 && Fd >= 0 && (Ed + 1) * (Fd + 1) <= kFullGrid) {
    // The whole grid.
    const auto E = static_cast<std::int64_t>(Ed), F = static_cast<std::int64_t>(Fd);
    const std::size_t cells = static_cast<std::size_t>((E + 1) * (F + 1));
    std::vector<std::uint8_t> wall(cells, 0), reached(cells, 0);
    auto at = [F](std::int64_t ix, std::int64_t iz) { return static_cast<std::size_t>(ix * (F + 1) + iz); };
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 2) continue;
      auto ix = static_cast<std::int64_t>(cellOf(verts[i].x, x0, Ed));
      auto iz = static_cast<std::int64_t>(cellOf(verts[i].z, z0, Fd));
      for (std::int64_t a = std::max<std::int64_t>(ix - 2, 0); a <= std::min(ix + 2, E); ++a)
        for (std::int64_t q = std::max<std::int64_t>(iz - 2, 0); q <= std::min(iz + 2, F); ++q) wall[at(a, q)] = 1;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> stack;
    reached[at(0, 0)] = 1;
    stack.emplace_back(0, 0);
    while (!stack.empty()) {
      auto [ix, iz] = stack.back();
      stack.pop_back();
      const std::pair<std::int64_t, std::int64_t> next[4] = {{ix + 1, iz}, {ix - 1, iz}, {ix, iz + 1}, {ix, iz - 1}};
      for (auto [a, q] : next) {
        if (a < 0 || a > E || q < 0 || q > F) continue;
        std::size_t k = at(a, q);
        if (wall[k] || reached[k]) continue;
        reached[k] = 1;
        stack.emplace_back(a, q);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 1) continue;
      auto ix = static_cast<std::int64_t>(cellOf(verts[i].x, x0, Ed));
      auto iz = static_cast<std::int64_t>(cellOf(verts[i].z, z0, Fd));
      if (reached[at(ix, iz)]) {
        marked[i] = 1;
        any = true;
      }
    }
  } else {
    // A foot spread far wider than the band (stray vertices): only the cells around the
    // walls are kept; every cell beyond them lies in the open and counts as reached.
    double wx0 = kInf, wx1 = -kInf, wz0 = kInf, wz1 = -kInf;
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 2) continue;
      double ix = cellOf(verts[i].x, x0, Ed), iz = cellOf(verts[i].z, z0, Fd);
      wx0 = std::min(wx0, std::max(ix - 2, 0.0));
      wx1 = std::max(wx1, std::min(ix + 2, Ed));
      wz0 = std::min(wz0, std::max(iz - 2, 0.0));
      wz1 = std::max(wz1, std::min(iz + 2, Fd));
    }
    // Local grid: the wall box with a ring of one cell (open cells) around it.
    const double ox = wx0 - 1, oz = wz0 - 1;
    const auto W = static_cast<std::int64_t>(wx1 - wx0) + 3, H = static_cast<std::int64_t>(wz1 - wz0) + 3;
    std::vector<std::uint8_t> wall(static_cast<std::size_t>(W * H), 0), reached(wall.size(), 0);
    auto at = [H](std::int64_t ix, std::int64_t iz) { return static_cast<std::size_t>(ix * H + iz); };
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 2) continue;
      auto ix = static_cast<std::int64_t>(cellOf(verts[i].x, x0, Ed) - ox);
      auto iz = static_cast<std::int64_t>(cellOf(verts[i].z, z0, Fd) - oz);
      for (std::int64_t a = std::max<std::int64_t>(ix - 2, 1); a <= std::min(ix + 2, W - 2); ++a)
        for (std::int64_t q = std::max<std::int64_t>(iz - 2, 1); q <= std::min(iz + 2, H - 2); ++q) wall[at(a, q)] = 1;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> stack;
    for (std::int64_t a = 0; a < W; ++a)
      for (std::int64_t q = 0; q < H; ++q)
        if (a == 0 || q == 0 || a == W - 1 || q == H - 1) {
          reached[at(a, q)] = 1;
          stack.emplace_back(a, q);
        }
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
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 1) continue;
      double ix = cellOf(verts[i].x, x0, Ed), iz = cellOf(verts[i].z, z0, Fd);
      bool open = ix < wx0 || ix > wx1 || iz < wz0 || iz > wz1 ||
                  reached[at(static_cast<std::int64_t>(ix - ox), static_cast<std::int64_t>(iz - oz))];
      if (open) {
        marked[i] = 1;
        any = true;
      }
    }
  }
  if (!any) return faces;
  return withoutMarked(faces, marked);
}

}  // namespace brisvane::mesh
