// The silhouette raster from the outline alone (fit_internal.hpp).
//
// Each face's side (the sign of its projected area) times the winding number of its
// boundary is 1 inside it and 0 outside, so the number of faces covering a point is the
// winding number of the sum of the faces' boundaries, each weighted by its face's side. An
// edge shared by two faces on the same side appears in that sum once each way and cancels:
// what is left are the edges where the faces change sides (the outline) and the edges of
// one face only, each weighted by the sides on either hand. A cell is covered when the
// count at its centre is not 0; each row is filled from the crossings of those edges, so a
// view costs one pass over the faces' sides and one over the edge pairs, not a raster of
// every face. Clusters of faces turned clearly one way skip even that (OutlineMesh).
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

// ⌊x⌋ for |x| < 2^62 by conversion (std::floor is a library call on plain x86-64).
inline double floorOf(double x) {
  const double i = double(static_cast<std::int64_t>(x));
  return i - double(i > x);
}

// Within this many cells of a cell centre, an outline's crossing or end is taken as on it.
constexpr double kNear = 1e-6;

bool nearCentre(double x) {
  // Far out (or not a number): no centre of the grid is near.
  const double c = std::max(-1e15, std::min(x - 0.5, 1e15));
  const double f = c - floorOf(c);
  return (f < kNear) | (f > 1 - kNear);
}

// An end of an outline edge at height y: the rows whose centre lies below it (cy + 0.5 < y),
// within 0 … H, and whether it lies on a row's centre line. The edge a–b crosses the rows
// from the smaller to the larger of its two ends' counts. The count belongs to the vertex
// alone, so the edges around any vertex agree on it and every closed chain crosses each row
// as often one way as the other.
struct End {
  int row;
  bool onLine;
};

End endAt(double y, int H) {
  // ⌈y − 0.5⌉, clamped before the conversion (far out or not a number: no row near).
  const double c = std::max(-1e15, std::min(y - 0.5, 1e15));
  const double f = floorOf(c);
  const double frac = c - f;
  return {static_cast<int>(std::max(0.0, std::min(f + double(frac > 0), double(H)))),
          (frac < kNear) || (frac > 1 - kNear)};
}

// Calls run(row, from, to) for each run [from, to) of covered cells of each row. False when
// a crossing or an end of the outline lies on a cell centre (within kNear), where the face
// raster may differ.
template <class Run>
bool outlineRows(const Camera& cam, double k, int W, int H, Outline& o, Run&& run) {
  const double ax = cam.Ax * cam.S, s = cam.S, tx = cam.Tx, ty = cam.Ty;
  o.rowStart.assign(std::size_t(H) + 2, 0);
  o.cross.clear();
  bool near = false;
  for (const OutlineEdge& e : o.edges) {
    // As affine() has it.
    const double xa = (ax * e.ua + tx) * k, ya = (ty - e.va * s) * k;
    const double xb = (ax * e.ub + tx) * k, yb = (ty - e.vb * s) * k;
    // An edge along a row's centre line, or an end on a cell centre. (An end on a centre
    // line alone is the box fit's lot: the extreme vertices go to the mask's box, in cells
    // often on halves.)
    const End ea = endAt(ya, H), eb = endAt(yb, H);
    if (ea.onLine || eb.onLine)
      near = near || (ea.onLine && eb.onLine && std::abs(ya - yb) < 0.5) || (ea.onLine && nearCentre(xa)) ||
             (eb.onLine && nearCentre(xb));
    const int ra = ea.row, rb = eb.row;
    if (ra == rb) continue;
    // Walking a → b downward (growing y) or upward: the count it carries changes sign with
    // the direction.
    const std::int32_t w = ra < rb ? e.w : -e.w;
    const int r0 = std::min(ra, rb), r1 = std::max(ra, rb);
    const double slope = (xb - xa) / (yb - ya);
    for (int r = r0; r < r1; ++r) {
      // The first cell right of x, ⌊x + 0.5⌋, and how near x lies to a centre.
      const double x = std::max(-1e15, std::min(xa + (r + 0.5 - ya) * slope + 0.5, 1e15));
      const double f = floorOf(x);
      near |= (x - f < kNear) | (x - f > 1 - kNear);
      o.cross.push_back({r, static_cast<int>(std::max(0.0, std::min(f, double(W)))), w});
      ++o.rowStart[std::size_t(r) + 2];
    }
  }
  // Counting sorts by column, then (stably) by row: each row's crossings in column order.
  o.colStart.assign(std::size_t(W) + 3, 0);
  for (const Crossing& c : o.cross) ++o.colStart[std::size_t(c.col) + 2];
  for (std::size_t c = 2; c < o.colStart.size(); ++c) o.colStart[c] += o.colStart[c - 1];
  o.sorted.resize(o.cross.size());
  for (const Crossing& c : o.cross) o.sorted[o.colStart[std::size_t(c.col) + 1]++] = c;
  for (std::size_t r = 2; r < o.rowStart.size(); ++r) o.rowStart[r] += o.rowStart[r - 1];
  for (const Crossing& c : o.sorted) o.cross[o.rowStart[std::size_t(c.row) + 1]++] = c;
  for (int r = 0; r < H; ++r) {
    Crossing* b = o.cross.data() + o.rowStart[std::size_t(r)];
    Crossing* e = o.cross.data() + o.rowStart[std::size_t(r) + 1];
    if (b == e) continue;
    // The count left of each crossing's column; covered runs between crossings.
    std::int32_t count = 0;
    int from = 0;
    for (Crossing* i = b; i < e; ++i) {
      const bool was = count != 0;
      count += i->w;
      if (was != (count != 0)) {
        if (was) {
          if (i->col > from) run(r, from, i->col);
        } else {
          from = i->col;
        }
      }
    }
  }
  return !near;
}

// Faces a cluster holds: the outline's cost is about one cluster test per 32 faces plus the
// faces of the clusters seen edge-on.
constexpr std::size_t kClusterFaces = 32;

}  // namespace

std::uint32_t mortonCell(Vec3 p, const mesh::Box& b) {
  auto spread = [](std::uint32_t v) {
    v &= 0x3ff;
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
  };
  auto q = [](double x, double lo, double hi) {
    const double f = hi > lo ? (x - lo) / (hi - lo) : 0;
    return static_cast<std::uint32_t>(std::max(0.0, std::min(f * 1023, 1023.0)));  // NaN: 0
  };
  return spread(q(p.x, b.min.x, b.max.x)) | (spread(q(p.y, b.min.y, b.max.y)) << 1) |
         (spread(q(p.z, b.min.z, b.max.z)) << 2);
}

namespace {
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
  auto add = [&](Index a, Index b, int w) {
    o.edges.push_back({a, b, w, p[2 * a], p[2 * a + 1], p[2 * b], p[2 * b + 1]});
  };
  for (const MeshEdges::Pair& e : m.pairs) {
    const int s = side[e.f], t = side[e.g];
    if (s != t) add(e.lo, e.hi, s - t);
  }
  for (const MeshEdges::Lone& e : m.lone)
    if (side[e.f] != 0) add(e.lo, e.hi, e.dir * side[e.f]);
}

OutlineMesh outlineMesh(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const MeshEdges& edges) {
  OutlineMesh m;
  const std::size_t nf = faces.size();
  // The faces in Morton order of their centres over the mesh's box, in runs of kClusterFaces.
  const mesh::Box box = mesh::bounds(verts);
  std::vector<std::pair<std::uint32_t, Index>> order(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    const Face& t = faces[f];
    const Vec3 c = verts[t.v[0]].Add(verts[t.v[1]]).Add(verts[t.v[2]]).Scale(1.0 / 3);
    order[f] = {mortonCell(c, box), static_cast<Index>(f)};
  }
  std::sort(order.begin(), order.end());
  std::vector<Index> rank(nf);
  for (std::size_t i = 0; i < nf; ++i) rank[order[i].second] = static_cast<Index>(i);
  m.nx.resize(nf);
  m.ny.resize(nf);
  m.nz.resize(nf);
  m.offset.resize(nf);
  std::vector<Vec3> unit;
  std::vector<double> offsets;
  for (std::size_t first = 0; first < nf; first += kClusterFaces) {
    OutlineMesh::Cluster c;
    c.first = static_cast<std::uint32_t>(first);
    c.count = static_cast<std::uint32_t>(std::min(kClusterFaces, nf - first));
    mesh::Box b{verts[faces[order[first].second].v[0]], verts[faces[order[first].second].v[0]]};
    for (std::size_t i = first; i < first + c.count; ++i)
      for (const Index v : faces[order[i].second].v) {
        const Vec3 p = verts[v];
        b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
        b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
      }
    c.o = b.min.Add(b.max).Scale(0.5);
    Vec3 sumN;
    double sumD = 0;
    unit.clear();
    offsets.clear();
    for (std::size_t i = first; i < first + c.count; ++i) {
      const Face& t = faces[order[i].second];
      const Vec3 p0 = verts[t.v[0]];
      const Vec3 n = verts[t.v[1]].Sub(p0).Cross(verts[t.v[2]].Sub(p0));
      const double len = n.Len();
      const Vec3 u = len > 0 && std::isfinite(len) ? n.Scale(1 / len) : Vec3{};
      const double off = u.Dot(p0.Sub(c.o));
      m.nx[i] = float(u.x);
      m.ny[i] = float(u.y);
      m.nz[i] = float(u.z);
      m.offset[i] = float(off);
      unit.push_back(u);
      offsets.push_back(off);
      sumN = sumN.Add(u);
      sumD += off;
      for (const Index v : t.v) c.reach = std::max(c.reach, verts[v].Sub(c.o).Len());
    }
    c.n = sumN.Scale(1.0 / c.count);
    c.dm = sumD / c.count;
    // The bounds hold for the exact normals and offsets (the uniform clusters' sides).
    for (std::size_t i = 0; i < unit.size(); ++i) {
      c.rn = std::max(c.rn, unit[i].Sub(c.n).Len());
      c.rd = std::max(c.rd, std::abs(offsets[i] - c.dm));
    }
    m.clusters.push_back(c);
  }
  // The pairs renumbered, each cluster's inner ones together, then those across.
  std::vector<MeshEdges::Pair> across;
  std::vector<std::uint32_t> inner(m.clusters.size() + 1, 0);
  for (const MeshEdges::Pair& e : edges.pairs) {
    const std::size_t cf = rank[e.f] / kClusterFaces, cg = rank[e.g] / kClusterFaces;
    if (cf == cg) ++inner[cf + 1];
  }
  for (std::size_t i = 1; i < inner.size(); ++i) inner[i] += inner[i - 1];
  m.pairs.resize(inner.back());
  for (std::size_t i = 0; i < m.clusters.size(); ++i) {
    m.clusters[i].pairFirst = inner[i];
    m.clusters[i].pairCount = inner[i + 1] - inner[i];
  }
  for (const MeshEdges::Pair& e : edges.pairs) {
    const MeshEdges::Pair r{e.lo, e.hi, rank[e.f], rank[e.g]};
    const std::size_t cf = r.f / kClusterFaces, cg = r.g / kClusterFaces;
    if (cf == cg) m.pairs[inner[cf]++] = r;
    else across.push_back(r);
  }
  m.acrossFirst = m.pairs.size();
  m.pairs.insert(m.pairs.end(), across.begin(), across.end());
  m.lone = edges.lone;
  for (MeshEdges::Lone& e : m.lone) e.f = rank[e.f];
  return m;
}

bool outlineEdges(const OutlineMesh& m, const std::vector<Vec3>& verts, const Camera& cam, Outline& o) {
  const Vec3 axis{cam.R.m[2][0], cam.R.m[2][1], cam.R.m[2][2]};
  const bool pinhole = cam.D > 0;
  const Vec3 eye = cam.C.Add(axis.Scale(cam.D));
  o.side.resize(m.offset.size());
  o.edges.clear();
  std::int8_t* side = o.side.data();
  // Each end projected once a view.
  if (o.stamp.size() != verts.size() || ++o.view == 0) {
    o.stamp.assign(verts.size(), 0);
    o.uv.resize(2 * verts.size());
    o.view = 1;
  }
  std::uint32_t* stamp = o.stamp.data();
  double* uv = o.uv.data();
  auto end = [&](Index v) {
    if (stamp[v] != o.view) {
      stamp[v] = o.view;
      projectOne(verts[v], cam.R, cam.C, cam.D, uv[2 * v], uv[2 * v + 1]);
    }
  };
  auto add = [&](Index a, Index b, int w) {
    end(a);
    end(b);
    o.edges.push_back({a, b, w, uv[2 * a], uv[2 * a + 1], uv[2 * b], uv[2 * b + 1]});
  };
  const float* nx = m.nx.data();
  const float* ny = m.ny.data();
  const float* nz = m.nz.data();
  const float* off = m.offset.data();
  for (const OutlineMesh::Cluster& c : m.clusters) {
    // A face's side: the sign of normal · (eye − vertex) = normal · (eye − o) − offset, or of
    // normal · axis for an orthographic view. Over the cluster it lies within centre ± spread.
    double centre, spread;
    Vec3 e;
    if (pinhole) {
      // Every vertex clear of the projection's bound on its depth (D − depth ≥ 0.001).
      if (!(cam.D - (axis.Dot(c.o.Sub(cam.C)) + c.reach) > 0.002)) {
        o.edges.clear();
        return false;
      }
      e = eye.Sub(c.o);
      const double el = e.Len();
      centre = c.n.Dot(e) - c.dm;
      spread = c.rn * el + c.rd + 1e-9 * (el + c.reach + 1);
    } else {
      centre = c.n.Dot(axis);
      spread = c.rn + 1e-9;
    }
    if (centre > spread || centre < -spread) {
      std::fill(side + c.first, side + c.first + c.count, static_cast<std::int8_t>(centre > 0 ? 1 : -1));
      continue;  // the inner pairs cancel
    }
    // Seen edge-on: each face, then the inner pairs.
    const std::size_t i0 = c.first, i1 = c.first + c.count;
    // In floats, four at a time: a face that rounding may turn is seen edge-on, its
    // projection without area to speak of.
    const Vec3 d = pinhole ? e : axis;
    const float dx = float(d.x), dy = float(d.y), dz = float(d.z), dw = pinhole ? 1.0f : 0.0f;
    for (std::size_t i = i0; i < i1; ++i) {
      const float v = nx[i] * dx + ny[i] * dy + nz[i] * dz - dw * off[i];
      side[i] = static_cast<std::int8_t>((v > 0) - (v < 0));
    }
    for (std::size_t i = c.pairFirst; i < c.pairFirst + c.pairCount; ++i) {
      const MeshEdges::Pair& p = m.pairs[i];
      const int s = side[p.f], t = side[p.g];
      if (s != t) add(p.lo, p.hi, s - t);
    }
  }
  for (std::size_t i = m.acrossFirst; i < m.pairs.size(); ++i) {
    const MeshEdges::Pair& p = m.pairs[i];
    const int s = side[p.f], t = side[p.g];
    if (s != t) add(p.lo, p.hi, s - t);
  }
  for (const MeshEdges::Lone& e : m.lone)
    if (side[e.f] != 0) add(e.lo, e.hi, e.dir * side[e.f]);
  return true;
}

bool outlineCells(const Camera& cam, double k, int W, int H, Outline& o, std::vector<std::uint8_t>& cells) {
  cells.assign(std::size_t(W) * std::size_t(H), 0);
  return outlineRows(cam, k, W, H, o, [&](int r, int a, int b) {
    std::fill(cells.begin() + std::ptrdiff_t(r) * W + a, cells.begin() + std::ptrdiff_t(r) * W + b, std::uint8_t{1});
  });
}

std::vector<std::uint32_t> rowPrefix(const SilTarget& t) {
  std::vector<std::uint32_t> out(std::size_t(t.H) * std::size_t(t.W + 1), 0);
  for (int r = 0; r < t.H; ++r) {
    std::uint32_t* row = out.data() + std::size_t(r) * std::size_t(t.W + 1);
    const std::uint8_t* b = t.B.data() + std::size_t(r) * std::size_t(t.W);
    for (int c = 0; c < t.W; ++c) row[c + 1] = row[c] + b[c];
  }
  return out;
}

double outlineIoU(const Camera& cam, const SilTarget& t, const std::vector<std::uint32_t>& prefix, Outline& o) {
  std::uint32_t inter = 0, covered = 0;
  const std::size_t stride = std::size_t(t.W) + 1;
  const bool sure = outlineRows(cam, t.k, t.W, t.H, o, [&](int r, int a, int b) {
    const std::uint32_t* row = prefix.data() + std::size_t(r) * stride;
    inter += row[b] - row[a];
    covered += std::uint32_t(b - a);
  });
  if (!sure) return -1;
  const std::uint32_t uni = static_cast<std::uint32_t>(t.n) + covered - inter;
  return double(inter) / double(std::max<std::uint32_t>(uni, 1));
}

}  // namespace brisvane::views::detail
