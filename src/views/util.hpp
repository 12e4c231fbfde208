#pragma once
// Internal helpers of the views package (not part of its interface).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "imgx/image.hpp"
#include "mesh/glb.hpp"
#include "views/multiview.hpp"

namespace brisvane::views::detail {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Rounds half away from zero (as std::round) and clamps to [lo, hi]; NaN gives lo. Clamping
// first gives the same result for integer bounds; no branches.
inline std::int64_t roundClamp(double v, std::int64_t lo, std::int64_t hi) {
  const double c = std::max(static_cast<double>(lo), std::min(v, static_cast<double>(hi)));
  auto i = static_cast<std::int64_t>(c);        // truncation toward zero
  const double frac = c - static_cast<double>(i);  // exact
  i += static_cast<std::int64_t>(frac >= 0.5) - static_cast<std::int64_t>(frac <= -0.5);
  return i;
}

// A colour value rounded half away from zero and clamped to 0…255.
inline std::uint8_t byteOf(float v) {
  const float c = std::max(0.0f, std::min(v, 255.0f));  // NaN gives 0
  auto i = static_cast<int>(c);
  i += c - static_cast<float>(i) >= 0.5f;
  return static_cast<std::uint8_t>(i);
}

// A colour buffer (three floats per pixel, 0…255) as an opaque picture: each byte is the
// value clamped to 0…255 and rounded.
inline imgx::Image opaqueFrom(const std::vector<float>& col, int w, int h) {
  imgx::Image img = imgx::Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.rowRel(y);
    const float* s = col.data() + std::size_t(y) * std::size_t(w) * 3;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) p[4 * x + c] = byteOf(s[3 * x + c]);
      p[4 * x + 3] = 255;
    }
  }
  return img;
}

// Splits a mesh's vertices by the view each face takes its colours from: one output vertex
// per (mesh vertex, view) pair, in order of first use, with the normal of its welded vertex.
// viewOf(face index) gives 0…V−1 or V for none; fill(out, view, mesh vertex, welded vertex)
// appends that vertex's uv and colour.
template <class ViewOf, class Fill>
mesh::Mesh splitByView(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const WeldedMesh& wm,
                       std::size_t V, ViewOf&& viewOf, Fill&& fill) {
  mesh::Mesh out;
  const std::size_t slots = V + 1;
  std::vector<Index> outIndex(verts.size() * slots, kNoIndex);
  out.faces.reserve(faces.size());
  for (std::size_t fi = 0; fi < faces.size(); ++fi) {
    const std::size_t view = viewOf(fi);
    Face nf{};
    for (int k = 0; k < 3; ++k) {
      const auto mv = faces[fi].v[k];
      Index& slot = outIndex[mv * slots + view];
      if (slot == kNoIndex) {
        slot = static_cast<Index>(out.verts.size());
        const auto w = static_cast<std::size_t>(wm.map[mv]);
        out.verts.push_back(verts[mv]);
        Vec3 nrm = wm.normals[w];
        if (nrm.Len() < 0.5) nrm = {0, 1, 0};  // no area around the vertex: any unit normal
        out.normals.push_back(nrm);
        fill(out, view, mv, w);
      }
      nf.v[k] = slot;
    }
    out.faces.push_back(nf);
  }
  return out;
}

}  // namespace brisvane::views::detail
