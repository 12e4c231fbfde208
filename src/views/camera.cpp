#include "views/camera.hpp"

#include <atomic>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "views/fit_internal.hpp"
#include "views/util.hpp"

namespace brisvane::views {

namespace {

constexpr double kDeg = std::numbers::pi / 180;

Vec3 row(const Mat3& r, int i) { return {r.m[i][0], r.m[i][1], r.m[i][2]}; }

Mat3 identity() {
  Mat3 r;
  r.m[0][0] = r.m[1][1] = r.m[2][2] = 1;
  return r;
}

// The mask's cells as bytes 0 / 255 (one opaque channel of its gray picture).
std::vector<std::uint8_t> plane(const masks::Mask& m) {
  std::vector<std::uint8_t> p(m.B.size());
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = m.B[i] ? 255 : 0;
  return p;
}

}  // namespace

Projected Camera::Project(Vec3 p) const {
  const Vec3 q = R.Apply(p.Sub(C));
  const double h = D <= 0 ? 1 : D / std::max(D - q.z, 0.001);
  return {Ax * S * q.x * h + Tx, Ty - h * q.y * S, q.z};
}

Vec3 Camera::Toward(Vec3 p) const {
  const Vec3 axis = row(R, 2);
  if (D <= 0) return axis;
  const Vec3 d = C.Add(axis.Scale(D)).Sub(p);
  const double len = d.Len();
  return len > 1e-12 ? d.Scale(1 / len) : axis;
}

FitOpts SideFit(std::string_view side) {
  if (side == "front") return {0, 40, -5, 50};
  if (side == "back") return {180, 40, -5, 50};
  if (side == "left") return {90, 40, -5, 50};
  if (side == "right") return {-90, 40, -5, 50};
  if (side == "top") return {0, 180, 50, 85};
  return kDefaultFit;
}

Mat3 viewMatrix(double yaw, double pitch) {
  const double cy = std::cos(yaw * kDeg), sy = std::sin(yaw * kDeg);
  const double cp = std::cos(pitch * kDeg), sp = std::sin(pitch * kDeg);
  // Rx · Ry with Ry = [[cy, 0, sy], [0, 1, 0], [−sy, 0, cy]], Rx = [[1, 0, 0], [0, cp, −sp], [0, sp, cp]].
  Mat3 r;
  r.m[0] = {cy, 0, sy};
  r.m[1] = {sp * sy, cp, -sp * cy};
  r.m[2] = {-cp * sy, sp, cp * cy};
  return r;
}

SilTarget newSilTarget(const masks::Mask& m, int resolution) {
  SilTarget t;
  const masks::BBoxResult bb = m.BBox();
  if (!bb.ok || m.W <= 0 || m.H <= 0) return t;
  const double f = double(resolution) / double(std::max(m.W, m.H));
  t.W = std::max(static_cast<int>(double(m.W) * f), 1);
  t.H = std::max(static_cast<int>(double(m.H) * f), 1);
  const std::vector<std::uint8_t> p = plane(m);
  const std::vector<std::uint8_t> small =
      imgx::ResizeChannel(p.data(), static_cast<std::ptrdiff_t>(m.W), int(m.W), int(m.H), t.W, t.H);
  t.B.resize(small.size());
  for (std::size_t i = 0; i < small.size(); ++i) {
    t.B[i] = small[i] > 127;
    t.n += t.B[i];
  }
  t.k = double(t.W) / double(m.W);
  t.box = {double(bb.box.x0), double(bb.box.y0), double(bb.box.x1), double(bb.box.y1)};
  t.ok = true;
  return t;
}

namespace detail {

void projectPoints(const Vec3* p, std::size_t n, const Mat3& R, Vec3 C, double D, double* out) {
  if (D <= 0) {
    for (std::size_t i = 0; i < n; ++i) projectOne(p[i], R, C, 0, out[2 * i], out[2 * i + 1]);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) projectOne(p[i], R, C, D, out[2 * i], out[2 * i + 1]);
}

void projectUV(const std::vector<Vec3>& verts, const Mat3& R, Vec3 C, double D, std::vector<double>& uv) {
  uv.resize(verts.size() * 2);
  projectPoints(verts.data(), verts.size(), R, C, D, uv.data());
}

void affine(const std::vector<double>& uv, const Camera& cam, double k, std::vector<double>& xy) {
  xy.resize(uv.size());
  const double ax = cam.Ax * cam.S, s = cam.S, tx = cam.Tx, ty = cam.Ty;
  const std::size_t n = uv.size() / 2;
  const double* in = uv.data();
  double* out = xy.data();
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = (ax * in[2 * i] + tx) * k;
    out[2 * i + 1] = (ty - in[2 * i + 1] * s) * k;
  }
}

namespace {

// The cells of one face at least 4 columns wide: the cells a row passes form one run
// (the test is convex). The candidate cells are cx0…cx1 × cy0…cy1 and the cell test that of
// rasterFaces: numerators a_i·dx + b_i·dy (i = 0, 1; dx, dy from vertex 2) and A − both,
// each ≥ tol.
struct WideFace {
  double x2, y2, a0, b0, a1, b1, A, tol;
  int cx0, cx1, cy0, cy1;
};

void rasterWide(const WideFace& w, std::uint8_t* out, int W) {
  const double x2 = w.x2, y2 = w.y2, a0 = w.a0, b0 = w.b0, a1 = w.a1, b1 = w.b1, A = w.A, tol = w.tol;
  const int cx0 = w.cx0, cx1 = w.cx1, cy0 = w.cy0, cy1 = w.cy1;
  auto inside = [&](int cx, double dy) {
    const double dx = cx + 0.5 - x2;
    const double n0 = a0 * dx + b0 * dy;
    const double n1 = a1 * dx + b1 * dy;
    return (n0 >= tol) & (n1 >= tol) & (A - n0 - n1 >= tol);
  };
  // The run's ends are estimated from the edges (any rounding will do), then settled with
  // the cell test itself; the cells between are set.
  // Edge i bounds the run at cell index α_i + β_i · dy: from below when its barycentric
  // coordinate grows along the row, from above when it shrinks.
  double lo0 = -1e300, loS = 0, lo1 = -1e300, loS1 = 0, hi0 = 1e300, hiS = 0, hi1 = 1e300, hiS1 = 0;
  bool rowTest0 = false, rowTest1 = false;  // a0 or a1 zero: the edge decides whole rows
  {
    const double k[3] = {a0 / A, a1 / A, -(a0 + a1) / A};
    const double mdy[3] = {b0 / A, b1 / A, -(b0 + b1) / A};  // m_i = mdy_i · dy (+1 for i = 2)
    const double m0[3] = {0, 0, 1};
    int nlo = 0, nhi = 0;
    for (int i = 0; i < 3; ++i) {
      if (k[i] == 0) {
        if (i == 0) rowTest0 = true;
        if (i == 1) rowTest1 = true;
        continue;
      }
      const double alpha = (-1e-9 - m0[i]) / k[i] + x2 - 0.5, beta = -mdy[i] / k[i];
      if (k[i] > 0) {
        if (nlo++ == 0) lo0 = alpha, loS = beta;
        else lo1 = alpha, loS1 = beta;
      } else {
        if (nhi++ == 0) hi0 = alpha, hiS = beta;
        else hi1 = alpha, hiS1 = beta;
      }
    }
  }
  std::uint8_t* rowp = out + std::size_t(cy0) * std::size_t(W);
  for (int cy = cy0; cy <= cy1; ++cy, rowp += W) {
    const double dy = cy + 0.5 - y2;
    // An edge along the row: its numerator is the same in every cell of the row.
    if ((rowTest0 && b0 * dy < tol) || (rowTest1 && b1 * dy < tol)) continue;
    const double lo = std::max(lo0 + loS * dy, lo1 + loS1 * dy);
    const double hi = std::min(hi0 + hiS * dy, hi1 + hiS1 * dy);
    if (!(lo <= hi + 2)) continue;  // no cell of the row, whatever the rounding
    // Estimated run, clamped to the candidate columns (ceiling and floor by conversion).
    const double cl = std::max(double(cx0), std::min(lo, double(cx1)));
    const double ch = std::max(double(cx0), std::min(hi, double(cx1)));
    int s = static_cast<int>(cl), e = static_cast<int>(ch);
    s += s < cl;
    if (s > e) std::swap(s, e);
    // Settle the ends exactly.
    while (s <= e && !inside(s, dy)) ++s;
    if (s > e) {
      // The estimate missed (a grazing row): test the whole range.
      for (int cx = cx0; cx <= cx1; ++cx) rowp[cx] |= static_cast<std::uint8_t>(inside(cx, dy));
      continue;
    }
    while (s > cx0 && inside(s - 1, dy)) --s;
    while (e > s && !inside(e, dy)) --e;
    while (e < cx1 && inside(e + 1, dy)) ++e;
    std::fill(rowp + s, rowp + e + 1, std::uint8_t{1});
  }
}

}  // namespace

void rasterFaces(const std::vector<double>& xy, const std::vector<Face>& faces, int W, int H,
                 std::vector<std::uint8_t>& cells) {
  cells.assign(std::size_t(W) * std::size_t(H), 0);
  // A cell is tested only when its centre lies in the face's box widened by kEps (a point
  // the barycentric test accepts is never farther out), and inside the grid.
  constexpr double kEps = 1e-6;
  const double wmax = W - 1, hmax = H - 1;
  const double* p = xy.data();
  std::uint8_t* out = cells.data();
  const double wd = W, hd = H;
  for (const Face& f : faces) {
    const double x0 = p[2 * f.v[0]], y0 = p[2 * f.v[0] + 1];
    const double x1 = p[2 * f.v[1]], y1 = p[2 * f.v[1] + 1];
    const double x2 = p[2 * f.v[2]], y2 = p[2 * f.v[2] + 1];
    // Cells whose centre x + 0.5 lies within [min x − ε, max x + ε], the same for y, kept
    // inside the grid. Branch-free: the bounds are clamped to [−1, side] (NaN gives −1, an
    // empty range) before their conversion to integers.
    const double ax = std::max(-1.0, std::min(std::min(x0, std::min(x1, x2)) - 0.5 - kEps, wd));
    const double bx = std::max(-1.0, std::min(std::max(x0, std::max(x1, x2)) - 0.5 + kEps, wmax));
    const double ay = std::max(-1.0, std::min(std::min(y0, std::min(y1, y2)) - 0.5 - kEps, hd));
    const double by = std::max(-1.0, std::min(std::max(y0, std::max(y1, y2)) - 0.5 + kEps, hmax));
    int cx0 = static_cast<int>(ax), cy0 = static_cast<int>(ay);
    cx0 += cx0 < ax;  // ceiling
    cy0 += cy0 < ay;
    cx0 = std::max(cx0, 0);
    cy0 = std::max(cy0, 0);
    int cx1 = static_cast<int>(bx), cy1 = static_cast<int>(by);
    cx1 -= cx1 > bx;  // floor
    cy1 -= cy1 > by;
    if ((cx0 > cx1) | (cy0 > cy1)) continue;  // no cell centre inside the box
    const double area = (x0 - x2) * (y1 - y2) + (y0 - y2) * (x2 - x1);
    if (!(std::abs(area) >= 1e-12)) continue;
    // The cell test: all three barycentric coordinates (relative to vertex 2, divided by
    // the doubled area) ≥ −1e-9. With the sign of the area folded into the numerators it
    // needs no division: n ≥ −1e-9 · |area| for each numerator n.
    const double sg = area > 0 ? 1.0 : -1.0;
    const double a0 = sg * (y1 - y2), b0 = sg * (x2 - x1), a1 = sg * (y2 - y0), b1 = sg * (x0 - x2);
    const double A = sg * area, tol = -1e-9 * A;
    if (cx1 - cx0 < 4) {
      // Narrow faces (nearly all of a fine mesh): every candidate cell tested, without
      // branches in the row.
      // Along a row the numerators grow by a0 and a1 per cell.
      const double dx0 = cx0 + 0.5 - x2;
      const double s0 = a0 * dx0, s1 = a1 * dx0;
      for (int cy = cy0; cy <= cy1; ++cy) {
        const double dy = cy + 0.5 - y2;
        double n0 = s0 + b0 * dy, n1 = s1 + b1 * dy;
        std::uint8_t* rowp = out + std::size_t(cy) * std::size_t(W);
        for (int cx = cx0; cx <= cx1; ++cx, n0 += a0, n1 += a1)
          rowp[cx] |= static_cast<std::uint8_t>((n0 >= tol) & (n1 >= tol) & (A - n0 - n1 >= tol));
      }
      continue;
    }
    rasterWide({x2, y2, a0, b0, a1, b1, A, tol, cx0, cx1, cy0, cy1}, out, W);
  }
}

namespace {

Camera boxFitFromRange(double x0, double x1, double y0, double y1, Camera cam, const SilTarget& t) {
  cam.S = (t.box[3] - t.box[1]) / std::max(y1 - y0, 1e-9);
  cam.Ax = clampF((t.box[2] - t.box[0]) / std::max(x1 - x0, 1e-9) / cam.S, 0.85, 1.15);
  cam.Tx = (t.box[0] + t.box[2]) / 2 - (x0 + x1) / 2 * cam.Ax * cam.S;
  cam.Ty = (t.box[1] + t.box[3]) / 2 - cam.S * (y0 + y1) / 2;
  return cam;
}

}  // namespace

namespace {

// Widens the range [x0, x1] × [y0, y1] to the n projected points uv (x = u, y = −v).
void widenRange(const double* uv, std::size_t n, double& x0, double& x1, double& y0, double& y1) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = uv[2 * i], y = -uv[2 * i + 1];
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
}

}  // namespace

Camera boxFitFromUV(const std::vector<double>& uv, Camera cam, const SilTarget& t) {
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  widenRange(uv.data(), uv.size() / 2, x0, x1, y0, y1);
  return boxFitFromRange(x0, x1, y0, y1, cam, t);
}

SampleChunks sampleChunks(const std::vector<Vec3>& sample) {
  constexpr std::size_t kChunk = 64;
  const mesh::Box b = mesh::bounds(sample);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order(sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) order[i] = {mortonCell(sample[i], b), static_cast<std::uint32_t>(i)};
  std::sort(order.begin(), order.end());
  SampleChunks out;
  out.verts.reserve(sample.size());
  for (const auto& [cell, i] : order) out.verts.push_back(sample[i]);
  for (std::size_t first = 0; first < out.verts.size(); first += kChunk) {
    const std::size_t end = std::min(first + kChunk, out.verts.size());
    mesh::Box box{out.verts[first], out.verts[first]};
    for (std::size_t i = first; i < end; ++i) {
      const Vec3 p = out.verts[i];
      box.min = {std::min(box.min.x, p.x), std::min(box.min.y, p.y), std::min(box.min.z, p.z)};
      box.max = {std::max(box.max.x, p.x), std::max(box.max.y, p.y), std::max(box.max.z, p.z)};
    }
    out.first.push_back(static_cast<std::uint32_t>(first));
    out.box.push_back(box);
  }
  out.first.push_back(static_cast<std::uint32_t>(out.verts.size()));
  return out;
}

Camera boxFitChunks(const SampleChunks& s, Camera cam, const SilTarget& t, std::vector<double>& buf,
                    std::vector<double>& bounds) {
  const std::size_t n = s.box.size();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Each chunk's range of u and of y = −v: a box wholly in front of the eye projects within
  // the hull of its corners' projections (a central projection keeps lines and sides). Widened
  // for rounding; a chunk that may reach the eye's bound gets no range and is projected.
  bounds.assign(5 * n, 0);  // four bounds a chunk, then a flag a chunk: taken
  for (std::size_t i = 0; i < n; ++i) {
    const mesh::Box& b = s.box[i];
    double u0 = kInf, u1 = -kInf, y0 = kInf, y1 = -kInf;
    bool clear = true;
    for (int k = 0; k < 8; ++k) {
      const Vec3 p{k & 1 ? b.max.x : b.min.x, k & 2 ? b.max.y : b.min.y, k & 4 ? b.max.z : b.min.z};
      if (cam.D > 0) {
        const Vec3 q = p.Sub(cam.C);
        clear &= cam.D - (cam.R.m[2][0] * q.x + cam.R.m[2][1] * q.y + cam.R.m[2][2] * q.z) > 0.002;
      }
      double u, v;
      projectOne(p, cam.R, cam.C, cam.D, u, v);
      u0 = std::min(u0, u);
      u1 = std::max(u1, u);
      y0 = std::min(y0, -v);
      y1 = std::max(y1, -v);
    }
    const double pad = 1e-9 * (std::max({std::abs(u0), std::abs(u1), std::abs(y0), std::abs(y1)}) + 1);
    double* r = bounds.data() + 4 * i;
    if (clear) {
      r[0] = u0 - pad, r[1] = u1 + pad, r[2] = y0 - pad, r[3] = y1 + pad;
    } else {
      r[0] = -kInf, r[1] = kInf, r[2] = -kInf, r[3] = kInf;
    }
  }
  double x0 = kInf, x1 = -kInf, y0 = kInf, y1 = -kInf;
  auto take = [&](std::size_t i) {
    const std::size_t first = s.first[i], count = s.first[i + 1] - first;
    buf.resize(2 * count);
    projectPoints(s.verts.data() + first, count, cam.R, cam.C, cam.D, buf.data());
    widenRange(buf.data(), count, x0, x1, y0, y1);
    bounds[4 * n + i] = 1;  // taken
  };
  // First the chunks reaching farthest each way, then every chunk that may still move an
  // extreme (a range not a number moves them all).
  std::size_t far[4] = {0, 0, 0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    const double* r = bounds.data() + 4 * i;
    if (r[0] < bounds[4 * far[0]]) far[0] = i;
    if (r[1] > bounds[4 * far[1] + 1]) far[1] = i;
    if (r[2] < bounds[4 * far[2] + 2]) far[2] = i;
    if (r[3] > bounds[4 * far[3] + 3]) far[3] = i;
  }
  if (n > 0)
    for (const std::size_t i : far)
      if (bounds[4 * n + i] == 0) take(i);
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = bounds.data() + 4 * i;
    if (bounds[4 * n + i] == 0 && !(r[0] >= x0 && r[1] <= x1 && r[2] >= y0 && r[3] <= y1)) take(i);
  }
  return boxFitFromRange(x0, x1, y0, y1, cam, t);
}

std::vector<std::uint32_t> sampleIndices(std::size_t count, std::size_t n) {
  std::vector<std::uint32_t> out;
  if (count <= n) {
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint32_t>(i);
    return out;
  }
  out.reserve(n);
  for (std::size_t t = 0; out.size() < n; ++t) {
    // ⌊t · count / n⌋ without overflow for any realistic count.
    const std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(t) * count) / n);
    if (i >= count) break;
    out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::vector<Camera> coarseGrid(const FitOpts& o, Vec3 centre) {
  std::vector<Camera> out;
  for (double pitch = o.PitchMin; pitch <= o.PitchMax + 1e-9; pitch += 5)
    for (double yaw = o.Yaw - o.YawSpan; yaw <= o.Yaw + o.YawSpan + 1e-9 && yaw < o.Yaw + 360 - 1e-9; yaw += 5)
      for (double d : {0.0, 2.5}) {
        Camera c;
        c.R = viewMatrix(yaw, pitch);
        c.C = centre;
        c.D = d;
        c.Yaw = yaw;
        c.Pitch = pitch;
        out.push_back(c);
      }
  return out;
}

int pickQuarterTurn(const std::array<double, 4>& score) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < 4; ++j)
    if (score[j] > score[best]) best = j;
  return score[best] - score[0] < 0.05 ? 0 : int(best);
}

std::vector<Camera> refineGrid(const Camera& base) {
  std::vector<Camera> out;
  out.reserve(kRefineCameras);
  for (int dp = -4; dp <= 4; ++dp)
    for (int dy = -4; dy <= 4; ++dy)
      for (double d : {0.0, 4.0, 2.5, 1.8, 1.4}) {
        Camera c;
        c.Yaw = base.Yaw + dy;
        c.Pitch = base.Pitch + dp;
        c.R = viewMatrix(c.Yaw, c.Pitch);
        c.C = base.C;
        c.D = d;
        out.push_back(c);
      }
  return out;
}

}  // namespace detail

const std::vector<std::uint8_t>& silRaster(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                                           RasterBuffer& buf, const Camera& cam, const SilTarget& t) {
  detail::projectUV(verts, cam.R, cam.C, cam.D, buf.uv);
  detail::affine(buf.uv, cam, t.k, buf.xy);
  detail::rasterFaces(buf.xy, faces, t.W, t.H, buf.cells);
  return buf.cells;
}

std::vector<std::uint8_t> silRaster(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                                    const Camera& cam, const SilTarget& t) {
  RasterBuffer buf;
  silRaster(verts, faces, buf, cam, t);
  return std::move(buf.cells);
}

double silIoU(const std::vector<std::uint8_t>& raster, const SilTarget& t) {
  const std::size_t n = std::min(raster.size(), t.B.size());
  std::uint32_t inter = 0, uni = 0;
  const std::uint8_t* a = raster.data();
  const std::uint8_t* b = t.B.data();
  for (std::size_t i = 0; i < n; ++i) {
    inter += a[i] & b[i];
    uni += a[i] | b[i];
  }
  for (std::size_t i = n; i < raster.size(); ++i) uni += raster[i];
  for (std::size_t i = n; i < t.B.size(); ++i) uni += t.B[i];
  return double(inter) / double(std::max<std::uint32_t>(uni, 1));
}

Camera boxFit(const std::vector<Vec3>& verts, Camera cam, const SilTarget& t) {
  std::vector<double> uv;
  detail::projectUV(verts, cam.R, cam.C, cam.D, uv);
  return detail::boxFitFromUV(uv, cam, t);
}

std::vector<Vec3> sample(const std::vector<Vec3>& verts, std::size_t n) {
  if (verts.size() <= n) return verts;
  std::vector<Vec3> out;
  out.reserve(n);
  for (const std::uint32_t i : detail::sampleIndices(verts.size(), n)) out.push_back(verts[i]);
  return out;
}

namespace {

// One worker's buffers: the full raster's, the outline's and the box fit's.
struct WorkerBuffers {
  RasterBuffer raster;
  detail::Outline outline;
  std::vector<double> bounds;
};

// Evaluates cameras on kWorkers threads: box fit on the sample, then the IoU of the outline
// raster (the cells of the full raster: outline.cpp). Each worker has its own buffers,
// sized on first use and reused after.
struct Evaluator {
  const std::vector<Vec3>& verts;
  const std::vector<Face>& faces;
  const detail::SampleChunks& chunks;  // the box-fitting sample
  const detail::MeshEdges& edges;
  const detail::OutlineMesh& outline;
  const SilTarget& t;
  const std::vector<std::uint32_t>& prefix;  // rowPrefix(t)
  std::vector<WorkerBuffers>& bufs;
  const support::Token& tok;
  mutable std::atomic<std::size_t> evaluated{0};

  // The camera's outline in w (c's rotation and eye); w.raster.uv holds the projected
  // vertices when they were needed.
  void findOutline(const Camera& c, WorkerBuffers& w, bool& projected) const {
    projected = false;
    if (detail::outlineEdges(outline, verts, c, w.outline)) return;
    detail::projectUV(verts, c.R, c.C, c.D, w.raster.uv);
    detail::outlineEdges(w.raster.uv, faces, edges, w.outline);
    projected = true;
  }

  // The outline's IoU, or where it cannot tell that of the full raster.
  double outlineOrRaster(const Camera& c, WorkerBuffers& w, bool& projected) const {
    const double iou = detail::outlineIoU(c, t, prefix, w.outline);
    if (iou >= 0) return iou;
    if (!projected) detail::projectUV(verts, c.R, c.C, c.D, w.raster.uv);
    projected = true;
    detail::affine(w.raster.uv, c, t.k, w.raster.xy);
    detail::rasterFaces(w.raster.xy, faces, t.W, t.H, w.raster.cells);
    return silIoU(w.raster.cells, t);
  }

  double eval(Camera& c, WorkerBuffers& w) const {
    c = detail::boxFitChunks(chunks, c, t, w.raster.fit, w.bounds);
    bool projected = false;
    findOutline(c, w, projected);
    return outlineOrRaster(c, w, projected);
  }

  // The IoU of the full raster (c already fitted).
  double full(const Camera& c, WorkerBuffers& w) const {
    ++evaluated;
    return silIoU(silRaster(verts, faces, w.raster, c, t), t);
  }

  // The IoU of every camera; once the token has ended the cameras left get 0.
  void batch(std::vector<Camera>& cams, std::vector<double>& ious) const {
    ious.assign(cams.size(), 0.0);
    parallel(kWorkers, [&](int w) {
      WorkerBuffers& b = bufs[std::size_t(w)];
      support::Poll poll(tok, 1);
      std::size_t done = 0;
      for (std::size_t i = std::size_t(w); i < cams.size() && !poll.stop(); i += kWorkers, ++done)
        ious[i] = eval(cams[i], b);
      evaluated += done;
    });
  }
};

// The outline's IoUs decide the batches; the few best candidates are settled with the full
// raster, so that a cell centre on an outline edge cannot change the winner.
constexpr std::size_t kSettled = 4;

}  // namespace

Fit FitCameraWith(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const FitOpts& opts,
                  const masks::Mask& m, const support::Token& tok) {
  return detail::fitCamera(verts, faces, opts, m, nullptr, tok);
}

namespace detail {

Fit fitCamera(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const FitOpts& opts,
              const masks::Mask& m, FitTrace* trace, const support::Token& tok) {
  const mesh::Box bb = mesh::bounds(verts);
  const Vec3 centre = bb.min.Add(bb.max).Scale(0.5);
  const SilTarget t = newSilTarget(m, kFitResolution);
  Fit best;
  best.cam.R = identity();
  best.cam.C = verts.empty() ? Vec3{} : centre;
  if (!t.ok || verts.empty() || tok.cancelled()) return best;

  const SampleChunks chunks = sampleChunks(sample(verts, kFitSample));
  const MeshEdges edges = meshEdges(faces);
  const OutlineMesh outline = outlineMesh(verts, faces, edges);
  const std::vector<std::uint32_t> prefix = rowPrefix(t);
  std::vector<WorkerBuffers> bufs(kWorkers);
  const Evaluator ev{verts, faces, chunks, edges, outline, t, prefix, bufs, tok};
  auto traceCount = [&] {
    if (trace) trace->evaluated = ev.evaluated;
  };

  // Coarse grid.
  std::vector<Camera> cams = coarseGrid(opts, centre);
  std::vector<double> ious;
  ev.batch(cams, ious);
  std::vector<std::size_t> order(cams.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ious[a] > ious[b]; });
  if (trace) {
    trace->coarse = cams;
    trace->coarseIoU = ious;
  }
  traceCount();
  if (cams.empty() || tok.cancelled()) return best;
  const Camera coarseBest = cams[order[0]];
  const double coarseBestIoU = ious[order[0]];

  // Refinement around the best three.
  std::vector<Camera> fine;
  for (std::size_t i = 0; i < std::min<std::size_t>(order.size(), 3); ++i) {
    std::vector<Camera> g = refineGrid(cams[order[i]]);
    fine.insert(fine.end(), g.begin(), g.end());
  }
  // The grids of neighbouring candidates overlap (and those of one angle at two distances
  // are the same): each camera is evaluated once and its result copied to its repeats.
  std::vector<std::size_t> slot(fine.size());  // fine[i] is unique[slot[i]]
  std::vector<Camera> unique;
  {
    std::vector<std::size_t> byKey(fine.size());
    for (std::size_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
    auto key = [&](std::size_t i) { return std::array<double, 3>{fine[i].Yaw, fine[i].Pitch, fine[i].D}; };
    std::stable_sort(byKey.begin(), byKey.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    for (std::size_t k = 0; k < byKey.size(); ++k) {
      const std::size_t i = byKey[k];
      if (k > 0 && key(byKey[k - 1]) == key(i)) {
        slot[i] = slot[byKey[k - 1]];
      } else {
        slot[i] = unique.size();
        unique.push_back(fine[i]);
      }
    }
  }
  std::vector<double> uniqueIoU;
  ev.batch(unique, uniqueIoU);
  ious.resize(fine.size());
  for (std::size_t i = 0; i < fine.size(); ++i) {
    fine[i] = unique[slot[i]];
    ious[i] = uniqueIoU[slot[i]];
  }
  if (trace) trace->refined = fine.size();
  // The candidates in order, the coarse best first; a later one wins only when it is better.
  std::vector<Camera> cand{coarseBest};
  std::vector<double> candIoU{coarseBestIoU};
  for (std::size_t i = 0; i < fine.size(); ++i) {
    cand.push_back(fine[i]);
    candIoU.push_back(ious[i]);
  }
  order.resize(cand.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t settled = std::min(kSettled, order.size());
  std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(settled), order.end(),
                    [&](std::size_t a, std::size_t b) { return candIoU[a] > candIoU[b] || (candIoU[a] == candIoU[b] && a < b); });
  order.resize(settled);
  std::sort(order.begin(), order.end());
  WorkerBuffers& w = bufs[0];
  best = {cand[order[0]], ev.full(cand[order[0]], w)};
  for (std::size_t i = 1; i < order.size() && !tok.cancelled(); ++i) {
    const double iou = ev.full(cand[order[i]], w);
    if (iou > best.iou) best = {cand[order[i]], iou};
  }
  traceCount();
  if (tok.cancelled()) return best;

  // Local descent on scale and offsets: the rotation and distance stay, so the vertices
  // are projected once, the outline found once, and each trial only moves it.
  bool projected = false;
  ev.findOutline(best.cam, w, projected);
  auto evalAffine = [&](const Camera& c) { return ev.outlineOrRaster(c, w, projected); };
  const double boxW = t.box[2] - t.box[0];
  double c = 1;
  int rounds = 0;
  bool moved = false;
  support::Poll poll(tok, 1);
  for (; rounds < kDescentRounds && c > 0.12 && !poll.stop(); ++rounds) {
    bool accepted = false;
    for (double s : {1.0, -1.0}) {
      for (int trial = 0; trial < 4; ++trial) {
        Camera n = best.cam;
        switch (trial) {
          case 0: n.S *= 1 + 0.01 * s * c; break;
          case 1: n.Ax = clampF(n.Ax * (1 + 0.01 * s * c), 0.85, 1.15); break;
          case 2: n.Tx += 0.005 * s * c * boxW; break;
          default: n.Ty += 0.005 * s * c * boxW; break;
        }
        // A trial that leaves the camera as it is (the stretch held at its limit) cannot win.
        if (n.S == best.cam.S && n.Ax == best.cam.Ax && n.Tx == best.cam.Tx && n.Ty == best.cam.Ty) continue;
        const double iou = evalAffine(n);
        if (trace) ++trace->evaluated;
        if (iou > best.iou + 1e-6) {
          best = {n, iou};
          accepted = moved = true;
        }
      }
    }
    if (!accepted) c /= 2;
  }
  if (trace) trace->descentRounds = rounds;
  // The IoU given is that of the full raster.
  if (moved) {
    best.iou = ev.full(best.cam, w);
    if (trace) ++trace->evaluated;
  }
  return best;
}

}  // namespace detail

ShadowFit FitNoShadow(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const imgx::Image* img,
                      const FitOpts& opts, const masks::Mask& m, const support::Token& tok) {
  Fit first = FitCameraWith(verts, faces, opts, m, tok);
  if (img && img->width() == m.W && img->height() == m.H) {
    masks::Mask m2 = masks::withoutShadow(imgx::ToNRGBA(*img), m);
    const std::int64_t a = m.count(), b = m2.count();
    if (b > 0 && a - b >= std::max<std::int64_t>(a / 200, 1) && !tok.cancelled()) {
      Fit second = FitCameraWith(verts, faces, opts, m2, tok);
      if (second.iou > first.iou) return {std::move(m2), second.cam, second.iou};
    }
  }
  return {m, first.cam, first.iou};
}

double silhouetteScore(const std::vector<Vec3>& verts, const std::vector<std::uint8_t>& target, double aspect,
                       const Mat3& r) {
  const int m = static_cast<int>(std::sqrt(double(target.size())));
  if (m <= 0 || verts.empty()) return 0;
  std::vector<double> xs(verts.size()), ys(verts.size());
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin;
  for (std::size_t i = 0; i < verts.size(); ++i) {
    const Vec3 p = r.Apply(verts[i]);
    xs[i] = p.x;
    ys[i] = p.y;
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  const double sx = std::max(xmax - xmin, 1e-9), sy = std::max(ymax - ymin, 1e-9);
  masks::Mask grid = masks::NewMask(m, m);
  for (std::size_t i = 0; i < verts.size(); ++i) {
    const auto gx = ::brisvane::views::detail::roundClamp((xs[i] - xmin) / sx * (m - 1), 0, m - 1);
    const auto gy = ::brisvane::views::detail::roundClamp((1 - (ys[i] - ymin) / sy) * (m - 1), 0, m - 1);
    grid.B[std::size_t(gy * m + gx)] = 1;
  }
  grid = grid.filter(3, true);
  std::int64_t inter = 0, uni = 0;
  const std::size_t n = std::size_t(m) * std::size_t(m);
  for (std::size_t i = 0; i < n; ++i) {
    const bool a = grid.B[i] != 0, b = target[i] != 0;
    inter += a && b;
    uni += a || b;
  }
  const double iou = double(inter) / double(std::max<std::int64_t>(uni, 1));
  const double a = sx / sy;
  return (0.5 + 0.5 * std::min(a, aspect) / std::max(a, aspect)) * iou;
}

Orientation FindOrientation(const std::vector<Vec3>& verts, const masks::Mask& m) {
  Orientation out{identity(), 0};
  const masks::BBoxResult bb = m.BBox();
  if (!bb.ok || verts.empty()) return out;
  const std::vector<std::uint8_t> p = plane(m);
  const imgx::Rect& b = bb.box;
  const std::vector<std::uint8_t> small = imgx::ResizeChannel(
      p.data() + std::size_t(b.y0) * std::size_t(m.W) + std::size_t(b.x0), static_cast<std::ptrdiff_t>(m.W),
      b.dx(), b.dy(), 64, 64);
  std::vector<std::uint8_t> target(small.size());
  for (std::size_t i = 0; i < small.size(); ++i) target[i] = small[i] > 90;
  const double aspect = double(b.dx()) / double(std::max(b.dy(), 1));
  const std::vector<Vec3> vs = sample(verts, 60000);
  // Quarter turns about the vertical axis, with exact sines and cosines.
  constexpr int kCos[4] = {1, 0, -1, 0}, kSin[4] = {0, 1, 0, -1};
  std::array<Mat3, 4> rot;
  std::array<double, 4> score{};
  for (int j = 0; j < 4; ++j) {
    Mat3& r = rot[std::size_t(j)];
    r.m[0] = {double(kCos[j]), 0, double(kSin[j])};
    r.m[1] = {0, 1, 0};
    r.m[2] = {double(-kSin[j]), 0, double(kCos[j])};
    score[std::size_t(j)] = silhouetteScore(vs, target, aspect, r);
  }
  const int best = detail::pickQuarterTurn(score);
  return {rot[std::size_t(best)], score[std::size_t(best)]};
}

}  // namespace brisvane::views
