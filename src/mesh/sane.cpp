// Positions made sane where a mesh enters: vertices that are not finite, or that lie far
// out of the body (a stray vertex an engine left tens of units away, still used by its
// faces), are put back at the mean of their sound neighbours. Every later step takes its
// grid and scale from the bounding box, which one such vertex would ruin.
#include <algorithm>
#include <cmath>

#include "mesh/geom.hpp"

namespace brisvane::mesh {

namespace {

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

constexpr double Vec3::*kAxes[3] = {&Vec3::x, &Vec3::y, &Vec3::z};

// The box between the kSaneQuantile and 1 − kSaneQuantile quantiles of the finite vertices
// on each axis, from an even sample of at most kSaneSample of them; ok false with fewer
// than 16 finite vertices.
struct RobustBox {
  Box box;
  bool ok = false;
};

RobustBox robustBox(const std::vector<Vec3>& verts) {
  RobustBox out;
  const std::size_t step = std::max<std::size_t>(1, verts.size() / kSaneSample);
  std::vector<const Vec3*> pts;
  pts.reserve(verts.size() / step + 1);
  for (std::size_t i = 0; i < verts.size(); i += step)
    if (finite(verts[i])) pts.push_back(&verts[i]);
  if (pts.size() < 16) return out;
  std::vector<double> vals(pts.size());
  const auto lo = static_cast<std::size_t>(double(pts.size() - 1) * kSaneQuantile);
  const std::size_t hi = pts.size() - 1 - lo;
  double mins[3], maxs[3];
  for (int a = 0; a < 3; ++a) {
    for (std::size_t i = 0; i < pts.size(); ++i) vals[i] = (*pts[i]).*kAxes[a];
    std::nth_element(vals.begin(), vals.begin() + std::ptrdiff_t(lo), vals.end());
    mins[a] = vals[lo];
    std::nth_element(vals.begin(), vals.begin() + std::ptrdiff_t(hi), vals.end());
    maxs[a] = vals[hi];
  }
  out.box = {{mins[0], mins[1], mins[2]}, {maxs[0], maxs[1], maxs[2]}};
  out.ok = true;
  return out;
}

}  // namespace

std::size_t MakeSane(std::vector<Vec3>& verts, std::vector<Face>& faces) {
  const std::size_t n = verts.size();
  std::vector<std::uint8_t> bad(n, 0);
  std::size_t nBad = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!finite(verts[i])) {
      bad[i] = 1;
      ++nBad;
    }

  // Strays: beyond kSaneReach robust extents of the robust box. Only a few vertices can be
  // strays; more of them out there are a real part of the shape and stay.
  const RobustBox rb = robustBox(verts);
  Vec3 centre{};
  if (rb.ok) {
    const Box& b = rb.box;
    centre = b.min.Add(b.max).Scale(0.5);
    const double extent = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z});
    if (extent > 0) {
      const double reach = kSaneReach * extent;
      const Vec3 lo = b.min.Sub({reach, reach, reach}), hi = b.max.Add({reach, reach, reach});
      std::vector<std::size_t> strays;
      const std::size_t most = std::max<std::size_t>(kSaneMostStrays, n / 200);
      for (std::size_t i = 0; i < n && strays.size() <= most; ++i) {
        const Vec3& v = verts[i];
        if (bad[i]) continue;
        if (v.x < lo.x || v.y < lo.y || v.z < lo.z || v.x > hi.x || v.y > hi.y || v.z > hi.z) strays.push_back(i);
      }
      if (strays.size() <= most) {
        for (std::size_t i : strays) bad[i] = 1;
        nBad += strays.size();
      }
    }
  }
  if (nBad == 0) return 0;

  // Rounds of repair: a bad vertex with sound neighbours moves to their mean and is sound
  // for the next round (so a short run of bad vertices is mended from both ends).
  std::vector<Vec3> sum(n);
  std::vector<std::uint32_t> cnt(n);
  for (int round = 0; round < 4 && nBad > 0; ++round) {
    std::fill(sum.begin(), sum.end(), Vec3{});
    std::fill(cnt.begin(), cnt.end(), 0);
    for (const Face& f : faces)
      for (int k = 0; k < 3; ++k) {
        const auto a = f.v[k];
        if (!bad[a]) continue;
        for (int j = 1; j < 3; ++j) {
          const auto b = f.v[(k + j) % 3];
          if (bad[b]) continue;
          sum[a] = sum[a].Add(verts[b]);
          ++cnt[a];
        }
      }
    std::size_t mended = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (bad[i] && cnt[i] > 0) {
        verts[i] = sum[i].Scale(1.0 / cnt[i]);
        bad[i] = 0;
        ++mended;
      }
    nBad -= mended;
    if (mended == 0) break;
  }
  if (nBad == 0) return 0;

  // Strays that no round reached belong to a part of their own, far away: they stay as they
  // are (cleaning drops small parts). A position that is not finite cannot stay: it sits at
  // the centre, out of every bounding box, and its faces go.
  bool dropped = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!bad[i]) continue;
    if (finite(verts[i])) {
      bad[i] = 0;
    } else {
      verts[i] = centre;
      dropped = true;
    }
  }
  if (!dropped) return 0;
  const std::size_t before = faces.size();
  std::erase_if(faces, [&](const Face& f) {
    return bad[f.v[0]] || bad[f.v[1]] || bad[f.v[2]];
  });
  return before - faces.size();
}

}  // namespace brisvane::mesh
