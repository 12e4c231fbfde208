/*
 * Renders a mesh as a sheet of 3 × 2 depth pictures, and turns a painted version of that sheet
 * back into a textured mesh. DepthSheet records per view where each vertex lands and whether it is
 * seen; Bake scales those positions to the painting and uses them as texture coordinates, so it
 * needs the same vertices in the same order. Faces no cell takes point at a white strip in the
 * texture and show vertex colours instead, sampled from the painting and diffused over the welded
 * mesh. FrontThumb cuts cell 0 out of the painting with the sheet's mask as alpha.
 */
#include "views/paint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "views/color.hpp"
#include "views/multiview.hpp"
#include "views/util.hpp"

namespace brisvane::views {

using detail::kInf;
using detail::roundClamp;

// Angles are in degrees. R, U and D are orthonormal, with D pointing toward the viewer, so a
// larger dot product with D means nearer. Yaw 0, pitch 0 gives R = (1, 0, 0), U = (0, 1, 0), D =
// (0, 0, 1); yaw 90 turns D to (1, 0, 0).
Basis viewBasis(double yaw, double pitch) {
  const double y = yaw * std::numbers::pi / 180, p = pitch * std::numbers::pi / 180;
  const double cy = std::cos(y), sy = std::sin(y), cp = std::cos(p), sp = std::sin(p);
  return {{cy, 0, -sy}, {-sp * sy, cp, -sp * cy}, {cp * sy, sp, cp * cy}};
}

Sheet DepthSheet(const std::vector<Vec3>& verts, const std::vector<Face>& faces, int c,
                 const support::Token& tok) {
  Sheet s;
  s.cell = c;
  s.picture = imgx::Image(3 * c, 2 * c, imgx::RGBA{0, 0, 0, 255});
  s.mask = masks::NewMask(3 * c, 2 * c);
  if (c <= 0) return s;
  const std::size_t n = verts.size();
  const mesh::Box bb = mesh::bounds(verts);
  const Vec3 mid = n ? bb.min.Add(bb.max).Scale(0.5) : Vec3{};
  std::vector<Vec3> cv(n);
  // Starts above 0 so that a mesh whose vertices all coincide does not divide by zero in the scale
  // below.
  double rho = 1e-6;
  for (std::size_t i = 0; i < n; ++i) {
    cv[i] = verts[i].Sub(mid);
    rho = std::max(rho, cv[i].Len());
  }
  std::vector<double> x(n), y(n), depth(n), gx(n), gy(n);
  for (std::size_t vi = 0; vi < kSheetViews.size(); ++vi) {
    const Basis b = viewBasis(kSheetViews[vi].yaw, kSheetViews[vi].pitch);
    SheetView& view = s.views[vi];
    view.D = b.D;
    view.PX.resize(n);
    view.PY.resize(n);
    view.Vis.assign(n, 0);
    // A skipped view keeps its arrays at full length with no vertex seen, so readers can still
    // index it.
    if (n == 0 || tok.cancelled()) continue;
    double x0 = kInf, x1 = -kInf, y0 = kInf, y1 = -kInf, d0 = kInf, d1 = -kInf;
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = b.R.Dot(cv[i]);
      y[i] = b.U.Dot(cv[i]);
      depth[i] = b.D.Dot(cv[i]);
      x0 = std::min(x0, x[i]);
      x1 = std::max(x1, x[i]);
      y0 = std::min(y0, y[i]);
      y1 = std::max(y1, y[i]);
      d0 = std::min(d0, depth[i]);
      d1 = std::max(d1, depth[i]);
    }
    // The larger side of the view's box fills 86% of the cell, but the scale stops at 1.6 times
    // the one that fits the bounding sphere, so an object seen end-on is not blown up. With c =
    // 512 and rho = 1, an extent of 2 gives 220.16; an extent of 1 would give 440.32 and is held
    // to about 352.26.
    const double k = std::min(0.86 * c / std::max(std::max(x1 - x0, y1 - y0), 1e-6), 0.86 * c / (2 * rho) * 1.6);
    const int ox = c * int(vi % 3), oy = c * int(vi / 3);
    for (std::size_t i = 0; i < n; ++i) {
      view.PX[i] = x[i] * k + ox + c / 2.0 - (x0 + x1) / 2 * k;
      // Picture rows grow downward, hence the minus on y; the box's middle lands on the cell's
      // centre.
      view.PY[i] = oy + c / 2.0 + (y0 + y1) / 2 * k - y[i] * k;
      gx[i] = view.PX[i] - ox;
      gy[i] = view.PY[i] - oy;
    }
    const std::vector<double> z = zbuffer(gx, gy, depth, faces, c, c, tok);
    if (tok.cancelled()) continue;
    const double span = std::max(d1 - d0, 1e-6);
    for (int py = 0; py < c; ++py) {
      std::uint8_t* row = s.picture.pixel(ox, oy + py);
      for (int px = 0; px < c; ++px) {
        const double zz = z[std::size_t(py) * std::size_t(c) + std::size_t(px)];
        if (!std::isfinite(zz)) continue;
        // Farthest is 0.2 · 255 = 51 and nearest 255, so even the far end of the object stands out
        // from the black background.
        const auto grey = static_cast<std::uint8_t>(roundClamp(((zz - d0) * 0.8 / span + 0.2) * 255, 0, 255));
        row[4 * px] = row[4 * px + 1] = row[4 * px + 2] = grey;
        s.mask.B[std::size_t(oy + py) * std::size_t(3 * c) + std::size_t(ox + px)] = 1;
      }
    }
    // Seen: not behind the nearest depth around its cell (neighbours wrap at the cell's edges).
    const double tol = 0.02 * 2 * rho;
    for (std::size_t i = 0; i < n; ++i) {
      const auto cx = roundClamp(gx[i], 0, c - 1), cy = roundClamp(gy[i], 0, c - 1);
      double r = kInf;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          // Adding c before the remainder keeps the index from going negative: with c = 512, cell
          // 0 and dx = −1 give 511.
          const std::int64_t xx = (cx + dx + c) % c, yy = (cy + dy + c) % c;
          // The farthest of the nine cells' depths is kept, which is lenient on slopes. An empty
          // cell holds −∞, so a vertex beside one counts as seen.
          r = std::min(r, z[std::size_t(yy) * std::size_t(c) + std::size_t(xx)]);
        }
      view.Vis[i] = depth[i] >= r - tol;
    }
  }
  return s;
}

namespace {

bool seenIn(const Sheet& sheet, std::size_t v, std::size_t i) {
  return i < sheet.views[v].Vis.size() && sheet.views[v].Vis[i];
}

// Per face, the cell that faces it best (its score above 0.12), else the strip (V).
std::vector<std::int32_t> faceCells(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const Sheet& sheet,
                                    bool picture) {
  const std::size_t V = sheet.views.size();
  std::vector<std::int32_t> assign(faces.size(), std::int32_t(V));
  // Without a picture the loop never runs and every face stays on the strip.
  for (std::size_t fi = 0; picture && fi < faces.size(); ++fi) {
    const Face& f = faces[fi];
    const Vec3 a = verts[f.v[0]];
    Vec3 nrm = verts[f.v[1]].Sub(a).Cross(verts[f.v[2]].Sub(a));
    const double len = nrm.Len();
    if (len > 1e-12) nrm = nrm.Scale(1 / len);
    double best = 0.12;
    for (std::size_t v = 0; v < V; ++v) {
      // All three corners must be seen; a partly hidden face would pick up the colours of whatever
      // covers it.
      if (!seenIn(sheet, v, f.v[0]) || !seenIn(sheet, v, f.v[1]) || !seenIn(sheet, v, f.v[2])) continue;
      const double score = sheet.views[v].D.Dot(nrm) * kSheetViews[v].weight;
      // The comparison is strict, so on a tie the earlier cell wins.
      if (score > best) {
        best = score;
        assign[fi] = std::int32_t(v);
      }
    }
  }
  return assign;
}

// Per welded vertex, its colour in the cell that faces it best and that colour's weight
// (0 when no cell sees it).
struct SheetColors {
  std::vector<Vec3> col;
  std::vector<double> weight;
};

SheetColors sheetColors(const WeldedMesh& wm, const Sheet& sheet, const ColorBuffer& col, int Wp, int Hp,
                        const std::vector<std::vector<double>>& PX, const std::vector<std::vector<double>>& PY) {
  const std::size_t NW = wm.verts.size(), V = sheet.views.size();
  std::vector<std::uint8_t> seen(NW * V, 0);
  // A welded vertex counts as seen when at least one of the mesh vertices merged into it is.
  for (std::size_t i = 0; i < wm.map.size(); ++i)
    for (std::size_t v = 0; v < V; ++v)
      if (seenIn(sheet, v, i)) seen[wm.map[i] * V + v] = 1;
  SheetColors out{std::vector<Vec3>(NW), std::vector<double>(NW, 0.0)};
  for (std::size_t w = 0; w < NW; ++w) {
    double best = -1;
    std::size_t bv = V;
    for (std::size_t v = 0; v < V; ++v) {
      if (!seen[w * V + v]) continue;
      const double d = sheet.views[v].D.Dot(wm.normals[w]);
      if (d > best) {
        best = d;
        bv = v;
      }
    }
    if (bv < V) {
      // The weight ramps up with the cosine, then jumps to 1: 0.1 or less gives 0, 0.3 gives 0.4,
      // and 0.4 gives 0.6, which becomes 1. Grazing views thus only partly hold their colour
      // against the diffusion.
      double wt = clamp01((best - 0.1) * 2);
      if (wt > 0.5) wt = 1;
      out.weight[w] = wt;
    } else {
      bv = 0;  // read anyway; the weight is 0
    }
    if (Wp <= 0 || Hp <= 0) continue;
    // Projections are kept per mesh vertex, so the welded vertex is looked up through one of its
    // members.
    const std::size_t rep = wm.rep[w];
    const auto px = roundClamp(PX[bv][rep], 0, Wp - 1), py = roundClamp(PY[bv][rep], 0, Hp - 1);
    const std::size_t p = std::size_t(py) * std::size_t(Wp) + std::size_t(px);
    out.col[w] = {col[3 * p] / 255.0, col[3 * p + 1] / 255.0, col[3 * p + 2] / 255.0};
  }
  return out;
}

}  // namespace

mesh::Mesh Bake(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const imgx::Image& painted,
                int maxWidth, const Sheet& sheet, const support::Token& tok) {
  if (tok.cancelled()) return {};
  const int Wp = painted.width(), Hp = painted.height();
  const std::size_t n = verts.size(), V = sheet.views.size();
  const masks::Mask m = sheet.mask.resizeNearest(Wp, Hp);
  const ColorBuffer col = bledReference(painted, m);
  // One factor, taken from the widths, serves both axes, so the painting must keep the sheet's
  // proportions.
  const double s = sheet.mask.W > 0 ? double(Wp) / double(sheet.mask.W) : 1;
  std::vector<std::vector<double>> PX(V), PY(V);
  for (std::size_t v = 0; v < V; ++v) {
    PX[v].resize(n);
    PY[v].resize(n);
    for (std::size_t i = 0; i < n && i < sheet.views[v].PX.size(); ++i) {
      PX[v][i] = sheet.views[v].PX[i] * s;
      PY[v][i] = sheet.views[v].PY[i] * s;
    }
  }

  // Faces to the cell that faces them best; an empty picture gives every face the strip.
  const std::vector<std::int32_t> assign = faceCells(verts, faces, sheet, Wp > 0 && Hp > 0);

  // Vertex colours on the welded mesh, for faces no cell takes.
  const WeldedMesh wm = weldMesh(verts, faces);
  const std::size_t NW = wm.verts.size();
  const SheetColors sc = sheetColors(wm, sheet, col, Wp, Hp, PX, PY);
  const std::vector<Vec3>& vcol = sc.col;
  const std::vector<double>& weight = sc.weight;
  const std::vector<Vec3> dif = diffuse(wm.faces, vcol, weight, 120, tok);
  if (tok.cancelled()) return {};
  std::vector<Vec3> finalCol(NW);
  for (std::size_t w = 0; w < NW; ++w) {
    const double wt = weight[w];
    // The blend is made on sRGB values and only its result goes to linear. A weight of 0.4 keeps
    // 0.4 of the sampled colour and takes 0.6 of the diffused one.
    finalCol[w] = {toLinear(clamp01(vcol[w].x * wt + (1 - wt) * dif[w].x)),
                   toLinear(clamp01(vcol[w].y * wt + (1 - wt) * dif[w].y)),
                   toLinear(clamp01(vcol[w].z * wt + (1 - wt) * dif[w].z))};
  }

  // Texture: the picture scaled to at most maxWidth, right of an 8-pixel white strip.
  const double f = Wp > 0 ? std::min(1.0, double(maxWidth) / double(Wp)) : 1;
  // maxWidth bounds the picture, not the texture: Wp = 4096 with maxWidth = 2048 gives f = 0.5 and
  // T = 2056.
  const int T = static_cast<int>(Wp * f) + 8;
  const int texH = std::max(static_cast<int>(Hp * f), 1);

  mesh::Mesh out = detail::splitByView(verts, faces, wm, V, [&](std::size_t fi) { return static_cast<std::size_t>(assign[fi]); },
                                       [&](mesh::Mesh& o, std::size_t view, std::size_t mv, std::size_t w) {
    if (view < V) {
      // The half moves from pixel index to pixel centre, and u also skips the strip. With f = 0.5
      // and T = 2056, x = 100 gives (8 + 50.25) / 2056 ≈ 0.0283. White vertex colour leaves the
      // texture unchanged.
      o.uv.push_back({static_cast<float>((8 + (PX[view][mv] + 0.5) * f) / T),
                      static_cast<float>((PY[view][mv] + 0.5) / Hp)});
      o.colors.push_back({1, 1, 1});
    } else {
      // The middle of the strip, four pixels from the picture, so that filtering reads white and
      // the vertex colour shows alone.
      o.uv.push_back({static_cast<float>(4.0 / T), 0.5f});
      o.colors.push_back(finalCol[w]);
    }
  });
  imgx::Image tex(T, texH, imgx::RGBA{255, 255, 255, 255});
  // T is 8 when the scaled picture has no width; the texture then stays white.
  if (Wp > 0 && Hp > 0 && T > 8)
    imgx::Draw(tex, {8, 0}, imgx::Resize(detail::opaqueFrom(col, Wp, Hp), T - 8, texH), imgx::DrawOp::Copy);
  out.texture = imgx::EncodeJPEG(tex, 90);
  return out;
}

std::string FrontThumb(const imgx::Image& painted, const Sheet& sheet) {
  const int c = sheet.cell;
  const int Wp = painted.width();
  const double s = sheet.mask.W > 0 ? double(Wp) / double(sheet.mask.W) : 1;
  const int a = std::max(static_cast<int>(c * s), 1);
  // The crop starts from the painting's own bounds, which need not begin at 0.
  const imgx::Rect r{painted.bounds().x0, painted.bounds().y0, painted.bounds().x0 + a, painted.bounds().y0 + a};
  const imgx::Image crop = painted.sub(r);
  imgx::Image thumb = crop.empty() ? imgx::Image(256, 256) : imgx::Resize(imgx::ToNRGBA(crop), 256, 256).clone();
  if (c <= 0) return imgx::EncodePNG(thumb);
  masks::Mask front = masks::NewMask(c, c);
  // Copies cell 0's mask at the sheet's resolution; it is scaled to the thumbnail separately from
  // the colours.
  for (int y = 0; y < c && y < sheet.mask.H; ++y)
    for (int x = 0; x < c && x < sheet.mask.W; ++x) front.B[std::size_t(y) * std::size_t(c) + std::size_t(x)] = sheet.mask.At(x, y);
  const imgx::Image alpha = imgx::Resize(front.gray(), 256, 256);
  for (int y = 0; y < 256; ++y) {
    std::uint8_t* t = thumb.rowRel(y);
    const std::uint8_t* m = alpha.rowRel(y);
    // The grey mask value becomes the alpha, which makes the background transparent and softens
    // the outline where scaling blended it.
    for (int x = 0; x < 256; ++x) t[4 * x + 3] = m[4 * x];
  }
  return imgx::EncodePNG(thumb);
}

}  // namespace brisvane::views
