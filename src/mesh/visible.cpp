// Visibility culling.
#include "mesh/visible.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "mesh/geom.hpp"
#include "mesh/parallel.hpp"

namespace brisvane::mesh {

std::vector<Vec3> visibleDirs(int n) {
  std::vector<Vec3> dirs;
  dirs.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    double y = 1 - (i + 0.5) * 2 / n;
    double r = std::sqrt(1 - y * y);
    double th = i * 2.399963229728653;
    dirs.push_back({std::cos(th) * r, y, std::sin(th) * r});
  }
  return dirs;
}

namespace {

// No face in a raster cell.
constexpr std::uint32_t kNoFace = ~std::uint32_t{0};

// The buffers of one worker: projected vertices and the depth and face rasters.
struct Raster {
  std::vector<std::array<double, 3>> p;  // per vertex: x, y, depth
  std::vector<double> depth;
  std::vector<std::uint32_t> owner;  // per cell: the nearest face, or kNoFace
};

// round(v) (halves away from zero) when it lies in 0…R − 1, else −1 (NaN too).
inline std::int64_t roundIn(double v, int R) {
  if (!(v >= -1 && v < R)) return -1;
  auto t = static_cast<std::int64_t>(v);  // toward zero
  const double frac = v - static_cast<double>(t);  // exact
  t += static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
  return t < R ? t : -1;
}

// Pixels closer than this to a triangle's box or span are tested (see renderDirection).
constexpr double kSpanMargin = 0.01;

// ceil(v) clamped to 0…R (NaN gives R: nothing).
inline int ceilIn(double v, int R) {
  if (!(v > 0)) return v <= 0 ? 0 : R;
  if (!(v < R)) return R;
  int i = static_cast<int>(v);
  return i + (static_cast<double>(i) < v);
}
// floor(v) clamped to −1…R − 1 (NaN gives −1: nothing).
inline int floorIn(double v, int R) {
  if (!(v < R - 1)) return v >= R - 1 ? R - 1 : -1;
  if (!(v >= 0)) return -1;
  return static_cast<int>(v);
}

// Splats and rasterises one face (its projected corners) into the depth and owner rasters.
inline void rasterFace(const std::array<double, 3>& p0, const std::array<double, 3>& p1,
                       const std::array<double, 3>& p2, std::uint32_t id, int R, double* depth, std::uint32_t* owner) {
  const auto [x0, y0, z0] = p0;
  const auto [x1, y1, z1] = p1;
  const auto [x2, y2, z2] = p2;
  // 1. Centroid splat.
  {
    const std::int64_t X = roundIn((x0 + x1 + x2) / 3, R), Y = roundIn((y0 + y1 + y2) / 3, R);
    if (X >= 0 && Y >= 0) {
      const std::size_t at = static_cast<std::size_t>(Y) * static_cast<std::size_t>(R) + static_cast<std::size_t>(X);
      const double z = (z0 + z1 + z2) / 3;
      if (z > depth[at]) {
        depth[at] = z;
        owner[at] = id;
      }
    }
  }
  // 2. Rasterise.
  const double A = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
  if (!(std::fabs(A) >= 1e-12)) return;
  // Pixels lie on integer coordinates: only those inside the triangle's box (widened by
  // the margin) can be covered.
  const int ix0 = ceilIn(std::min({x0, x1, x2}) - kSpanMargin, R), ix1 = floorIn(std::max({x0, x1, x2}) + kSpanMargin, R);
  const int iy0 = ceilIn(std::min({y0, y1, y2}) - kSpanMargin, R), iy1 = floorIn(std::max({y0, y1, y2}) + kSpanMargin, R);
  if (ix0 > ix1 || iy0 > iy1) return;
  const double sgn = A > 0 ? 1 : -1;
  // Only the pixels of each row's covered span are tested. Edge function e is
  // C_e(py) + S_e·px, linear along a row and, through C_e, along a column; it crosses zero
  // on row py at a + b·py. An edge with a slope |S_e| of at least 1e-3 bounds the span.
  // The rounding of those lines and of the exact test below moves the span's ends by far
  // less than kSpanMargin (coordinates lie within 0…R−1), so widened by it the spans hold
  // every pixel the test accepts: the result is that of testing every pixel of the box.
  // Boxes at most two pixels wide are tested whole.
  struct Bound {
    double a, b;
    int side;  // +1: pixels from the line on, −1: up to it, 0: no bound
  };
  Bound bounds3[3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  const bool spans = ix1 - ix0 > 1;
  const double bx0 = ix0 - 1, bx1 = ix1 + 1;
  if (spans) {
    const double K[3] = {x1 * y2 - y1 * x2, y0 * x2 - x0 * y2, x0 * y1 - y0 * x1};
    const double M[3] = {x2 - x1, x0 - x2, x1 - x0};
    const double S[3] = {y1 - y2, y2 - y0, y0 - y1};
    for (int e = 0; e < 3; ++e) {
      const double sl = S[e] * sgn;  // sgn·(C + S·px) ≥ 0 inside
      if (!(std::fabs(sl) >= 1e-3)) continue;
      const double inv = -1 / S[e];
      bounds3[e] = {K[e] * inv, M[e] * inv, sl > 0 ? 1 : -1};
    }
  }
  for (int yy = iy0; yy <= iy1; ++yy) {
    const double pyy = yy;
    double* drow = depth + static_cast<std::size_t>(yy) * static_cast<std::size_t>(R);
    std::uint32_t* orow = owner + static_cast<std::size_t>(yy) * static_cast<std::size_t>(R);
    int sx0 = ix0, sx1 = ix1;
    if (spans) {
      for (const Bound& e : bounds3) {
        if (e.side == 0) continue;
        // Clamped to the box widened by one first, so that the conversions are exact
        // floors and ceilings (NaN gives the box's edge).
        const double bnd = e.a + e.b * pyy;
        if (e.side > 0) {
          const double v = std::max(bx0, std::min(bnd - kSpanMargin, bx1));
          int lo = static_cast<int>(v);
          lo += static_cast<double>(lo) < v;  // ceiling
          sx0 = std::max(sx0, lo);
        } else {
          const double v = std::max(bx0, std::min(bnd + kSpanMargin, bx1));
          int hi = static_cast<int>(v);
          hi -= static_cast<double>(hi) > v;  // floor
          sx1 = std::min(sx1, hi);
        }
      }
    }
    for (int xx = sx0; xx <= sx1; ++xx) {
      const double pxx = xx;
      const double w0 = ((x1 - pxx) * (y2 - pyy) - (y1 - pyy) * (x2 - pxx)) / A;
      const double w1 = ((y0 - pyy) * (x2 - pxx) - (x0 - pxx) * (y2 - pyy)) / A;
      const double w2 = 1 - w0 - w1;
      if (!(w0 >= 0 && w1 >= 0 && w2 >= 0)) continue;
      const double z = w0 * z0 + w1 * z1 + w2 * z2;
      if (z > drow[xx]) {
        drow[xx] = z;
        orow[xx] = id;
      }
    }
  }
}

// Renders the faces seen from direction d into r.owner (kNoFace where no face lands).
void renderDirection(const std::vector<Vec3>& verts, const std::vector<Face>& faces, Vec3 d, Vec3 c, double k,
                     double o, int R, Raster& r) {
  const double ninf = -std::numeric_limits<double>::infinity();
  const Vec3 a = std::fabs(d.y) > 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  Vec3 ra = a.Cross(d);
  ra = ra.Scale(1 / ra.Len());
  const Vec3 u = d.Cross(ra);
  const std::size_t nv = verts.size();
  std::array<double, 3>* p = r.p.data();
  for (std::size_t i = 0; i < nv; ++i) {
    const Vec3 q = verts[i].Sub(c);
    p[i] = {k * ra.Dot(q) + o, k * u.Dot(q) + o, d.Dot(q)};
  }
  std::fill(r.depth.begin(), r.depth.end(), ninf);
  std::fill(r.owner.begin(), r.owner.end(), kNoFace);
  for (std::size_t fi = 0; fi < faces.size(); ++fi) {
    const Face& f = faces[fi];
    rasterFace(p[f.v[0]], p[f.v[1]], p[f.v[2]], static_cast<std::uint32_t>(fi), R, r.depth.data(), r.owner.data());
  }
}

}  // namespace

Visibility VisibleFaces(const std::vector<Vec3>& verts, const std::vector<Face>& faces, int n, int R,
                        const support::Token& tok) {
  Visibility out;
  out.visible.assign(faces.size(), 0);
  out.dirSum.assign(faces.size(), Vec3{});
  if (faces.empty() || R <= 0 || n <= 0) return out;
  const Box b = bounds(verts);
  const Vec3 c = b.min.Add(b.max).Scale(0.5);
  double rho = 0;
  for (const Vec3& p : verts) rho = std::max(rho, p.Sub(c).Len());
  if (!(rho > 0)) return out;
  const double k = (R - 1) / (2 * rho);
  const double o = (R - 1) / 2.0;
  const std::vector<Vec3> dirs = visibleDirs(n);
  const std::size_t cells = static_cast<std::size_t>(R) * static_cast<std::size_t>(R);

  // The directions are rendered side by side, each worker with its own buffers; the
  // rasters are merged into the flags and sums strictly in direction order, so the sums
  // are added up exactly as by a single pass over the directions.
  std::atomic<int> next{0};
  std::mutex mu;
  std::condition_variable turn;
  int merged = 0;       // directions merged so far
  bool failed = false;  // a worker stopped (an exception, or the token ended): the others stop too
  auto work = [&](int) {
    try {
      Raster r;
      r.p.resize(verts.size());
      r.depth.resize(cells);
      r.owner.resize(cells);
      for (;;) {
        const int j = next.fetch_add(1);
        if (j >= n) return;
        if (tok.cancelled()) {
          // The directions after this one are left out; those before it are merged.
          std::lock_guard lock(mu);
          failed = true;
          turn.notify_all();
          return;
        }
        const Vec3 d = dirs[static_cast<std::size_t>(j)];
        renderDirection(verts, faces, d, c, k, o, R, r);
        std::unique_lock lock(mu);
        turn.wait(lock, [&] { return merged == j || failed; });
        if (failed) return;
        lock.unlock();
        for (std::size_t at = 0; at < cells; ++at) {
          const std::uint32_t fi = r.owner[at];
          if (fi == kNoFace) continue;
          out.visible[fi] = 1;
          Vec3& s = out.dirSum[fi];
          s = s.Add(d);
        }
        lock.lock();
        ++merged;
        turn.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lock(mu);
        failed = true;
        turn.notify_all();
      }
      throw;
    }
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  parallel(static_cast<int>(std::min<unsigned>({hw, static_cast<unsigned>(n), kVisibleWorkers})), work);
  return out;
}

KeepVisibleResult KeepVisible(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                              const support::Token& tok) {
  const Visibility vis = VisibleFaces(verts, faces, 64, 768, tok);
  KeepVisibleResult res;
  if (tok.cancelled()) {
    res.faces = faces;
    return res;
  }
  std::vector<Vec3> sums;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (!vis.visible[i]) continue;
    res.faces.push_back(faces[i]);
    sums.push_back(vis.dirSum[i]);
  }
  if (res.faces.size() < faces.size() / 4) {
    res.faces = faces;
    return res;
  }
  std::vector<Face>& kept = res.faces;
  auto weight = [&](std::size_t i) {
    const Face& f = kept[i];
    const Vec3& v0 = verts[f.v[0]];
    const Vec3 nrm = verts[f.v[1]].Sub(v0).Cross(verts[f.v[2]].Sub(v0));
    const double len = nrm.Len();
    if (!(len > 0)) return 0.0;
    return nrm.Scale(1 / len).Dot(sums[i]);
  };
  const OrientResult o = orientFaces(verts, kept, weight);
  res.removed = faces.size() - kept.size();
  res.changed = o.changed;
  return res;
}

}  // namespace brisvane::mesh
