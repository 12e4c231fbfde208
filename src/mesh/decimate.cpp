// Simplification by vertex clustering.
#include <algorithm>
#include <array>

#include "mesh/geom.hpp"
#include "mesh/geom_internal.hpp"
#include "mesh/hash.hpp"

namespace brisvane::mesh {

std::vector<int> decimateResolutions() {
  std::vector<int> r;
  for (int d = 256; d >= 16; d = static_cast<int>(d * 0.8)) r.push_back(d);
  return r;
}

namespace {

using detail::mix64;
using detail::U64Map;

// Set of sorted cell triples (three keys below 2^24), for counting the faces a resolution
// leaves. It never holds more than `expected` triples; clear() empties it in constant
// time (slots carry the number of the round that filled them).
class TripleSet {
 public:
  explicit TripleSet(std::size_t expected) : slots_(detail::capacityFor(expected)), mask_(slots_.size() - 1) {}

  void clear() { ++round_; }

  // Where the search for a triple starts.
  std::size_t slotOf(std::uint64_t hi, std::uint32_t lo) const {
    return mix64(hi ^ (std::uint64_t{lo} << 40) ^ lo) & mask_;
  }
  void prefetch(std::size_t i) const { __builtin_prefetch(&slots_[i], 1); }

  // False when the triple was there already.
  bool insert(std::uint64_t hi, std::uint32_t lo) { return insertAt(slotOf(hi, lo), hi, lo); }
  // The same, the search starting at slotOf(hi, lo).
  bool insertAt(std::size_t i, std::uint64_t hi, std::uint32_t lo) {
    for (;;) {
      Slot& s = slots_[i];
      if (s.round != round_) {
        s = {hi, lo, round_};
        return true;
      }
      if (s.hi == hi && s.lo == lo) return false;
      i = (i + 1) & mask_;
    }
  }

 private:
  struct Slot {
    std::uint64_t hi = 0;
    std::uint32_t lo = 0;
    std::uint32_t round = 0;
  };
  std::uint32_t round_ = 1;
  std::vector<Slot> slots_;
  std::size_t mask_;
};

// Cell key of every vertex at resolution d: (cx × d + cy) × d + cz, below d³ ≤ 2^24; q holds
// each vertex's (coordinate − min) ÷ extent per axis.
void cellKeys(const std::vector<std::array<double, 3>>& q, int d, std::vector<std::uint32_t>& key) {
  const double scale = d - 1e-6;
  const double top = d - 1;
  // floor(t × scale) clamped to 0…d − 1: clamped first, the conversion's truncation is
  // the floor (and the conversion stays cheap).
  auto cell = [&](double t) {
    double c = t * scale;
    if (!(c >= 0)) c = 0;  // NaN, and rounding below the box
    if (c > top) c = top;
    return static_cast<std::uint32_t>(c);
  };
  const auto ud = static_cast<std::uint32_t>(d);
  for (std::size_t i = 0; i < q.size(); ++i) key[i] = (cell(q[i][0]) * ud + cell(q[i][1])) * ud + cell(q[i][2]);
}

// Whether the cell keys leave at most target faces: the distinct non-degenerate cell
// triples are counted, stopping as soon as there are more than target. Cells stand for
// their clusters one to one, so the count is the one CleanFaces would leave.
//
// The triples are taken in batches: the slots of a whole batch are requested from memory
// first, then the batch is inserted in order (the table is far larger than the core's
// cache, and nearly every triple of a failing resolution is new).
bool fitsTarget(const std::vector<Face>& faces, const std::vector<std::uint32_t>& key, std::int64_t target,
                TripleSet& seen) {
  struct Pending {
    std::uint64_t hi;
    std::uint32_t lo;
    std::size_t slot;
  };
  constexpr std::size_t kBatch = 32;
  Pending batch[kBatch];
  if (target < 0) return false;
  seen.clear();
  std::int64_t count = 0;
  std::uint64_t lastHi = ~std::uint64_t{0};
  std::uint32_t lastLo = 0;
  std::size_t fi = 0;
  while (fi < faces.size()) {
    std::size_t pending = 0;
    for (; fi < faces.size() && pending < kBatch; ++fi) {
      const Face& f = faces[fi];
      std::uint32_t a = key[f.v[0]], bb = key[f.v[1]],
                    c = key[f.v[2]];
      if (a == bb || bb == c || a == c) continue;
      if (a > bb) std::swap(a, bb);
      if (bb > c) std::swap(bb, c);
      if (a > bb) std::swap(a, bb);
      const std::uint64_t hi = (std::uint64_t{a} << 24) | bb;
      if (hi == lastHi && c == lastLo) continue;  // the same triple as the face before
      lastHi = hi;
      lastLo = c;
      const std::size_t slot = seen.slotOf(hi, c);
      seen.prefetch(slot);
      batch[pending++] = {hi, c, slot};
    }
    for (std::size_t i = 0; i < pending; ++i)
      if (seen.insertAt(batch[i].slot, batch[i].hi, batch[i].lo) && ++count > target) return false;
  }
  return true;
}

// The mesh the cell keys make: clusters numbered in order of their first vertex, placed at
// the mean of their vertices; the faces re-indexed, cleaned and compacted.
Geometry clusterMesh(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                     const std::vector<std::uint32_t>& key) {
  const std::size_t n = verts.size();
  std::vector<Index> cluster(n);
  std::vector<Vec3> sum;
  std::vector<std::uint32_t> cnt;
  {
    U64Map cells(std::min<std::size_t>(n, 1 << 16));
    std::uint32_t lastKey = 0, lastId = 0;
    bool have = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!have || key[i] != lastKey) {
        bool inserted;
        lastId = cells.findOrInsert(key[i], static_cast<std::uint32_t>(sum.size()), inserted);
        if (inserted) {
          sum.push_back({});
          cnt.push_back(0);
        }
        lastKey = key[i];
        have = true;
      }
      cluster[i] = lastId;
      sum[lastId] = sum[lastId].Add(verts[i]);
      ++cnt[lastId];
    }
  }
  const std::size_t clusters = sum.size();
  std::vector<Face> re;
  re.reserve(faces.size() / 4);
  for (const Face& f : faces) {
    const Index a = cluster[f.v[0]], bb = cluster[f.v[1]], c = cluster[f.v[2]];
    if (a == bb || bb == c || a == c) continue;  // CleanFaces would drop it first anyway
    re.push_back(Face{a, bb, c});
  }
  std::vector<Face> kept = detail::cleanFaces(re, clusters);
  // Cluster positions: the mean of their vertices.
  for (std::size_t k = 0; k < clusters; ++k) sum[k] = sum[k].Scale(1.0 / cnt[k]);
  return compact(sum, kept);
}

}  // namespace

Geometry Decimate(const std::vector<Vec3>& verts, const std::vector<Face>& faces, std::int64_t target,
                  const support::Token& tok) {
  if (target >= static_cast<std::int64_t>(faces.size())) return Geometry{verts, faces};
  if (tok.cancelled()) return {};
  const Box b = bounds(verts);
  double S = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z});
  if (!(S > 0)) S = 1;
  const std::size_t n = verts.size();
  // (coordinate − min) ÷ S per axis, the same for every resolution.
  std::vector<std::array<double, 3>> q(n);
  for (std::size_t i = 0; i < n; ++i)
    q[i] = {(verts[i].x - b.min.x) / S, (verts[i].y - b.min.y) / S, (verts[i].z - b.min.z) / S};

  std::vector<std::uint32_t> key(n);
  TripleSet seen(target >= 0 ? static_cast<std::size_t>(target) + 1 : 0);
  const std::vector<int> resolutions = decimateResolutions();
  for (int d : resolutions) {
    if (tok.cancelled()) return {};
    cellKeys(q, d, key);
    if (d == resolutions.back() || fitsTarget(faces, key, target, seen)) break;
  }
  return clusterMesh(verts, faces, key);
}

}  // namespace brisvane::mesh
