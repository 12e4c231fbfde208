// The silhouette raster from the outline alone (fit_internal.hpp).
//
// The faces of one view fall in two sets: those whose projection turns one way and those
// whose projection turns the other way. Within a set every face has the same orientation,
// so the number of its faces covering a point is, up to sign, the winding number of the
// sum of their boundaries about that point; a cell is covered when either count is not 0.
// An edge shared by two faces of the same set appears twice in that sum, once each way,
// and cancels: what is left are the edges where the faces change sides (the outline) and
// the edges of one face only. Both counts together are one: each face's side times the
// winding of its boundary is 1 inside it, so the sum over the faces, the number of faces
// covering a point, is the winding of the edges weighted by the sides on either hand. Each
// row is filled from the crossings of those edges, so a view costs one pass over the faces'
// signs and one over the edge pairs, not a raster of every face.
//
// A cell centre lying on an outline edge may be counted differently from the per-face test
// (which accepts centres on a face's border, give or take its rounding): such views are
// reported, for the caller to rasterise.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "views/fit_internal.hpp"

namespace brisvane::views::detail {

namespace {

struct Directed {
  Index lo, hi;  // lo < hi
  Index face;
  bool forward;  // the face runs lo → hi
};

// Rows whose centre lies below y (cy + 0.5 < y), within 0 … H: the edge a–b crosses the
// rows from the smaller to the larger of its two ends' values. The value belongs to the
// vertex alone, so the edges around any vertex agree on it and every closed chain crosses
// each row as often one way as the other.
int rowOf(double y, int H) {
  const double r = std::ceil(y - 0.5);
  return static_cast<int>(std::max(0.0, std::min(r, double(H))));
}

// Cells whose centre lies right of x (cx + 0.5 > x), from the first, within 0 … W.
int colOf(double x, int W) {
  const double c = std::floor(x + 0.5);
  return static_cast<int>(std::max(0.0, std::min(c, double(W))));
}

// Within this many cells of a cell centre, an outline's crossing or end is taken as on it.
constexpr double kNear = 1e-6;

bool nearCentre(double x) {
  const double f = x - 0.5 - std::floor(x - 0.5);
  return (f < kNear) | (f > 1 - kNear);
}

// Calls run(row, from, to, covered) for the cells [from, to) of each row between its first
// and last crossing, covered[i] ≠ 0 for the covered ones. False when a crossing or an end of
// the outline lies on a cell centre (within kNear), where the face raster may differ.
template <class Run>
bool outlineRows(const std::vector<double>& uv, const Camera& cam, double k, int W, int H, Outline& o, Run&& run) {
  const double ax = cam.Ax * cam.S, s = cam.S, tx = cam.Tx, ty = cam.Ty;
  const double* p = uv.data();
  const std::size_t stride = std::size_t(W) + 1;
  // Per row, the change of the count at each column (W + 1 a row; zero between calls) and
  // the columns touched.
  if (o.delta.size() != stride * std::size_t(H)) o.delta.assign(stride * std::size_t(H), 0);
  o.lo.assign(std::size_t(H), W + 1);
  o.hi.assign(std::size_t(H), -1);
  std::int32_t* delta = o.delta.data();
  int* lo = o.lo.data();
  int* hi = o.hi.data();
  bool near = false;
  for (const OutlineEdge& e : o.edges) {
    const double xa = (ax * p[2 * e.a] + tx) * k, ya = (ty - p[2 * e.a + 1] * s) * k;
    const double xb = (ax * p[2 * e.b] + tx) * k, yb = (ty - p[2 * e.b + 1] * s) * k;
    // An edge along a row's centre line, or an end on a cell centre. (An end on a centre
    // line alone is the box fit's lot: the extreme vertices go to the mask's box, in cells
    // often on halves.)
    const bool ca = nearCentre(ya), cb = nearCentre(yb);
    near |= (ca & cb & (std::abs(ya - yb) < 0.5)) | (ca & nearCentre(xa)) | (cb & nearCentre(xb));
    const int ra = rowOf(ya, H), rb = rowOf(yb, H);
    if (ra == rb) continue;
    // Walking a → b downward (growing y) or upward: the count it carries changes sign with
    // the direction.
    const std::int32_t w = ra < rb ? e.w : -e.w;
    const int r0 = std::min(ra, rb), r1 = std::max(ra, rb);
    const double slope = (xb - xa) / (yb - ya);
    for (int r = r0; r < r1; ++r) {
      const double x = xa + (r + 0.5 - ya) * slope;
      near |= nearCentre(x);
      const int c = colOf(x, W);
      delta[std::size_t(r) * stride + std::size_t(c)] += w;
      lo[r] = std::min(lo[r], c);
      hi[r] = std::max(hi[r], c);
    }
  }
  // Each row: the running count from its first crossing, the touched changes cleared.
  o.run.resize(std::size_t(W));
  for (int r = 0; r < H; ++r) {
    if (hi[r] < 0) continue;
    std::int32_t* d = delta + std::size_t(r) * stride;
    const int a = lo[r], b = std::min(hi[r], W);
    std::int32_t count = 0;
    std::uint8_t* covered = o.run.data();
    for (int c = a; c < b; ++c) {
      count += d[c];
      d[c] = 0;
      covered[c - a] = count != 0;
    }
    d[b] = 0;
    run(r, a, b, covered);
  }
  return !near;
}

}  // namespace

MeshEdges meshEdges(const std::vector<Face>& faces) {
  std::vector<Directed> d;
  d.reserve(faces.size() * 3);
  for (std::size_t f = 0; f < faces.size(); ++f)
    for (int i = 0; i < 3; ++i) {
      const Index a = faces[f].v[i], b = faces[f].v[(i + 1) % 3];
      if (a == b) continue;  // no length: never crosses a row
      d.push_back({std::min(a, b), std::max(a, b), static_cast<Index>(f), a < b});
    }
  std::sort(d.begin(), d.end(), [](const Directed& x, const Directed& y) {
    if (x.lo != y.lo) return x.lo < y.lo;
    if (x.hi != y.hi) return x.hi < y.hi;
    if (x.forward != y.forward) return x.forward;
    return x.face < y.face;
  });
  MeshEdges out;
  out.pairs.reserve(d.size() / 2);
  for (std::size_t i = 0; i < d.size();) {
    std::size_t j = i;
    while (j < d.size() && d[j].lo == d[i].lo && d[j].hi == d[i].hi) ++j;
    std::size_t back = i;  // the forward ones come first
    while (back < j && d[back].forward) ++back;
    const std::size_t nf = back - i, nb = j - back, np = std::min(nf, nb);
    for (std::size_t q = 0; q < np; ++q) out.pairs.push_back({d[i].lo, d[i].hi, d[i + q].face, d[back + q].face});
    for (std::size_t q = np; q < nf; ++q) out.lone.push_back({d[i].lo, d[i].hi, d[i + q].face, 1});
    for (std::size_t q = np; q < nb; ++q) out.lone.push_back({d[i].lo, d[i].hi, d[back + q].face, -1});
    i = j;
  }
  return out;
}

void outlineEdges(const std::vector<double>& uv, const std::vector<Face>& faces, const MeshEdges& m, Outline& o) {
  // Sides: the sign of the projected area (0 without area, or not a number).
  o.side.resize(faces.size());
  const double* p = uv.data();
  std::int8_t* side = o.side.data();
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const Face& t = faces[f];
    const double u0 = p[2 * t.v[0]], v0 = p[2 * t.v[0] + 1];
    const double u1 = p[2 * t.v[1]], v1 = p[2 * t.v[1] + 1];
    const double u2 = p[2 * t.v[2]], v2 = p[2 * t.v[2] + 1];
    const double area = (u0 - u2) * (v1 - v2) - (v0 - v2) * (u1 - u2);
    side[f] = static_cast<std::int8_t>((area > 0) - (area < 0));
  }
  o.edges.clear();
  // Each face adds its side times its boundary's winding: 1 inside it. Run lo → hi, the edge
  // carries the side of the face that runs it so, less that of the face that runs it back.
  for (const MeshEdges::Pair& e : m.pairs) {
    const int s = side[e.f], t = side[e.g];
    if (s != t) o.edges.push_back({e.lo, e.hi, s - t});
  }
  for (const MeshEdges::Lone& e : m.lone)
    if (side[e.f] != 0) o.edges.push_back({e.lo, e.hi, e.dir * side[e.f]});
}

bool outlineCells(const std::vector<double>& uv, const Camera& cam, double k, int W, int H, Outline& o,
                  std::vector<std::uint8_t>& cells) {
  cells.assign(std::size_t(W) * std::size_t(H), 0);
  return outlineRows(uv, cam, k, W, H, o, [&](int r, int a, int b, const std::uint8_t* covered) {
    std::copy(covered, covered + (b - a), cells.begin() + std::ptrdiff_t(r) * W + a);
  });
}

double outlineIoU(const std::vector<double>& uv, const Camera& cam, const SilTarget& t, Outline& o) {
  std::uint32_t inter = 0, covered = 0;
  const std::uint8_t* target = t.B.data();
  const bool sure = outlineRows(uv, cam, t.k, t.W, t.H, o, [&](int r, int a, int b, const std::uint8_t* cov) {
    const std::uint8_t* row = target + std::size_t(r) * std::size_t(t.W) + a;
    std::uint32_t in = 0, all = 0;
    for (int i = 0; i < b - a; ++i) {
      in += cov[i] & row[i];
      all += cov[i];
    }
    inter += in;
    covered += all;
  });
  if (!sure) return -1;
  const std::uint32_t uni = static_cast<std::uint32_t>(t.n) + covered - inter;
  return double(inter) / double(std::max<std::uint32_t>(uni, 1));
}

}  // namespace brisvane::views::detail
