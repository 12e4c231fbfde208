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

// Set of sorted cell triples (three keys below 2^24), for counting the faces a resolution
// leaves. It never holds more than `expected` triples; clear() empties it in constant
// time (slots carry the number of the round that filled them). Its storage (two words a
// slot) is handed on to the cell map once the resolution is chosen: memory already touched
// is cheaper than fresh memory.
class TripleSet {
 public:
  TripleSet(std::size_t expected, std::vector<std::uint64_t>&& storage) : words_(std::move(storage)) {
    // Linear probing stays short below two thirds full.
    std::size_t cap = 16;
    while (2 * cap < 3 * expected) cap <<= 1;
    words_.assign(2 * cap, 0);
    mask_ = cap - 1;
  }

  void clear() { ++round_; }

  // Where the search for a triple starts.
  std::size_t slotOf(std::uint64_t hi, std::uint32_t lo) const {
    return mix64(hi ^ (std::uint64_t{lo} << 40) ^ lo) & mask_;
  }
  void prefetch(std::size_t i) const { __builtin_prefetch(&words_[2 * i], 1); }

  // False when the triple was there already; the search starts at slotOf(hi, lo).
  bool insertAt(std::size_t i, std::uint64_t hi, std::uint32_t lo) {
    const std::uint64_t tag = (std::uint64_t{round_} << 32) | lo;
    for (;;) {
      std::uint64_t* s = &words_[2 * i];
      if (s[1] >> 32 != round_) {
        s[0] = hi;
        s[1] = tag;
        return true;
      }
      if (s[0] == hi && s[1] == tag) return false;
      i = (i + 1) & mask_;
    }
  }

  // The storage, for reuse; the set is left unusable.
  std::vector<std::uint64_t> release() { return std::move(words_); }

 private:
  std::vector<std::uint64_t> words_;  // per slot: hi, then round << 32 | lo
  std::uint32_t round_ = 1;
  std::size_t mask_ = 0;
};

// Map from a cell key (below 2^24) to its cluster number, over storage handed to it.
class CellMap {
 public:
  explicit CellMap(std::vector<std::uint64_t>&& storage) : slots_(std::move(storage)) {
    std::size_t cap = 16;
    while (cap * 2 <= slots_.size()) cap <<= 1;
    slots_.assign(cap, kEmpty);  // within the capacity the storage has: no fresh memory
    mask_ = cap - 1;
  }

  // The cluster of key, numbered size() when the key is new.
  // The storage, for reuse; the map is left unusable.
  std::vector<std::uint64_t> release() { return std::move(slots_); }

  std::uint32_t findOrInsert(std::uint32_t key) {
    std::size_t i = mix64(key) & mask_;
    for (;;) {
      const std::uint64_t s = slots_[i];
      if (s == kEmpty) break;
      if (s >> 32 == key) return static_cast<std::uint32_t>(s);
      i = (i + 1) & mask_;
    }
    const auto id = static_cast<std::uint32_t>(size_);
    slots_[i] = (std::uint64_t{key} << 32) | id;
    if (++size_ * 2 > slots_.size()) grow();
    return id;
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  void grow() {
    std::vector<std::uint64_t> old(2 * slots_.size(), kEmpty);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const std::uint64_t s : old) {
      if (s == kEmpty) continue;
      std::size_t i = mix64(s >> 32) & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Cell key of every vertex at resolution d: (cx × d + cy) × d + cz, below d³ ≤ 2^24; q holds
// each vertex's (coordinate − min) ÷ extent per axis.
// Keys from..to − 1 (the rest are made when asked for: a resolution that misses the
// target is given up after some of the faces, which use only some of the vertices).
void cellKeys(const std::vector<std::array<double, 3>>& q, int d, std::vector<std::uint32_t>& key, std::size_t from,
              std::size_t to) {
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
  for (std::size_t i = from; i < to; ++i) key[i] = (cell(q[i][0]) * ud + cell(q[i][1])) * ud + cell(q[i][2]);
}

// The cell keys of one resolution, made in vertex order as far as they are needed.
struct Keys {
  const std::vector<std::array<double, 3>>& q;
  std::vector<std::uint32_t>& key;
  int d = 0;
  std::size_t done = 0;  // key[0 … done − 1] are made

  void start(int res) {
    d = res;
    done = 0;
  }
  // Makes the keys of vertex v and of some after it.
  void reach(std::size_t v) {
    const std::size_t to = std::min(q.size(), std::max(v + 1, done + 8192));
    cellKeys(q, d, key, done, to);
    done = to;
  }
  void all() { reach(q.size() - 1 + (q.empty() ? 1 : 0)); }
};

// Whether the cell keys leave at most target faces: the distinct non-degenerate cell
// triples are counted, stopping as soon as there are more than target. Cells stand for
// their clusters one to one, so the count is the one CleanFaces would leave, and when the
// target is met `kept` holds the faces CleanFaces would keep (the first face of each
// triple, in order).
//
// The triples are taken in batches: the slots of a whole batch are requested from memory
// first, then the batch is inserted in order (the table is far larger than the core's
// cache, and nearly every triple of a failing resolution is new).
bool fitsTarget(const std::vector<Face>& faces, Keys& keys, std::int64_t target, TripleSet& seen,
                std::vector<std::uint32_t>& kept) {
  const std::vector<std::uint32_t>& key = keys.key;
  struct Pending {
    std::uint64_t hi;
    std::uint32_t lo;
    std::uint32_t face;
    std::size_t slot;
  };
  constexpr std::size_t kBatch = 32;
  Pending batch[kBatch];
  if (target < 0) return false;
  seen.clear();
  kept.clear();
  std::int64_t count = 0;
  std::uint64_t lastHi = ~std::uint64_t{0};
  std::uint32_t lastLo = 0;
  std::size_t fi = 0;
  while (fi < faces.size()) {
    std::size_t pending = 0;
    for (; fi < faces.size() && pending < kBatch; ++fi) {
      const Face& f = faces[fi];
      const Index top = std::max({f.v[0], f.v[1], f.v[2]});
      if (top >= keys.done) keys.reach(top);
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
      batch[pending++] = {hi, c, static_cast<std::uint32_t>(fi), slot};
    }
    for (std::size_t i = 0; i < pending; ++i)
      if (seen.insertAt(batch[i].slot, batch[i].hi, batch[i].lo)) {
        if (++count > target) return false;
        kept.push_back(batch[i].face);
      }
  }
  return true;
}

// The mesh the cell keys make: clusters numbered in order of their first vertex, placed at
// the mean of their vertices; the faces re-indexed, cleaned and compacted (the vertices
// renumbered in order of first use). `kept` lists the faces cleaning keeps, or is null when
// the faces are to be cleaned here. key is overwritten with the clusters.
Geometry clusterMesh(const std::vector<Vec3>& verts, const std::vector<Face>& faces, std::vector<std::uint32_t>& key,
                     const std::vector<std::uint32_t>* kept, std::vector<std::uint64_t>& storage) {
  const std::size_t n = verts.size();
  std::vector<Index>& cluster = key;
  std::size_t clusters = 0;
  {
    CellMap cells(std::move(storage));
    std::uint32_t lastKey = 0, lastId = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0 || key[i] != lastKey) {
        lastKey = key[i];
        lastId = cells.findOrInsert(lastKey);
      }
      cluster[i] = lastId;
    }
    clusters = cells.size();
    storage = cells.release();
  }
  Geometry g;
  if (kept) {
    g.faces.resize(kept->size());
    for (std::size_t j = 0; j < kept->size(); ++j) {
      const Face& f = faces[(*kept)[j]];
      g.faces[j] = Face{cluster[f.v[0]], cluster[f.v[1]], cluster[f.v[2]]};
    }
  } else {
    std::vector<Face> re;
    re.reserve(faces.size() / 4);
    for (const Face& f : faces) {
      const Index a = cluster[f.v[0]], bb = cluster[f.v[1]], c = cluster[f.v[2]];
      if (a == bb || bb == c || a == c) continue;  // CleanFaces would drop it first anyway
      re.push_back(Face{a, bb, c});
    }
    g.faces = detail::cleanFaces(re, clusters);
  }
  // Compaction: the clusters the faces use, in order of first use.
  std::vector<Index> slot(clusters, kNoIndex);
  Index used = 0;
  for (Face& f : g.faces)
    for (Index& v : f.v) {
      if (slot[v] == kNoIndex) slot[v] = used++;
      v = slot[v];
    }
  // Positions: the mean of each used cluster's vertices, summed in vertex order.
  g.verts.resize(used);
  std::vector<std::uint32_t> cnt(used, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Index k = slot[cluster[i]];
    if (k == kNoIndex) continue;
    g.verts[k] = g.verts[k].Add(verts[i]);
    ++cnt[k];
  }
  for (std::size_t k = 0; k < used; ++k) g.verts[k] = g.verts[k].Scale(1.0 / cnt[k]);
  return g;
}

// The lists one call works in, kept by each thread for its next call.
struct Scratch {
  std::vector<std::array<double, 3>> q;
  std::vector<std::uint32_t> key, kept;
  std::vector<std::uint64_t> words;
  std::size_t bytes() const {
    return q.capacity() * sizeof(q[0]) + (key.capacity() + kept.capacity()) * 4 + words.capacity() * 8;
  }
};
constexpr std::size_t kKeptScratch = std::size_t{24} << 20;

}  // namespace

Geometry Decimate(const std::vector<Vec3>& verts, const std::vector<Face>& faces, std::int64_t target,
                  const support::Token& tok) {
  if (target >= static_cast<std::int64_t>(faces.size())) return Geometry{verts, faces};
  if (tok.cancelled()) return {};
  const Box b = bounds(verts);
  double S = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z});
  if (!(S > 0)) S = 1;
  const std::size_t n = verts.size();
  // The working lists stay with the thread between calls (up to kKeptScratch bytes): memory
  // the process already touched is far cheaper than fresh memory.
  thread_local Scratch scratch;
  std::vector<std::array<double, 3>>& q = scratch.q;
  std::vector<std::uint32_t>& key = scratch.key;
  std::vector<std::uint32_t>& kept = scratch.kept;
  // (coordinate − min) ÷ S per axis, the same for every resolution.
  q.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    q[i] = {(verts[i].x - b.min.x) / S, (verts[i].y - b.min.y) / S, (verts[i].z - b.min.z) / S};

  key.resize(n);
  TripleSet seen(target >= 0 ? static_cast<std::size_t>(target) + 1 : 0, std::move(scratch.words));
  kept.reserve(target >= 0 ? static_cast<std::size_t>(target) : 0);
  bool fits = false;
  const std::vector<int> resolutions = decimateResolutions();
  Keys keys{q, key};
  for (int d : resolutions) {
    if (tok.cancelled()) return {};
    keys.start(d);
    if (d == resolutions.back()) break;
    fits = fitsTarget(faces, keys, target, seen, kept);
    if (fits) break;
  }
  keys.all();
  scratch.words = seen.release();
  Geometry g = clusterMesh(verts, faces, key, fits ? &kept : nullptr, scratch.words);
  if (scratch.bytes() > kKeptScratch) scratch = Scratch{};
  return g;
}

}  // namespace brisvane::mesh
