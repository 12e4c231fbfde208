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

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// The buffers of one worker: projected vertices and the depth and face rasters. Between
// renders every cell holds −∞ and kNoFace: the merge puts back the cells a render took.
// A projected vertex: its position and depth, and the pixels it bounds: a face's box runs
// from the least of its corners' lo to the greatest of their hi (the clamped ceiling and
// floor are monotone, so the box is that of the face's extremes).
struct Projected {
  double x, y, z;
  // ceilIn(x − kSpanMargin), ceilIn(y − kSpanMargin), −floorIn(x + kSpanMargin) and
  // −floorIn(y + kSpanMargin): a face's box is the least of each over its corners.
  std::int32_t lo[4];
};

struct Raster {
  std::vector<Projected> p;  // per vertex
  std::vector<double> depth;
  std::vector<std::uint32_t> owner;  // per cell: the nearest face, or kNoFace
  // The rows and columns the last render can have written, inclusive (empty: y0 > y1).
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
};

// round(v) (halves away from zero) when it lies in 0…R − 1, else −1 (NaN too). Below −0.5
// the rounding is negative; above it the truncation is the floor or, below 0, zero.
inline int roundIn(double v, int R) {
  const double c = v > -0.5 && v < R ? v : -1;  // without a branch; −1 stays −1
  int t = static_cast<int>(c);
  t += c - static_cast<double>(t) >= 0.5;  // the difference is exact
  return t < R ? t : -1;
}

// Pixels closer than this to a triangle's box or span are tested (see renderDirection).
constexpr double kSpanMargin = 0.01;

// ceil(v) clamped to 0…R (NaN gives R: nothing).
inline int ceilIn(double v, int R) {
  // Clamped without branches (maxsd keeps NaN, minsd turns it into R).
  double c = 0 > v ? 0 : v;
  c = c < R ? c : R;
  const int i = static_cast<int>(c);
  return i + (static_cast<double>(i) < c);
}
// floor(v) clamped to −1…R − 1 (NaN gives −1: nothing).
inline int floorIn(double v, int R) {
  // Clamped without branches (NaN goes through the first and becomes −1 at the second).
  const double top = R - 1;
  double c = top < v ? top : v;
  c = c >= 0 ? c : -1;
  return static_cast<int>(c);
}

// Splats and rasterises one face (its projected corners) into the depth and owner rasters.
inline void rasterFace(const Projected& p0, const Projected& p1, const Projected& p2, std::uint32_t id, int R,
                       double* depth, std::uint32_t* owner) {
  const double x0 = p0.x, y0 = p0.y, z0 = p0.z;
  const double x1 = p1.x, y1 = p1.y, z1 = p1.z;
  const double x2 = p2.x, y2 = p2.y, z2 = p2.z;
  // 1. Centroid splat.
  {
#ifdef __SSE2__
    // x and y side by side: the same operations per lane as roundIn's.
    const __m128d m = _mm_div_pd(_mm_add_pd(_mm_add_pd(_mm_loadu_pd(&p0.x), _mm_loadu_pd(&p1.x)), _mm_loadu_pd(&p2.x)),
                                 _mm_set1_pd(3));
    const __m128d ok = _mm_and_pd(_mm_cmpgt_pd(m, _mm_set1_pd(-0.5)), _mm_cmplt_pd(m, _mm_set1_pd(R)));
    const __m128d c = _mm_or_pd(_mm_and_pd(ok, m), _mm_andnot_pd(ok, _mm_set1_pd(-1)));
    __m128i t = _mm_cvttpd_epi32(c);
    const __m128d up = _mm_cmpge_pd(_mm_sub_pd(c, _mm_cvtepi32_pd(t)), _mm_set1_pd(0.5));
    t = _mm_sub_epi32(t, _mm_shuffle_epi32(_mm_castpd_si128(up), _MM_SHUFFLE(3, 3, 2, 0)));
    const int X0 = _mm_cvtsi128_si32(t), Y0 = _mm_cvtsi128_si32(_mm_shuffle_epi32(t, _MM_SHUFFLE(1, 1, 1, 1)));
    const int X = X0 < R ? X0 : -1, Y = Y0 < R ? Y0 : -1;
#else
    const int X = roundIn((x0 + x1 + x2) / 3, R), Y = roundIn((y0 + y1 + y2) / 3, R);
#endif
    if ((X | Y) >= 0) {
      const std::size_t at = static_cast<std::size_t>(Y) * static_cast<std::size_t>(R) + static_cast<std::size_t>(X);
      const double z = (z0 + z1 + z2) / 3;
      if (z > depth[at]) {
        depth[at] = z;
        owner[at] = id;
      }
    }
  }
  // 2. Rasterise. Pixels lie on integer coordinates: only those inside the triangle's box
  // (widened by the margin) can be covered; most faces of a fine mesh have none or one.
  // (A corner that is not a number leaves A not a number: the face stops below.)
#ifdef __SSE2__
  const __m128i b = [&] {
    auto min = [](__m128i a, __m128i v) {
      const __m128i gt = _mm_cmpgt_epi32(a, v);
      return _mm_or_si128(_mm_and_si128(gt, v), _mm_andnot_si128(gt, a));
    };
    const __m128i l0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0.lo));
    const __m128i l1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1.lo));
    const __m128i l2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2.lo));
    return min(min(l0, l1), l2);
  }();
  // Empty when lo > hi, that is lo + (−hi) > 0, on either axis.
  if (_mm_movemask_epi8(_mm_cmpgt_epi32(_mm_add_epi32(b, _mm_shuffle_epi32(b, _MM_SHUFFLE(1, 0, 3, 2))),
                                        _mm_setzero_si128())) & 0xFF)
    return;
  alignas(16) std::int32_t box[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(box), b);
#else
  std::int32_t box[4];
  for (int k = 0; k < 4; ++k) box[k] = std::min(p0.lo[k], std::min(p1.lo[k], p2.lo[k]));
  if (box[0] + box[2] > 0 || box[1] + box[3] > 0) return;
#endif
  const int ix0 = box[0], iy0 = box[1], ix1 = -box[2], iy1 = -box[3];
  const double A = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0);
  if (!(std::fabs(A) >= 1e-12)) return;
  // A pixel is covered when w0 = n0 ÷ A, w1 = n1 ÷ A and w2 = 1 − w0 − w1 are all at least 0.
  // The signs of n0 and n1 settle the first two without dividing: with |A| below 1e28 (a
  // box of pixels has finite corners) a quotient of a numerator beyond 1e-280 on the wrong
  // side is below zero, not rounded to it. The test proper follows.
  auto pixel = [&](int xx, double pyy, double* drow, std::uint32_t* orow, double sgn, double cut) {
    const double pxx = xx;
    const double n0 = (x1 - pxx) * (y2 - pyy) - (y1 - pyy) * (x2 - pxx);
    const double n1 = (y0 - pyy) * (x2 - pxx) - (x0 - pxx) * (y2 - pyy);
    if (n0 * sgn < cut || n1 * sgn < cut) return;
    const double w0 = n0 / A;
    const double w1 = n1 / A;
    const double w2 = 1 - w0 - w1;
    if (!(w0 >= 0 && w1 >= 0 && w2 >= 0)) return;
    const double z = w0 * z0 + w1 * z1 + w2 * z2;
    if (z > drow[xx]) {
      drow[xx] = z;
      orow[xx] = id;
    }
  };
  // Boxes at most two pixels wide are tested whole.
  if (ix1 - ix0 <= 1) {
#ifdef __SSE2__
    // The two columns side by side: the same operations in the same order, per lane.
    const __m128d px = _mm_setr_pd(ix0, ix0 + 1);
    const __m128d vx0 = _mm_set1_pd(x0), vx1 = _mm_set1_pd(x1), vx2 = _mm_set1_pd(x2);
    const __m128d dx0 = _mm_sub_pd(vx0, px), dx1 = _mm_sub_pd(vx1, px), dx2 = _mm_sub_pd(vx2, px);
    const __m128d vA = _mm_set1_pd(A), one = _mm_set1_pd(1), zero = _mm_setzero_pd();
    const __m128d vz0 = _mm_set1_pd(z0), vz1 = _mm_set1_pd(z1), vz2 = _mm_set1_pd(z2);
    const int lanes = ix1 == ix0 ? 1 : 3;
    for (int yy = iy0; yy <= iy1; ++yy) {
      const double pyy = yy;
      const __m128d dy0 = _mm_set1_pd(y0 - pyy), dy1 = _mm_set1_pd(y1 - pyy), dy2 = _mm_set1_pd(y2 - pyy);
      const __m128d n0 = _mm_sub_pd(_mm_mul_pd(dx1, dy2), _mm_mul_pd(dy1, dx2));
      const __m128d n1 = _mm_sub_pd(_mm_mul_pd(dy0, dx2), _mm_mul_pd(dx0, dy2));
      const __m128d w0 = _mm_div_pd(n0, vA), w1 = _mm_div_pd(n1, vA);
      const __m128d w2 = _mm_sub_pd(_mm_sub_pd(one, w0), w1);
      const __m128d in = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(w0, zero), _mm_cmpge_pd(w1, zero)), _mm_cmpge_pd(w2, zero));
      int hit = _mm_movemask_pd(in) & lanes;
      if (!hit) continue;
      const __m128d z = _mm_add_pd(_mm_add_pd(_mm_mul_pd(w0, vz0), _mm_mul_pd(w1, vz1)), _mm_mul_pd(w2, vz2));
      alignas(16) double zs[2];
      _mm_store_pd(zs, z);
      const std::size_t row = static_cast<std::size_t>(yy) * static_cast<std::size_t>(R) + static_cast<std::size_t>(ix0);
      for (int l = 0; hit; ++l, hit >>= 1)
        if ((hit & 1) && zs[l] > depth[row + l]) {
          depth[row + l] = zs[l];
          owner[row + l] = id;
        }
    }
#else
    const double sgn = A > 0 ? 1 : -1;
    const double cut = std::fabs(A) < 1e28 ? -1e-280 : -std::numeric_limits<double>::infinity();
    for (int yy = iy0; yy <= iy1; ++yy) {
      double* drow = depth + static_cast<std::size_t>(yy) * static_cast<std::size_t>(R);
      std::uint32_t* orow = owner + static_cast<std::size_t>(yy) * static_cast<std::size_t>(R);
      for (int xx = ix0; xx <= ix1; ++xx) pixel(xx, yy, drow, orow, sgn, cut);
    }
#endif
    return;
  }
  const double sgn = A > 0 ? 1 : -1;
  const double cut = std::fabs(A) < 1e28 ? -1e-280 : -std::numeric_limits<double>::infinity();
  // Only the pixels of each row's covered span are tested. Edge function e is
  // C_e(py) + S_e·px, linear along a row and, through C_e, along a column; it crosses zero
  // on row py at a + b·py. An edge with a slope |S_e| of at least 1e-3 bounds the span.
  // The rounding of those lines and of the exact test below moves the span's ends by far
  // less than kSpanMargin (coordinates lie within 0…R−1), so widened by it the spans hold
  // every pixel the test accepts: the result is that of testing every pixel of the box.
  struct Bound {
    double a, b;
    int side;  // +1: pixels from the line on, −1: up to it, 0: no bound
  };
  Bound bounds3[3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  const double bx0 = ix0 - 1, bx1 = ix1 + 1;
  {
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
    for (int xx = sx0; xx <= sx1; ++xx) pixel(xx, pyy, drow, orow, sgn, cut);
  }
}

// Renders the faces seen from direction d into r.owner (kNoFace where no face lands).
void renderDirection(const std::vector<Vec3>& verts, const std::vector<Face>& faces, Vec3 d, Vec3 c, double k,
                     double o, int R, Raster& r) {
  const Vec3 a = std::fabs(d.y) > 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  Vec3 ra = a.Cross(d);
  ra = ra.Scale(1 / ra.Len());
  const Vec3 u = d.Cross(ra);
  const std::size_t nv = verts.size();
  Projected* p = r.p.data();
  double lx = std::numeric_limits<double>::infinity(), hx = -lx, ly = lx, hy = -lx;
#ifdef __SSE2__
  {
    // x and y side by side: per lane the operations of the loop below and of ceilIn and
    // floorIn, in the same order (maxpd and minpd pick as their ternaries do, NaN too).
    const __m128d rx = _mm_setr_pd(ra.x, u.x), ry = _mm_setr_pd(ra.y, u.y), rz = _mm_setr_pd(ra.z, u.z);
    const __m128d vk = _mm_set1_pd(k), vo = _mm_set1_pd(o), m = _mm_set1_pd(kSpanMargin);
    const __m128d zero = _mm_setzero_pd(), vR = _mm_set1_pd(R), top = _mm_set1_pd(R - 1), minus1 = _mm_set1_pd(-1);
    __m128d lo = _mm_set1_pd(lx), hi = _mm_set1_pd(hx);
    for (std::size_t i = 0; i < nv; ++i) {
      const Vec3 q = verts[i].Sub(c);
      const __m128d xy = _mm_add_pd(
          _mm_mul_pd(vk, _mm_add_pd(_mm_add_pd(_mm_mul_pd(rx, _mm_set1_pd(q.x)), _mm_mul_pd(ry, _mm_set1_pd(q.y))),
                                    _mm_mul_pd(rz, _mm_set1_pd(q.z)))),
          vo);
      const __m128d cc = _mm_min_pd(_mm_max_pd(zero, _mm_sub_pd(xy, m)), vR);
      __m128i ci = _mm_cvttpd_epi32(cc);
      const __m128d up = _mm_cmplt_pd(_mm_cvtepi32_pd(ci), cc);
      ci = _mm_sub_epi32(ci, _mm_shuffle_epi32(_mm_castpd_si128(up), _MM_SHUFFLE(3, 3, 2, 0)));
      const __m128d fc0 = _mm_min_pd(top, _mm_add_pd(xy, m));
      const __m128d ge = _mm_cmpge_pd(fc0, zero);
      const __m128d fc = _mm_or_pd(_mm_and_pd(ge, fc0), _mm_andnot_pd(ge, minus1));
      const __m128i fi = _mm_sub_epi32(_mm_setzero_si128(), _mm_cvttpd_epi32(fc));
      Projected& pi = p[i];
      _mm_storeu_pd(&pi.x, xy);
      pi.z = d.Dot(q);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pi.lo), _mm_unpacklo_epi64(ci, fi));
      lo = _mm_min_pd(xy, lo);
      hi = _mm_max_pd(xy, hi);
    }
    alignas(16) double l[2], h[2];
    _mm_store_pd(l, lo);
    _mm_store_pd(h, hi);
    lx = l[0], ly = l[1], hx = h[0], hy = h[1];
  }
#else
  for (std::size_t i = 0; i < nv; ++i) {
    const Vec3 q = verts[i].Sub(c);
    const double x = k * ra.Dot(q) + o, y = k * u.Dot(q) + o;
    p[i] = {x, y, d.Dot(q), {ceilIn(x - kSpanMargin, R), ceilIn(y - kSpanMargin, R), -floorIn(x + kSpanMargin, R),
                             -floorIn(y + kSpanMargin, R)}};
    lx = std::min(lx, x);
    hx = std::max(hx, x);
    ly = std::min(ly, y);
    hy = std::max(hy, y);
  }
#endif
  // Every cell a face can take lies within a pixel of the projected vertices' box (the
  // whole raster when the box is not finite).
  auto from = [R](double v) { return v >= 1 ? static_cast<int>(std::min<double>(v - 1, R - 1)) : 0; };
  auto to = [R](double v) { return v <= R - 2 ? std::max(static_cast<int>(std::max(v, -1.0)) + 1, 0) : R - 1; };
  r.x0 = from(lx);
  r.x1 = to(hx);
  r.y0 = from(ly);
  r.y1 = to(hy);
  if (!(hx >= lx && hy >= ly)) r.x0 = r.y0 = 0, r.x1 = r.y1 = R - 1;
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
      r.depth.assign(cells, -std::numeric_limits<double>::infinity());
      r.owner.assign(cells, kNoFace);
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
        // In cell order; each taken cell is put back for the next render.
        const auto width = static_cast<std::size_t>(R);
        for (int y = r.y0; y <= r.y1; ++y)
          for (std::size_t at = y * width + r.x0, end = y * width + r.x1; at <= end; ++at) {
            const std::uint32_t fi = r.owner[at];
            if (fi == kNoFace) continue;
            r.owner[at] = kNoFace;
            r.depth[at] = -std::numeric_limits<double>::infinity();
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
