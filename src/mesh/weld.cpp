// Welding of vertices on a fine grid.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mesh/geom.hpp"
#include "mesh/geom_internal.hpp"
#include "mesh/hash.hpp"

namespace brisvane::mesh {

namespace {

using detail::IndexTable;
using detail::mix64;
using detail::U64Map;

// round(v) with halves away from zero, as a 64-bit integer; NaN and values past the
// integer range are pinned to the range's ends.
std::int64_t roundKey(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::int64_t>::min();
  double r = std::round(v);
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min() + 1;
  return static_cast<std::int64_t>(r);
}

// The grid key of a coordinate: round(c ÷ d × 200000).
struct GridKey {
  double d;
  std::int64_t operator()(double c) const { return roundKey(c / d * 200000); }
};

constexpr std::int64_t kHalf = std::int64_t{1} << 20;

// Whether every key lies in [−2^20, 2^20), so that three of them pack into 63 bits.
bool packable(const std::vector<Vec3>& verts, const GridKey& key) {
  for (const Vec3& v : verts) {
    std::int64_t kx = key(v.x), ky = key(v.y), kz = key(v.z);
    if (kx < -kHalf || kx >= kHalf || ky < -kHalf || ky >= kHalf || kz < -kHalf || kz >= kHalf) return false;
  }
  return true;
}

// Per vertex, its welded vertex; the welded vertices (the first of each key, in vertex
// order) are appended to out.
std::vector<Index> weldPacked(const std::vector<Vec3>& verts, const GridKey& key, std::vector<Vec3>& out) {
  std::vector<Index> remap(verts.size());
  // Grid keys packed in 63 bits. Equal keys are found bucket by bucket: vertices are
  // grouped (a counting sort, vertex order kept) by a coarse cell of 2^shift grid steps,
  // sized so that a cell holds a handful of a surface's vertices; neighbouring vertices
  // share cells, which keeps the memory accesses local on large meshes.
  const std::size_t n = verts.size();
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& v = verts[i];
    keys[i] = (static_cast<std::uint64_t>(key(v.x) + kHalf) << 42) |
              (static_cast<std::uint64_t>(key(v.y) + kHalf) << 21) | static_cast<std::uint64_t>(key(v.z) + kHalf);
  }
  const double perAxis = std::sqrt(std::max(1.0, static_cast<double>(n) / 16));
  const int shift = std::clamp(static_cast<int>(std::lround(std::log2(200000 / perAxis))), 0, 20);
  std::size_t buckets = 16;
  while (buckets < n / 8) buckets <<= 1;
  const std::uint64_t bmask = buckets - 1;
  auto bucketOf = [&](std::uint64_t k) {
    const std::uint64_t cx = (k >> 42) >> shift, cy = ((k >> 21) & 0x1FFFFF) >> shift, cz = (k & 0x1FFFFF) >> shift;
    return static_cast<std::uint32_t>(mix64((cx << 42) | (cy << 21) | cz) & bmask);
  };
  std::vector<std::uint32_t> bucket(n), start(buckets + 1, 0), order(n);
  for (std::size_t i = 0; i < n; ++i) ++start[bucket[i] = bucketOf(keys[i])];
  std::uint32_t total = 0;
  for (std::size_t k = 0; k <= buckets; ++k) {
    std::uint32_t c = start[k];
    start[k] = total;
    total += c;
  }
  for (std::size_t i = 0; i < n; ++i) order[start[bucket[i]]++] = static_cast<std::uint32_t>(i);
  // start[k] now ends bucket k. rep[i]: the first vertex (in vertex order) with i's key.
  std::vector<std::uint32_t>& rep = bucket;
  std::uint32_t begin = 0;
  U64Map local(0);
  for (std::size_t k = 0; k < buckets; ++k) {
    const std::uint32_t end = start[k];
    if (end - begin <= 48) {
      std::uint64_t bk[48];
      for (std::uint32_t a = begin; a < end; ++a) bk[a - begin] = keys[order[a]];
      for (std::uint32_t a = 0; a < end - begin; ++a) {
        std::uint32_t c = 0;
        while (bk[c] != bk[a]) ++c;  // stops at a at the latest
        rep[order[begin + a]] = order[begin + c];
      }
    } else {
      local.reset(end - begin);
      for (std::uint32_t a = begin; a < end; ++a) {
        bool inserted;
        rep[order[a]] = local.findOrInsert(keys[order[a]], order[a], inserted);
      }
    }
    begin = end;
  }
  out.reserve(n / 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (rep[i] == i) {
      remap[i] = static_cast<Index>(out.size());
      out.push_back(verts[i]);
    } else {
      remap[i] = remap[rep[i]];
    }
  }
  return remap;
}

// The same through a hash table of whole keys, for any key range.
std::vector<Index> weldHashed(const std::vector<Vec3>& verts, const GridKey& key, std::vector<Vec3>& out) {
  std::vector<Index> remap(verts.size());
  IndexTable table(verts.size());
  std::vector<std::array<std::int64_t, 3>> keys;
  for (std::size_t i = 0; i < verts.size(); ++i) {
    const Vec3& v = verts[i];
    std::array<std::int64_t, 3> k{key(v.x), key(v.y), key(v.z)};
    std::uint64_t h = mix64(static_cast<std::uint64_t>(k[0]) ^ mix64(static_cast<std::uint64_t>(k[1]) ^ mix64(static_cast<std::uint64_t>(k[2]))));
    auto idx = static_cast<std::uint32_t>(out.size());
    std::uint32_t id = table.findOrInsert(h, idx, [&](std::uint32_t j) { return keys[j] == k; });
    if (id == idx) {
      keys.push_back(k);
      out.push_back(v);
    }
    remap[i] = id;
  }
  return remap;
}

}  // namespace

Geometry Weld(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  Box b = bounds(verts);
  double d = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z});
  if (!(d >= 1e-9)) d = 1e-9;
  const GridKey key{d};
  Geometry g;
  const std::vector<Index> remap = packable(verts, key) ? weldPacked(verts, key, g.verts) : weldHashed(verts, key, g.verts);
  std::vector<Face> re(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i)
    re[i] = Face{remap[faces[i].v[0]], remap[faces[i].v[1]], remap[faces[i].v[2]]};
  g.faces = detail::cleanFaces(re, g.verts.size());
  return g;
}

}  // namespace brisvane::mesh
