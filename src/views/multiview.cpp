/*
 * Bakes photographs with known cameras onto a mesh. CameraView projects the vertices into one
 * picture and marks those it shows, assignFaces gives a face to the best-facing view, and
 * bakeAssigned levels the views' colours, packs the pictures into an atlas and colours by vertex
 * what no view took. Colour work runs on welded vertices, so copies of one position share a
 * colour, while projections and visibility stay per mesh vertex; map and rep of the welded mesh
 * lead from one numbering to the other. Views go by index: view 0 is the reference for gains, and
 * the view count stands for no view.
 */
#include "views/multiview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>

#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "views/util.hpp"

namespace brisvane::views {

using detail::kInf;
using detail::roundClamp;

namespace {

// Unit normal of (b − a) × (c − a), left as is when its length is 1e-12 or less.
Vec3 faceNormal(const std::vector<Vec3>& v, const Face& f) {
  const Vec3 a = v[f.v[0]];
  Vec3 n = v[f.v[1]].Sub(a).Cross(v[f.v[2]].Sub(a));
  const double len = n.Len();
  // A face without area keeps a vector of almost no length, whose dot product with a view
  // direction is about 0, instead of being divided by zero.
  return len > 1e-12 ? n.Scale(1 / len) : n;
}

// Summed-area table of one channel of a colour buffer: (w + 1) × (h + 1) doubles.
void summedArea(const ColorBuffer& col, int w, int h, int ch, std::vector<double>& sat) {
  // The extra row and column of zeros let windowMean read above row 0 and left of column 0 without
  // a special case.
  const std::size_t W1 = std::size_t(w) + 1;
  sat.assign(W1 * (std::size_t(h) + 1), 0.0);
  for (int y = 0; y < h; ++y) {
    // run sums the current row only; adding the entry above gives the whole rectangle. A 2 × 2
    // channel 1 2 / 3 4 gives the table rows 0 0 0, 0 1 3 and 0 4 10.
    double run = 0;
    const float* src = col.data() + std::size_t(y) * std::size_t(w) * 3 + std::size_t(ch);
    double* prev = sat.data() + std::size_t(y) * W1;
    double* cur = prev + W1;
    for (int x = 0; x < w; ++x) {
      run += src[3 * std::size_t(x)];
      cur[x + 1] = prev[x + 1] + run;
    }
  }
}

// The box mean at (x, y) from a summed-area table, as boxBlur stores it.
float windowMean(const std::vector<double>& sat, int w, int h, int r, int x, int y) {
  // The window is cut at the picture's edges and the sum is divided by the pixels left in it, so
  // borders do not darken: r = 1 at a corner averages 4 pixels, not 9.
  const int x0 = std::max(x - r, 0), x1 = std::min(x + r, w - 1);
  const int y0 = std::max(y - r, 0), y1 = std::min(y + r, h - 1);
  const std::size_t W1 = std::size_t(w) + 1;
  // The rectangle up to the lower right corner, less the parts above and to the left, plus the
  // part taken away twice. The cost does not depend on r.
  const double s = sat[std::size_t(y1 + 1) * W1 + std::size_t(x1 + 1)] - sat[std::size_t(y0) * W1 + std::size_t(x1 + 1)] -
                   sat[std::size_t(y1 + 1) * W1 + std::size_t(x0)] + sat[std::size_t(y0) * W1 + std::size_t(x0)];
  return static_cast<float>(s / double((x1 - x0 + 1) * (y1 - y0 + 1)));
}

// The picture pixel of a projected vertex: (round PX, round PY) clamped to the picture.
std::size_t pixelOf(const ImageView& v, std::size_t vert) {
  // A vertex projected outside takes the nearest border pixel. The picture must not be empty: a
  // width of 0 would put the upper bound at −1, below the lower, so callers test the size first.
  const auto x = roundClamp(v.PX[vert], 0, v.W - 1), y = roundClamp(v.PY[vert], 0, v.H - 1);
  return std::size_t(y) * std::size_t(v.W) + std::size_t(x);
}

// Per welded vertex: seen when any of its mesh vertices is.
std::vector<std::uint8_t> seenWelded(const ImageView& v, const WeldedMesh& wm) {
  std::vector<std::uint8_t> s(wm.verts.size(), 0);
  // With visibility for fewer vertices than were welded, the rest count as unseen.
  const std::size_t n = std::min(v.Vis.size(), wm.map.size());
  for (std::size_t i = 0; i < n; ++i)
    if (v.Vis[i]) s[wm.map[i]] = 1;
  return s;
}

// Neighbour lists (both ends of every face edge, in face order) as offsets and indices.
struct Adjacency {
  // Vertex v's neighbours are nb[start[v]] up to, but not including, nb[start[v + 1]]; equal
  // offsets mean it has none.
  std::vector<std::uint32_t> start;  // n + 1 offsets
  std::vector<Index> nb;
};

// Counts first, then places, so that all lists share one array. A neighbour across an edge of two
// faces is listed twice: smoothFactors turns the repeats into weights, and nearestFill passes over
// them.
Adjacency adjacency(const std::vector<Face>& faces, std::size_t n) {
  Adjacency a;
  a.start.assign(n + 1, 0);
  // A corner gains two neighbours per face. Counting one place to the right makes the running sum
  // below yield starting offsets: a single face 0 1 2 gives 0 2 4 6.
  for (const Face& f : faces)
    for (int k = 0; k < 3; ++k) a.start[f.v[k] + 1] += 2;
  for (std::size_t i = 0; i < n; ++i) a.start[i + 1] += a.start[i];
  a.nb.resize(a.start[n]);
  // The next free slot of each vertex; a copy, because start must keep the offsets for the
  // readers.
  std::vector<std::uint32_t> fill(a.start.begin(), a.start.end() - 1);
  for (const Face& f : faces)
    for (int k = 0; k < 3; ++k) {
      const Index u = f.v[k], w = f.v[(k + 1) % 3];
      a.nb[fill[u]++] = w;
      a.nb[fill[w]++] = u;
    }
  return a;
}

Vec3 mul(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
// Access by channel number for the colour loops; a number other than 0 or 1 gives z.
double& chan(Vec3& v, int c) { return c == 0 ? v.x : (c == 1 ? v.y : v.z); }
double chan(const Vec3& v, int c) { return c == 0 ? v.x : (c == 1 ? v.y : v.z); }

// Rounds half away from zero and clamps to [0, hi], without branches: clamping first gives
// the same cell, and for a non-negative value the rounding is half up.
inline int roundInGrid(double v, double hi) {
  v = std::max(0.0, std::min(v, hi));  // NaN gives 0
  int i = static_cast<int>(v + 0.5);
  i -= double(i) - v > 0.5;  // v + 0.5 rounded up to the next integer
  return i;
}

}  // namespace

// Each cell keeps the largest depth sampled in it, larger meaning nearer the camera, and −∞ where
// no sample fell. gx and gy are in cells already, with cell centres at whole numbers. A stop
// request returns the grid as filled so far.
std::vector<double> zbuffer(const std::vector<double>& gx, const std::vector<double>& gy,
                            const std::vector<double>& depth, const std::vector<Face>& faces, int gw, int gh,
                            const support::Token& tok) {
  std::vector<double> z(std::size_t(std::max(gw, 0)) * std::size_t(std::max(gh, 0)), -kInf);
  if (gw <= 0 || gh <= 0) return z;
  const double xmax = gw - 1, ymax = gh - 1;
  // Samples beyond the grid fall into its border cells, so the index stays in range whatever the
  // projection gives.
  auto splat = [&](double x, double y, double d) {
    double& cell = z[std::size_t(roundInGrid(y, ymax)) * std::size_t(gw) + std::size_t(roundInGrid(x, xmax))];
    cell = std::max(cell, d);
  };
  support::Poll poll(tok, 64);
  for (const Face& f : faces) {
    if (poll.stop()) break;
    std::array<std::size_t, 3> v{f.v[0], f.v[1], f.v[2]};
    auto len2 = [&](std::size_t i, std::size_t j) {
      const double dx = gx[i] - gx[j], dy = gy[i] - gy[j];
      return dx * dx + dy * dy;
    };
    // Rows parallel to the longest edge P→Q, from it to the apex R: samples along a row and
    // rows across the face are both at most half a cell apart (every point of the face is
    // within 0.36 cell of a sample, so no cell it covers is missed), and a long thin face
    // costs its area and outline, not the square of its length.
    const double e0 = len2(v[0], v[1]), e1 = len2(v[1], v[2]), e2 = len2(v[2], v[0]);
    // The corners are turned round, not swapped, until v[0] → v[1] is the longest edge; among
    // equal edges the first is taken. Squared lengths are enough to compare.
    if (e1 > e0 && e1 >= e2) v = {v[1], v[2], v[0]};
    else if (e2 > e0 && e2 > e1) v = {v[2], v[0], v[1]};
    const double px = gx[v[0]], py = gy[v[0]], qx = gx[v[1]], qy = gy[v[1]], rx = gx[v[2]], ry = gy[v[2]];
    const double pz = depth[v[0]], qz = depth[v[1]], rz = depth[v[2]];
    const double L = std::sqrt(len2(v[0], v[1]));
    // A face with an infinite or NaN corner is left out before any sample count is computed from
    // it. qx and qy need no test of their own, as they would already make L non-finite.
    if (!std::isfinite(L) || !std::isfinite(px + py + rx + ry) || !std::isfinite(pz + qz + rz)) continue;
    // The apex's height is twice the area over the base. L = 0 means that all three corners
    // coincide, since L is the longest edge, so the other branch gives 0 as well.
    const double h = L > 0 ? std::abs((qx - px) * (ry - py) - (qy - py) * (rx - px)) / L : std::sqrt(len2(v[0], v[2]));
    // At least one row, so that r / rows is defined, and at most 4096, which bounds the cost of a
    // huge face. A base of 4 cells and a height of 3 give 6 row intervals, with 8 steps along the
    // base.
    const int rows = static_cast<int>(std::min(std::max(std::ceil(2 * h), 1.0), 4096.0));
    for (int r = 0; r <= rows; ++r) {
      const double t = double(r) / rows;
      const double ax = px + t * (rx - px), ay = py + t * (ry - py), az = pz + t * (rz - pz);
      const double bx = qx + t * (rx - qx), by = qy + t * (ry - qy), bz = qz + t * (rz - qz);
      // Rows shorten towards the apex, where t = 1 leaves the minimum of one step.
      const int steps = static_cast<int>(std::min(std::max(std::ceil(2 * (1 - t) * L), 1.0), 4096.0));
      const double inv = 1.0 / steps;
      for (int k = 0; k <= steps; ++k) {
        const double s = k * inv;
        splat(ax + s * (bx - ax), ay + s * (by - ay), az + s * (bz - az));
      }
    }
  }
  return z;
}

// A vertex ends up visible when it passes three tests: it lies on the depth grid, it is not
// clearly behind the surface around it, and the filtered mask is set at its pixel. Positions and
// directions are stored for all vertices, visible or not.
ImageView CameraView(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const imgx::Image& img,
                     double weight, const masks::Mask& m, const Camera& cam, const support::Token& tok) {
  ImageView v;
  v.W = img.width();
  v.H = img.height();
  v.Weight = weight;
  v.Col = bledReference(img, m);
  const std::size_t n = verts.size();
  v.PX.resize(n);
  v.PY.resize(n);
  v.To.resize(n);
  v.Vis.assign(n, 0);
  std::vector<double> depth(n), gx(n), gy(n);
  // Side of a depth cell in pixels: 2 while the longer side is below 1536, 4 at 2048. The depth
  // grid thus stays at a moderate size for large pictures.
  const int r = std::max(std::max(v.W, v.H) / 512, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const Projected p = cam.Project(verts[i]);
    v.PX[i] = p.x;
    v.PY[i] = p.y;
    depth[i] = p.z;
    v.To[i] = cam.Toward(verts[i]);
    gx[i] = p.x / r;
    gy[i] = p.y / r;
  }
  // The extra cell takes positions that round up at the far edge: with W = 1000 and r = 2, pixel
  // 999 lies at 499.5 and rounds to cell 500, the last of 501.
  const int gw = v.W / r + 1, gh = v.H / r + 1;
  const std::vector<double> z = zbuffer(gx, gy, depth, faces, gw, gh, tok);
  const mesh::Box bb = mesh::bounds(verts);
  // The largest extent of the mesh, which makes the depth tolerance below follow the model's own
  // scale.
  const double G = n ? std::max({bb.max.x - bb.min.x, bb.max.y - bb.min.y, bb.max.z - bb.min.z}) : 0;
  const masks::Mask eroded = m.filter(std::max(v.W / 400, 1), false);
  // The mask is read at picture pixel indices, so one of another size cannot be used and leaves
  // all vertices unseen.
  const bool maskOk = eroded.W == v.W && eroded.H == v.H && v.W > 0 && v.H > 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Clamping to one cell beyond either end, rather than to the grid, keeps outside positions
    // recognisable for the next test while still bounding huge values.
    const auto cx = roundClamp(gx[i], -1, gw), cy = roundClamp(gy[i], -1, gh);
    if (cx < 0 || cx >= gw || cy < 0 || cy >= gh) continue;
    // The smallest depth in the 3 × 3 cells around the vertex is the most lenient reference: next
    // to a fold or silhouette the cell itself may hold a nearer surface. An empty neighbour gives
    // −∞ and lets the vertex pass.
    double c = kInf;
    for (std::int64_t yy = std::max<std::int64_t>(cy - 1, 0); yy <= std::min<std::int64_t>(cy + 1, gh - 1); ++yy)
      for (std::int64_t xx = std::max<std::int64_t>(cx - 1, 0); xx <= std::min<std::int64_t>(cx + 1, gw - 1); ++xx)
        c = std::min(c, z[std::size_t(yy) * std::size_t(gw) + std::size_t(xx)]);
    // With G = 2 the slack is 0.03: a reference of 0.50 passes a depth of 0.48 but not 0.46.
    // Written as a negation so that a NaN depth fails too.
    if (!(depth[i] >= c - 0.015 * G) || !maskOk) continue;
    v.Vis[i] = eroded.B[pixelOf(v, i)];
  }
  return v;
}

// A view competes for a face only when it sees all three corners. Faces without a winner keep
// views.size(), which the bake reads as no view.
std::vector<std::int32_t> assignFaces(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                                      const std::vector<ImageView>& views) {
  const auto none = static_cast<std::int32_t>(views.size());
  std::vector<std::int32_t> out(faces.size(), none);
  // A view without a picture, or without data for every vertex, takes no face.
  std::vector<std::uint8_t> usable(views.size());
  // Sizes are checked once per view here because the face loop indexes these arrays without
  // further tests.
  for (std::size_t vi = 0; vi < views.size(); ++vi) {
    const ImageView& v = views[vi];
    usable[vi] = v.W > 0 && v.H > 0 && v.Col.size() >= std::size_t(v.W) * std::size_t(v.H) * 3 &&
                 v.Vis.size() >= verts.size() && v.To.size() >= verts.size() && v.PX.size() >= verts.size() &&
                 v.PY.size() >= verts.size();
  }
  for (std::size_t fi = 0; fi < faces.size(); ++fi) {
    const Face& f = faces[fi];
    const Vec3 n = faceNormal(verts, f);
    // The starting value doubles as the threshold, and the strict comparison leaves ties to the
    // earlier view. A facing of 0.5 at weight 1 beats 0.8 at weight 0.6, which scores 0.48.
    double best = 0.35;
    for (std::size_t vi = 0; vi < views.size(); ++vi) {
      const ImageView& v = views[vi];
      if (!usable[vi]) continue;
      const std::size_t a = f.v[0], b = f.v[1], c = f.v[2];
      if (!v.Vis[a] || !v.Vis[b] || !v.Vis[c]) continue;
      const Vec3 mean = v.To[a].Add(v.To[b]).Add(v.To[c]).Scale(1.0 / 3);
      const double score = mean.Dot(n) * v.Weight;
      if (score > best) {
        best = score;
        out[fi] = static_cast<std::int32_t>(vi);
      }
    }
  }
  return out;
}

mesh::Mesh BakeViews(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                     const std::vector<ImageView>& views, int tileSize, const support::Token& tok) {
  return bakeAssigned(verts, faces, views, assignFaces(verts, faces, views), tileSize, tok);
}

// Vertices are one when their coordinates round to the same cell of a grid with 20000 steps over
// the mesh's largest extent. Sorting the keys brings equals together; ids are then handed out in
// the order of first appearance, so the result does not depend on the sort.
WeldedMesh weldMesh(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  WeldedMesh wm;
  const std::size_t n = verts.size();
  const mesh::Box bb = mesh::bounds(verts);
  // The floor of 1e-9 keeps the division in the key defined for an empty mesh or one whose
  // vertices all coincide.
  const double E = n ? std::max({bb.max.x - bb.min.x, bb.max.y - bb.min.y, bb.max.z - bb.min.z, 1e-9}) : 1e-9;
  using Key = std::array<std::int64_t, 3>;
  // Below 2^53 and well inside the 64-bit range, so the conversion to an integer is defined even
  // for infinite coordinates.
  constexpr double kLim = 9e15;
  auto key = [&](const Vec3& v) {
    auto q = [&](double c) {
      // With E = 2 a step is 0.0001: 0.50001 and 0.50003 both give 5000 and merge. 0.50004 and
      // 0.50006 give 5000 and 5001 and stay apart, since the rounding decides and not the
      // distance.
      const double r = std::round(c / E * 20000);
      return static_cast<std::int64_t>(std::clamp(std::isnan(r) ? 0.0 : r, -kLim, kLim));
    };
    return Key{q(v.x), q(v.y), q(v.z)};
  };
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = key(verts[i]);
  std::vector<Index> order(n);
  std::iota(order.begin(), order.end(), Index{0});
  // The index breaks ties, so a run of equal keys starts with its lowest vertex, which the
  // grouping below relies on.
  std::sort(order.begin(), order.end(), [&](Index a, Index b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
  });
  // Group of each vertex: the first vertex (in index order) with its key.
  std::vector<Index> group(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && keys[order[j]] == keys[order[i]]) ++j;
    for (std::size_t k = i; k < j; ++k) group[order[k]] = order[i];
    i = j;
  }
  wm.map.assign(n, kNoIndex);
  // Indexed by the group's first mesh vertex, and holds the welded id once that group has been
  // met.
  std::vector<Index> idOfFirst(n, kNoIndex);
  for (std::size_t i = 0; i < n; ++i) {
    const Index g = group[i];
    if (idOfFirst[g] == kNoIndex) {
      idOfFirst[g] = static_cast<Index>(wm.verts.size());
      wm.verts.push_back(verts[i]);
      wm.rep.push_back(static_cast<Index>(i));
    }
    wm.map[i] = idOfFirst[g];
    // Overwritten by each member: rep ends as the group's last mesh vertex, whereas verts keeps
    // the first one's position. If vertices 0 and 3 merge into id 0, verts[0] comes from 0 and
    // rep[0] is 3.
    wm.rep[wm.map[i]] = static_cast<Index>(i);
  }
  wm.faces.reserve(faces.size());
  // Faces keep their number and order, even those whose corners have merged, because an assignment
  // made for the mesh's faces is also used to index these.
  for (const Face& f : faces) wm.faces.push_back(Face{wm.map[f.v[0]], wm.map[f.v[1]], wm.map[f.v[2]]});
  // Computed after welding, so that faces on both sides of a seam contribute to the same normal.
  wm.normals = mesh::VertexNormals(wm.verts, wm.faces);
  return wm;
}

namespace {

// Linear samples of a view at the welded vertices: the box-blurred colour at the
// representative's pixel, ÷ 255, decoded from sRGB. sat is work space (kept by the caller
// for the next view: a table of a large picture is fresh memory each time otherwise).
std::vector<Vec3> blurredSamples(const ImageView& v, const WeldedMesh& wm, std::vector<double>& sat) {
  std::vector<Vec3> out(wm.verts.size());
  if (v.W <= 0 || v.H <= 0) return out;
  // About a hundredth of the longer side: 2000 pixels give r = 20, a window 41 pixels wide.
  // Averaging that much makes the comparison of views tolerant of small misalignments.
  const int r = std::max(std::max(v.W, v.H) / 100, 1);
  std::vector<std::size_t> px(wm.verts.size());
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = pixelOf(v, wm.rep[i]);
  for (int ch = 0; ch < 3; ++ch) {
    // Refilled for each channel; the buffer keeps its capacity between calls.
    summedArea(v.Col, v.W, v.H, ch, sat);
    for (std::size_t i = 0; i < px.size(); ++i) {
      const int x = int(px[i] % std::size_t(v.W)), y = int(px[i] / std::size_t(v.W));
      chan(out[i], ch) = toLinear(windowMean(sat, v.W, v.H, r, x, y) / 255.0);
    }
  }
  return out;
}

// Two views that share enough well-facing vertices: their weight (the square root of the
// count) and the logarithm of their colour ratio b ÷ a on each channel.
struct ViewPair {
  std::size_t a = 0, b = 0;
  double n = 0;
  Vec3 r;
};

// Compares only vertices that both views see and face, then takes the ratio of the sums. Since
// both sums run over the same vertices, it equals the ratio of the means.
std::vector<ViewPair> viewPairs(const std::vector<ImageView>& views, const WeldedMesh& wm,
                                const std::vector<std::vector<std::uint8_t>>& seen,
                                const std::vector<std::vector<Vec3>>& smp) {
  const std::size_t V = views.size(), NW = wm.verts.size();
  auto facing = [&](std::size_t v, std::size_t w) {
    return views[v].To[wm.rep[w]].Dot(wm.normals[w]) > 0.3;
  };
  std::vector<ViewPair> pairs;
  for (std::size_t a = 0; a < V; ++a)
    for (std::size_t b = a + 1; b < V; ++b) {
      Vec3 sa, sb;
      std::size_t count = 0;
      for (std::size_t w = 0; w < NW; ++w) {
        if (!seen[a][w] || !seen[b][w] || !facing(a, w) || !facing(b, w)) continue;
        sa = sa.Add(smp[a][w]);
        sb = sb.Add(smp[b][w]);
        ++count;
      }
      // Too few shared vertices give no pair. A view left without pairs keeps its log-gain of 0, a
      // gain of 1.
      if (count < 30) continue;
      ViewPair l{a, b, std::sqrt(double(count)), {}};
      // The floor keeps the logarithm finite for black samples. Sums of 12 in a and 6 in b give
      // log 0.5, about −0.69.
      for (int c = 0; c < 3; ++c) chan(l.r, c) = std::log(std::max(chan(sb, c), 1e-4) / std::max(chan(sa, c), 1e-4));
      pairs.push_back(l);
    }
  return pairs;
}

// Gains per view from the pairs' ratios (log-gains relaxed in 100 rounds, view 0 fixed,
// each within ½…2).
std::vector<Vec3> viewGains(std::size_t V, const std::vector<ViewPair>& pairs) {
  // Logarithms, so 0 means unchanged and ratios become differences.
  std::vector<Vec3> g(V);
  const double lo = std::log(0.5), hi = std::log(2.0);
  for (int round = 0; round < 100; ++round)
    for (std::size_t v = 1; v < V; ++v) {
      Vec3 sum;
      double total = 0;
      for (const ViewPair& l : pairs) {
        // The partner's gain, moved by the pair's ratio, is what would make both views agree. With
        // r = −0.69 and a at 0, b is drawn to +0.69, twice as bright, which cancels its being half
        // as bright.
        if (l.b == v) sum = sum.Add(g[l.a].Sub(l.r).Scale(l.n));
        else if (l.a == v) sum = sum.Add(g[l.b].Add(l.r).Scale(l.n));
        else continue;
        total += l.n;
      }
      // The limits apply in each round, so later views in the same round already work from the
      // limited value.
      if (total > 0)
        for (int c = 0; c < 3; ++c) chan(g[v], c) = std::clamp(chan(sum, c) / total, lo, hi);
    }
  std::vector<Vec3> u(V);
  for (std::size_t v = 0; v < V; ++v) u[v] = {std::exp(g[v].x), std::exp(g[v].y), std::exp(g[v].z)};
  return u;
}

// Per welded vertex, the bit set of the views whose faces use it.
std::vector<std::uint32_t> vertexOwners(const WeldedMesh& wm, const std::vector<std::int32_t>& assignment, std::size_t V) {
  // One bit per view in 32 bits, which levelViews ensures by going no further than 30 views. A
  // vertex used by faces of views 0 and 2 gets 5.
  std::vector<std::uint32_t> owners(wm.verts.size(), 0);
  for (std::size_t fi = 0; fi < wm.faces.size() && fi < assignment.size(); ++fi) {
    const std::int32_t a = assignment[fi];
    // Faces without a view add no owner, so a border with them does not count as a meeting of
    // views.
    if (a < 0 || std::size_t(a) >= V) continue;
    for (int k = 0; k < 3; ++k) owners[wm.faces[fi].v[k]] |= 1u << a;
  }
  return owners;
}

// Local factors per view and welded vertex (1 by default): where views meet, each one's
// corrected sample is brought to their weighted mean (within 0.6…1.6), and pinned there.
struct MeetFactors {
  std::vector<std::vector<Vec3>> factor;
  std::vector<std::vector<std::uint8_t>> pinned;
};

MeetFactors meetFactors(const std::vector<ImageView>& views, const std::vector<std::uint32_t>& owners,
                        const std::vector<std::vector<Vec3>>& smp, const std::vector<Vec3>& u) {
  const std::size_t V = views.size(), NW = owners.size();
  MeetFactors m{std::vector<std::vector<Vec3>>(V, std::vector<Vec3>(NW, Vec3{1, 1, 1})),
                std::vector<std::vector<std::uint8_t>>(V, std::vector<std::uint8_t>(NW, 0))};
  for (std::size_t w = 0; w < NW; ++w) {
    // A vertex of a single view has nothing to be matched with; its factor stays 1 and remains
    // free for the smoothing.
    if (std::popcount(owners[w]) < 2) continue;
    Vec3 avg;
    double wsum = 0;
    for (std::size_t v = 0; v < V; ++v) {
      if (!(owners[w] >> v & 1)) continue;
      // View 0 counts four times. Corrected samples of 0.4 in view 0 and 0.6 in view 1 at equal
      // weights average (4 · 0.4 + 0.6) / 5 = 0.44, giving factors 1.1 and 0.73.
      const double wt = views[v].Weight * (v == 0 ? 4 : 1);
      avg = avg.Add(mul(smp[v][w], u[v]).Scale(wt));
      wsum += wt;
    }
    if (!(wsum > 0)) continue;
    avg = avg.Scale(1 / wsum);
    for (std::size_t v = 0; v < V; ++v) {
      if (!(owners[w] >> v & 1)) continue;
      const Vec3 corr = mul(smp[v][w], u[v]);
      for (int c = 0; c < 3; ++c)
        chan(m.factor[v][w], c) = std::clamp(chan(avg, c) / std::max(chan(corr, c), 1e-4), 0.6, 1.6);
      m.pinned[v][w] = 1;
    }
  }
  return m;
}

// One view's factors smoothed over its faces from its pinned vertices (600 rounds of
// neighbour means, an edge of two faces counting twice).
void smoothFactors(const WeldedMesh& wm, const std::vector<std::int32_t>& assignment, std::size_t v,
                   const std::vector<std::uint8_t>& pinned, std::vector<Vec3>& cur) {
  const std::size_t NW = wm.verts.size();
  std::vector<Face> mine;
  // Only this view's faces take part, so corrections spread within its own area and not across
  // faces that show another picture.
  for (std::size_t fi = 0; fi < wm.faces.size() && fi < assignment.size(); ++fi)
    if (assignment[fi] == std::int32_t(v)) mine.push_back(wm.faces[fi]);
  // Neighbour lists with multiplicities.
  const Adjacency adj = adjacency(mine, NW);
  std::vector<Index> active;
  std::vector<std::uint32_t> start{0};
  std::vector<std::pair<Index, double>> nbs;
  std::vector<Index> tmp;
  for (std::size_t w = 0; w < NW; ++w) {
    // Pinned vertices hold the values to spread, and vertices outside the view's faces have no
    // neighbours to average. Neither is active, so neither changes.
    if (pinned[w] || adj.start[w] == adj.start[w + 1]) continue;
    tmp.assign(adj.nb.begin() + adj.start[w], adj.nb.begin() + adj.start[w + 1]);
    std::sort(tmp.begin(), tmp.end());
    for (std::size_t i = 0; i < tmp.size();) {
      std::size_t j = i;
      while (j < tmp.size() && tmp[j] == tmp[i]) ++j;
      // Repeats become shares that add up to 1: neighbours 4 4 7 9 give 0.5, 0.25 and 0.25.
      nbs.emplace_back(tmp[i], double(j - i) / double(tmp.size()));
      i = j;
    }
    active.push_back(static_cast<Index>(w));
    start.push_back(static_cast<std::uint32_t>(nbs.size()));
  }
  // Results wait here until the round is over, so that each mean reads the previous round's values
  // and the order of the vertices has no influence.
  std::vector<Vec3> next(active.size());
  for (int round = 0; round < 600; ++round) {
    for (std::size_t i = 0; i < active.size(); ++i) {
      Vec3 s;
      for (std::uint32_t k = start[i]; k < start[i + 1]; ++k) s = s.Add(cur[nbs[k].first].Scale(nbs[k].second));
      next[i] = s;
    }
    for (std::size_t i = 0; i < active.size(); ++i) cur[active[i]] = next[i];
  }
}

}  // namespace

Levelled levelViews(const std::vector<ImageView>& views, const std::vector<std::int32_t>& assignment,
                    const WeldedMesh& wm) {
  const std::size_t V = views.size(), NW = wm.verts.size();
  Levelled out;
  out.cols.resize(V);
  out.gains.assign(V, std::vector<Vec3>(NW, Vec3{1, 1, 1}));
  // Fewer than two views leave nothing to level, and more than 30 are not handled by the owner
  // bits. The result is then neutral: gains of 1 and no replaced pictures.
  if (V < 2 || V > 30) return out;
  // 1. What each view sees, and its blurred samples.
  std::vector<std::vector<std::uint8_t>> seen(V);
  std::vector<std::vector<Vec3>> smp(V);
  std::vector<double> sat;
  for (std::size_t v = 0; v < V; ++v) {
    seen[v] = seenWelded(views[v], wm);
    smp[v] = blurredSamples(views[v], wm, sat);
  }
  // The table has no further use, so its memory is released before the smoothing.
  sat = {};
  // 2. Pairs of views that share enough well-facing vertices; 3. gains per view.
  const std::vector<Vec3> u = viewGains(V, viewPairs(views, wm, seen, smp));
  // 4. Local factors where views meet.
  const std::vector<std::uint32_t> owners = vertexOwners(wm, assignment, V);
  MeetFactors mf = meetFactors(views, owners, smp, u);
  std::vector<std::vector<Vec3>>& factor = mf.factor;
  // 5. Factors smoothed over each view's faces from its pinned vertices.
  for (std::size_t v = 0; v < V; ++v) {
    // Without a pinned vertex the factors are all 1, and 600 rounds would change nothing.
    if (std::find(mf.pinned[v].begin(), mf.pinned[v].end(), 1) == mf.pinned[v].end()) continue;
    smoothFactors(wm, assignment, v, mf.pinned[v], factor[v]);
  }
  // 6. Gains at most 1 per vertex; the largest factor goes into the picture.
  for (std::size_t v = 0; v < V; ++v) {
    // Largest factor per channel among the vertices the view owns. Factors 0.8 and 1.25 give d =
    // 1.25: the picture is scaled by that and the vertices get gains 0.64 and 1, whose products
    // are the factors again.
    Vec3 d{-kInf, -kInf, -kInf};
    bool owns = false;
    for (std::size_t w = 0; w < NW; ++w) {
      if (!(owners[w] >> v & 1)) continue;
      owns = true;
      for (int c = 0; c < 3; ++c) chan(d, c) = std::max(chan(d, c), chan(factor[v][w], c));
    }
    // A view that owns no vertex keeps its colours (a scale of 0.001 would darken a
    // picture whose colours may still be read for vertex colours).
    if (!owns) d = {1, 1, 1};
    for (int c = 0; c < 3; ++c) chan(d, c) = std::max(chan(d, c), 0.001);
    for (std::size_t w = 0; w < NW; ++w)
      for (int c = 0; c < 3; ++c) chan(out.gains[v][w], c) = std::min(1.0, chan(factor[v][w], c) / chan(d, c));
    const Vec3 f = mul(d, u[v]);
    // A picture that needs no change is not re-encoded; its entry in cols stays empty.
    if (!(f.x == 1 && f.y == 1 && f.z == 1)) out.cols[v] = scaleLinear(views[v].Col, {f.x, f.y, f.z});
  }
  return out;
}

// View 0 gets a full tile, views 1 to 4 half-size tiles in a 2 × 2 block to its right, later ones
// rows of four below. With T = 1024, view 4 lies at (1536, 512) and view 5 at (0, 1024).
Atlas layout(int n, int T) {
  Atlas a;
  const int d = T / 2;
  for (int i = 0; i < std::max(n, 0); ++i) {
    if (i == 0) a.tiles.push_back({0, 0, T, T});
    else if (i <= 4) a.tiles.push_back({T + d * ((i - 1) % 2), i <= 2 ? 0 : d, d, d});
    else a.tiles.push_back({d * ((i - 5) % 4), T + d * ((i - 5) / 4), d, d});
  }
  // The second column of size T exists as soon as there is a second view. The height grows only
  // once a tile reaches below T.
  a.width = n > 1 ? 2 * T : T;
  a.height = T;
  for (const Tile& t : a.tiles) a.height = std::max(a.height, t.y + t.h);
  return a;
}

// Spreads breadth first from all weighted vertices at once, so a vertex without weight takes the
// colour of a source the fewest edges away. Parts of the mesh with no weighted vertex keep their
// colour and a weight of 0.
void nearestFill(const std::vector<Face>& faces, std::vector<Vec3>& colors, std::vector<double>& weights) {
  const std::size_t n = colors.size();
  const Adjacency adj = adjacency(faces, n);
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<Index> queue;
  queue.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (weights[i] > 0) {
      reached[i] = 1;
      queue.push_back(static_cast<Index>(i));
    }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t v = queue[head];
    for (std::uint32_t k = adj.start[v]; k < adj.start[v + 1]; ++k) {
      const std::size_t w = adj.nb[k];
      if (reached[w]) continue;
      // Marked when queued, not when taken out, so a vertex enters the queue once and its first
      // colour stands.
      reached[w] = 1;
      colors[w] = colors[v];
      // A small weight marks the colour as borrowed: in bakeAssigned's final blend it counts 15
      // percent against 85 for the diffused one.
      weights[w] = 0.15;
      queue.push_back(static_cast<Index>(w));
    }
  }
}

// Scales in linear light but stores sRGB values. Inputs are reduced to bytes, so 256 entries per
// channel replace the two conversions for each pixel; results above full brightness are cut at
// 255.
ColorBuffer scaleLinear(const ColorBuffer& col, const std::array<double, 3>& f) {
  std::array<std::array<float, 256>, 3> table;
  for (int c = 0; c < 3; ++c)
    for (int j = 0; j < 256; ++j)
      table[std::size_t(c)][std::size_t(j)] =
          static_cast<float>(toSRGB(std::min(1.0, toLinear(j / 255.0) * f[std::size_t(c)])) * 255);
  ColorBuffer out(col.size());
  const std::size_t n = col.size() / 3;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) out[3 * i + c] = table[c][detail::byteOf(col[3 * i + c])];
  return out;
}

ColorBuffer boxBlur(const ColorBuffer& col, int w, int h, int r) {
  ColorBuffer out(col.size());
  if (w <= 0 || h <= 0) return out;
  std::vector<double> sat;
  for (int ch = 0; ch < 3; ++ch) {
    summedArea(col, w, h, ch, sat);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3 + std::size_t(ch)] = windowMean(sat, w, h, r, x, y);
  }
  return out;
}

// Faces with a view take its picture, dimmed by the levelling gains; the others take a vertex
// colour over white. An assignment outside the view range, or missing at the end of the list,
// means no view. A cancellation noticed between the stages returns an empty mesh.
mesh::Mesh bakeAssigned(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                        const std::vector<ImageView>& views, const std::vector<std::int32_t>& assignment,
                        int tileSize, const support::Token& tok) {
  if (tok.cancelled()) return {};
  const WeldedMesh wm = weldMesh(verts, faces);
  const Levelled lv = levelViews(views, assignment, wm);
  if (tok.cancelled()) return {};
  const std::size_t V = views.size(), NW = wm.verts.size();
  std::vector<std::vector<std::uint8_t>> seen(V);
  for (std::size_t v = 0; v < V; ++v) seen[v] = seenWelded(views[v], wm);

  // Vertex colours (sRGB 0…1) and weights from the view facing each welded vertex best.
  std::vector<Vec3> col(NW);
  std::vector<double> weight(NW, 0.0);
  for (std::size_t w = 0; w < NW; ++w) {
    const std::size_t rep = wm.rep[w];
    // Below 0, so that a vertex seen only at a grazing or slightly averted angle still finds a
    // view; the weight below then discounts it.
    double best = -1;
    std::size_t bv = V;
    for (std::size_t v = 0; v < V; ++v) {
      if (!seen[v][w]) continue;
      const double score = views[v].To[rep].Dot(wm.normals[w]) * views[v].Weight;
      if (score > best) {
        best = score;
        bv = v;
      }
    }
    if (bv == V) continue;
    // A score of 0.2 or less gives weight 0, leaving the colour to nearestFill; 0.3 gives 0.25,
    // and 0.45 gives 0.625, which is raised to 1 so that good samples stay unmixed.
    double wt = clamp01((best - 0.2) / 0.4);
    if (wt > 0.5) wt = 1;
    weight[w] = wt;
    const ImageView& iv = views[bv];
    if (iv.W <= 0 || iv.H <= 0) continue;
    const ColorBuffer& vc = lv.col(views, bv);
    const std::size_t p = pixelOf(iv, rep);
    for (int c = 0; c < 3; ++c)
      chan(col[w], c) = toSRGB(toLinear(vc[3 * p + std::size_t(c)] / 255.0) * chan(lv.gains[bv][w], c));
  }
  // Must come before the diffusion, which then starts with borrowed colours where no view gave a
  // usable one.
  nearestFill(wm.faces, col, weight);
  const std::vector<Vec3> dif = diffuse(wm.faces, col, weight, 160, tok);
  if (tok.cancelled()) return {};
  std::vector<Vec3> finalCol(NW);
  // Blended in sRGB and decoded last, so these colours are linear like the gains that the textured
  // vertices carry.
  for (std::size_t w = 0; w < NW; ++w)
    for (int c = 0; c < 3; ++c)
      chan(finalCol[w], c) = toLinear(clamp01(chan(col[w], c) * weight[w] + (1 - weight[w]) * chan(dif[w], c)));

  // Atlas.
  int T = tileSize;
  // Keeps the tile from exceeding the first picture's longer side, where enlarging would add size
  // but no detail.
  if (V > 0) T = std::min(T, std::max(views[0].W, views[0].H));
  const Atlas at = layout(std::max<int>(int(V), 1), T);
  // The 64 columns added on the right receive no tile and stay white, for the faces without a
  // view.
  const int texW = at.width + 64, texH = at.height;
  imgx::Image tex(texW, texH, imgx::RGBA{255, 255, 255, 255});
  for (std::size_t v = 0; v < V; ++v) {
    const ImageView& iv = views[v];
    const Tile& t = at.tiles[v];
    if (iv.W <= 0 || iv.H <= 0 || t.w <= 0 || t.h <= 0) continue;
    // The picture is stretched to a square tile whatever its proportions; the texture coordinates
    // below use fractions of W and H, which undoes the stretch.
    imgx::Draw(tex, {t.x, t.y}, imgx::Resize(detail::opaqueFrom(lv.col(views, v), iv.W, iv.H), t.w, t.h),
               imgx::DrawOp::Copy);
  }

  auto viewOf = [&](std::size_t fi) {
    const std::int32_t a = fi < assignment.size() ? assignment[fi] : std::int32_t(V);
    return (a >= 0 && std::size_t(a) < V) ? std::size_t(a) : V;
  };
  mesh::Mesh out = detail::splitByView(verts, faces, wm, V, viewOf,
                                       [&](mesh::Mesh& o, std::size_t view, std::size_t mv, std::size_t w) {
    if (view < V) {
      const ImageView& iv = views[view];
      const Tile& t = at.tiles[view];
      // The half pixel moves from pixel centres to the picture's edge as origin. For W = 1000 in a
      // tile at x = 1000 of width 500, PX = 499.5 is the middle and lands at 1250.
      o.uv.push_back({static_cast<float>((t.x + t.w * (iv.PX[mv] + 0.5) / iv.W) / texW),
                      static_cast<float>((t.y + t.h * (iv.PY[mv] + 0.5) / iv.H) / texH)});
      o.colors.push_back(lv.gains[view][w]);
    } else {
      // The middle of the white strip, 32 columns from the nearest tile, so texture filtering and
      // JPEG blocks bring in no picture colour and the vertex colour shows unchanged.
      o.uv.push_back({static_cast<float>((32.0 + at.width) / texW), 0.5f});
      o.colors.push_back(finalCol[w]);
    }
  });
  out.texture = imgx::EncodeJPEG(tex, 90);
  return out;
}

}  // namespace brisvane::views
