// Visibility culling.
#include "mesh/visible.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mesh/geom.hpp"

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

Visibility VisibleFaces(const std::vector<Vec3>& verts, const std::vector<Face>& faces, int n, int R) {
  Visibility out;
  out.visible.assign(faces.size(), 0);
  out.dirSum.assign(faces.size(), Vec3{});
  if (faces.empty() || R <= 0) return out;
  const Box b = bounds(verts);
  const Vec3 c = b.min.Add(b.max).Scale(0.5);
  double rho = 0;
  for (const Vec3& p : verts) rho = std::max(rho, p.Sub(c).Len());
  if (!(rho > 0)) return out;
  const double k = (R - 1) / (2 * rho);
  const double o = (R - 1) / 2.0;
  const double Rd = R;

  const std::size_t nv = verts.size();
  std::vector<double> px(nv), py(nv), pz(nv);
  const std::size_t cells = static_cast<std::size_t>(R) * static_cast<std::size_t>(R);
  std::vector<double> depth(cells);
  std::vector<std::int32_t> owner(cells);
  const double ninf = -std::numeric_limits<double>::infinity();

  for (const Vec3& d : visibleDirs(n)) {
    const Vec3 a = std::fabs(d.y) > 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    Vec3 r = a.Cross(d);
    r = r.Scale(1 / r.Len());
    const Vec3 u = d.Cross(r);
    for (std::size_t i = 0; i < nv; ++i) {
      const Vec3 q = verts[i].Sub(c);
      px[i] = k * r.Dot(q) + o;
      py[i] = k * u.Dot(q) + o;
      pz[i] = d.Dot(q);
    }
    std::fill(depth.begin(), depth.end(), ninf);
    std::fill(owner.begin(), owner.end(), -1);

    for (std::size_t fi = 0; fi < faces.size(); ++fi) {
      const Face& f = faces[fi];
      const auto i0 = static_cast<std::size_t>(f.v[0]), i1 = static_cast<std::size_t>(f.v[1]),
                 i2 = static_cast<std::size_t>(f.v[2]);
      const double x0 = px[i0], y0 = py[i0], z0 = pz[i0];
      const double x1 = px[i1], y1 = py[i1], z1 = pz[i1];
      const double x2 = px[i2], y2 = py[i2], z2 = pz[i2];
      const auto id = static_cast<std::int32_t>(fi);
      // 1. Centroid splat.
      {
        const double X = std::round((x0 + x1 + x2) / 3), Y = std::round((y0 + y1 + y2) / 3);
        if (X >= 0 && X < Rd && Y >= 0 && Y < Rd) {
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
      if (!(std::fabs(A) >= 1e-12)) continue;
      const double lx = std::max(std::floor(std::min({x0, x1, x2})), 0.0);
      const double hx = std::min(std::ceil(std::max({x0, x1, x2})), Rd - 1);
      const double ly = std::max(std::floor(std::min({y0, y1, y2})), 0.0);
      const double hy = std::min(std::ceil(std::max({y0, y1, y2})), Rd - 1);
      if (!(lx <= hx && ly <= hy)) continue;
      const auto ix0 = static_cast<int>(lx), ix1 = static_cast<int>(hx);
      const auto iy0 = static_cast<int>(ly), iy1 = static_cast<int>(hy);
      const double sgn = A > 0 ? 1 : -1;
      for (int yy = iy0; yy <= iy1; ++yy) {
        const double pyy = yy;
        double* drow = depth.data() + static_cast<std::size_t>(yy) * static_cast<std::size_t>(R);
        std::int32_t* orow = owner.data() + static_cast<std::size_t>(yy) * static_cast<std::size_t>(R);
        // Only the pixels near the row's covered span are tested. Each edge function is
        // linear along the row, C + s·px; an edge with a slope of at least 1e-3 bounds the
        // span, widened by 2 pixels, far more than the rounding of the exact test below
        // can move it (coordinates lie within 0…R−1), so the result is the same as
        // testing every pixel of the box. Narrow boxes are tested whole.
        int sx0 = ix0, sx1 = ix1;
        if (ix1 - ix0 > 6) {
          const double Cs[3] = {x1 * (y2 - pyy) - (y1 - pyy) * x2, (y0 - pyy) * x2 - x0 * (y2 - pyy),
                                x0 * (y1 - pyy) - (y0 - pyy) * x1};
          const double Ss[3] = {y1 - y2, y2 - y0, y0 - y1};
          for (int e = 0; e < 3; ++e) {
            const double s = Ss[e] * sgn;
            if (!(std::fabs(s) >= 1e-3)) continue;
            const double bnd = -Cs[e] * sgn / s;  // g(px) = sgn·(C + s·px) ≥ 0
            if (s > 0) {
              const double lo = std::ceil(bnd) - 2;
              if (lo > sx0) sx0 = lo > sx1 ? sx1 + 1 : static_cast<int>(lo);
            } else {
              const double hi = std::floor(bnd) + 2;
              if (hi < sx1) sx1 = hi < sx0 ? sx0 - 1 : static_cast<int>(hi);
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
    for (std::size_t at = 0; at < cells; ++at) {
      const std::int32_t fi = owner[at];
      if (fi < 0) continue;
      out.visible[static_cast<std::size_t>(fi)] = 1;
      Vec3& s = out.dirSum[static_cast<std::size_t>(fi)];
      s = s.Add(d);
    }
  }
  return out;
}

KeepVisibleResult KeepVisible(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  const Visibility vis = VisibleFaces(verts, faces, 64, 768);
  KeepVisibleResult res;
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
    const Vec3& v0 = verts[static_cast<std::size_t>(f.v[0])];
    const Vec3 nrm = verts[static_cast<std::size_t>(f.v[1])].Sub(v0).Cross(verts[static_cast<std::size_t>(f.v[2])].Sub(v0));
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
