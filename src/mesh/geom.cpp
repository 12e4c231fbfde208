// Mesh repair, base removal and simplification.
#include "mesh/geom.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "mesh/hash.hpp"

namespace brisvane::mesh {

namespace {

using detail::IndexTable;
using detail::mix64;
using detail::U64Map;

constexpr double inf = std::numeric_limits<double>::infinity();

double axis(const Vec3& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

// Packs a sorted triple of indices below 2^21 into 63 bits.
inline std::uint64_t packTriple(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return (std::uint64_t{a} << 42) | (std::uint64_t{b} << 21) | c;
}

inline void sort3(std::int32_t& a, std::int32_t& b, std::int32_t& c) {
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
}

// CleanFaces by buckets: the faces' sorted triples are grouped by their smallest index
// (a counting sort, in face order within each group), and each group is searched for
// repeats. Linear and cache-friendly, since neighbouring faces share small indices.
// Indices must lie in [0, limit).
std::vector<Face> cleanFacesBuckets(const std::vector<Face>& faces, std::size_t limit) {
  std::vector<std::uint32_t> start(limit + 1, 0);
  for (const Face& f : faces) {
    std::int32_t a = f.v[0], b = f.v[1], c = f.v[2];
    if (a == b || b == c || a == c) continue;
    ++start[static_cast<std::size_t>(std::min({a, b, c}))];
  }
  std::uint32_t total = 0;
  for (std::size_t i = 0; i <= limit; ++i) {
    std::uint32_t k = start[i];
    start[i] = total;
    total += k;
  }
  struct Entry {
    std::uint64_t key;  // middle index << 32 | largest index
    std::uint32_t face;
  };
  std::vector<Entry> entries(total);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    std::int32_t a = faces[i].v[0], b = faces[i].v[1], c = faces[i].v[2];
    if (a == b || b == c || a == c) continue;
    sort3(a, b, c);
    entries[start[static_cast<std::size_t>(a)]++] = {(std::uint64_t(std::uint32_t(b)) << 32) | std::uint32_t(c), static_cast<std::uint32_t>(i)};
  }
  // start[k] now ends group k (and begins group k + 1).
  std::vector<std::uint8_t> keep(faces.size(), 0);
  std::uint32_t begin = 0;
  std::vector<Entry> tmp;
  for (std::size_t k = 0; k < limit; ++k) {
    const std::uint32_t end = start[k];
    const std::uint32_t size = end - begin;
    if (size == 1) {
      keep[entries[begin].face] = 1;
    } else if (size <= 32) {
      for (std::uint32_t i = begin; i < end; ++i) {
        bool dup = false;
        for (std::uint32_t j = begin; j < i && !dup; ++j) dup = entries[j].key == entries[i].key;
        if (!dup) keep[entries[i].face] = 1;
      }
    } else if (size > 0) {
      tmp.assign(entries.begin() + begin, entries.begin() + end);
      std::sort(tmp.begin(), tmp.end(), [](const Entry& x, const Entry& y) { return x.key != y.key ? x.key < y.key : x.face < y.face; });
      for (std::size_t i = 0; i < tmp.size(); ++i)
        if (i == 0 || tmp[i].key != tmp[i - 1].key) keep[tmp[i].face] = 1;
    }
    begin = end;
  }
  std::vector<Face> out;
  out.reserve(total);
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (keep[i]) out.push_back(faces[i]);
  return out;
}

// CleanFaces over faces whose indices all lie in [0, limit) when limit > 0.
std::vector<Face> cleanFaces(const std::vector<Face>& faces, std::size_t limit) {
  // Buckets when the index range is not far larger than the face list.
  if (limit > 0 && limit <= 4 * faces.size() + 4096 && faces.size() < (std::size_t{1} << 31))
    return cleanFacesBuckets(faces, limit);
  std::vector<Face> out;
  out.reserve(faces.size());
  const bool packable = limit > 0 && limit <= (std::size_t{1} << 21);
  if (packable) {
    U64Map seen(faces.size() / 2);
    std::uint64_t last = U64Map::kEmpty;
    for (const Face& f : faces) {
      std::int32_t a = f.v[0], b = f.v[1], c = f.v[2];
      if (a == b || b == c || a == c) continue;
      sort3(a, b, c);
      std::uint64_t key = packTriple(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c));
      if (key == last) continue;
      if (!seen.insert(key)) continue;
      last = key;
      out.push_back(f);
    }
    return out;
  }
  IndexTable table(faces.size() / 2);
  std::vector<std::array<std::int32_t, 3>> keys;
  keys.reserve(faces.size());
  for (const Face& f : faces) {
    std::int32_t a = f.v[0], b = f.v[1], c = f.v[2];
    if (a == b || b == c || a == c) continue;
    sort3(a, b, c);
    std::uint64_t h = mix64((static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) ^ static_cast<std::uint32_t>(b)) ^
                      mix64(static_cast<std::uint32_t>(c) + 0x9e3779b97f4a7c15ULL);
    auto idx = static_cast<std::uint32_t>(keys.size());
    std::array<std::int32_t, 3> key{a, b, c};
    std::uint32_t got = table.findOrInsert(h, idx, [&](std::uint32_t i) { return keys[i] == key; });
    if (got != idx) continue;
    keys.push_back(key);
    out.push_back(f);
  }
  return out;
}

// 1 + the largest index when no index is negative, else 0.
std::size_t indexLimit(const std::vector<Face>& faces) {
  std::int32_t mn = 0, mx = -1;
  for (const Face& f : faces)
    for (int c = 0; c < 3; ++c) {
      mn = std::min(mn, f.v[c]);
      mx = std::max(mx, f.v[c]);
    }
  return mn < 0 ? 0 : static_cast<std::size_t>(mx) + 1;
}

// round(v) with halves away from zero, as a 64-bit integer; NaN and values past the
// integer range are pinned to the range's ends.
std::int64_t roundKey(double v) {
  if (std::isnan(v)) return std::numeric_limits<std::int64_t>::min();
  double r = std::round(v);
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min() + 1;
  return static_cast<std::int64_t>(r);
}

}  // namespace

Box bounds(const std::vector<Vec3>& verts) {
  Box b{{inf, inf, inf}, {-inf, -inf, -inf}};
  for (const Vec3& v : verts) {
    if (v.x < b.min.x) b.min.x = v.x;
    if (v.y < b.min.y) b.min.y = v.y;
    if (v.z < b.min.z) b.min.z = v.z;
    if (v.x > b.max.x) b.max.x = v.x;
    if (v.y > b.max.y) b.max.y = v.y;
    if (v.z > b.max.z) b.max.z = v.z;
  }
  return b;
}

std::vector<Face> CleanFaces(const std::vector<Face>& faces) { return cleanFaces(faces, indexLimit(faces)); }

Geometry Weld(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  Box b = bounds(verts);
  double d = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z});
  if (!(d >= 1e-9)) d = 1e-9;
  auto key = [d](double c) { return roundKey(c / d * 200000); };

  constexpr std::int64_t kHalf = std::int64_t{1} << 20;
  bool packable = true;
  for (const Vec3& v : verts) {
    std::int64_t kx = key(v.x), ky = key(v.y), kz = key(v.z);
    if (kx < -kHalf || kx >= kHalf || ky < -kHalf || ky >= kHalf || kz < -kHalf || kz >= kHalf) {
      packable = false;
      break;
    }
  }

  Geometry g;
  std::vector<std::int32_t> remap(verts.size());
  if (packable) {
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
    g.verts.reserve(n / 2);
    for (std::size_t i = 0; i < n; ++i) {
      if (rep[i] == i) {
        remap[i] = static_cast<std::int32_t>(g.verts.size());
        g.verts.push_back(verts[i]);
      } else {
        remap[i] = remap[rep[i]];
      }
    }
  } else {
    IndexTable table(verts.size());
    std::vector<std::array<std::int64_t, 3>> keys;
    for (std::size_t i = 0; i < verts.size(); ++i) {
      const Vec3& v = verts[i];
      std::array<std::int64_t, 3> k{key(v.x), key(v.y), key(v.z)};
      std::uint64_t h = mix64(static_cast<std::uint64_t>(k[0]) ^ mix64(static_cast<std::uint64_t>(k[1]) ^ mix64(static_cast<std::uint64_t>(k[2]))));
      auto idx = static_cast<std::uint32_t>(g.verts.size());
      std::uint32_t id = table.findOrInsert(h, idx, [&](std::uint32_t j) { return keys[j] == k; });
      if (id == idx) {
        keys.push_back(k);
        g.verts.push_back(v);
      }
      remap[i] = static_cast<std::int32_t>(id);
    }
  }
  std::vector<Face> re(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i)
    re[i] = Face{remap[static_cast<std::size_t>(faces[i].v[0])], remap[static_cast<std::size_t>(faces[i].v[1])],
                 remap[static_cast<std::size_t>(faces[i].v[2])]};
  g.faces = cleanFaces(re, g.verts.size());
  return g;
}

UnionFind::UnionFind(std::size_t n) : parent_(n) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::int32_t>(i);
}

std::int32_t UnionFind::find(std::int32_t x) {
  while (parent_[static_cast<std::size_t>(x)] != x) {
    auto& p = parent_[static_cast<std::size_t>(x)];
    p = parent_[static_cast<std::size_t>(p)];
    x = p;
  }
  return x;
}

void UnionFind::unite(std::int32_t a, std::int32_t b) {
  std::int32_t ra = find(a), rb = find(b);
  if (ra == rb) return;
  if (ra < rb) parent_[static_cast<std::size_t>(rb)] = ra;
  else parent_[static_cast<std::size_t>(ra)] = rb;
}

Geometry compact(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  Geometry g;
  std::vector<std::int32_t> map(verts.size(), -1);
  g.faces.resize(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      auto v = static_cast<std::size_t>(faces[i].v[c]);
      if (map[v] < 0) {
        map[v] = static_cast<std::int32_t>(g.verts.size());
        g.verts.push_back(verts[v]);
      }
      g.faces[i].v[c] = map[v];
    }
  }
  return g;
}

Geometry KeepMainParts(const std::vector<Vec3>& verts, const std::vector<Face>& faces, double fraction) {
  if (faces.empty()) return Geometry{verts, faces};
  UnionFind uf(verts.size());
  for (const Face& f : faces) {
    uf.unite(f.v[0], f.v[1]);
    uf.unite(f.v[1], f.v[2]);
  }
  std::vector<std::int32_t> root(faces.size());
  std::vector<std::int64_t> count(verts.size(), 0);
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    root[i] = uf.find(faces[i].v[0]);
    largest = std::max(largest, ++count[static_cast<std::size_t>(root[i])]);
  }
  const double threshold = std::max(std::ceil(static_cast<double>(largest) * fraction), 8.0);
  std::vector<Face> kept;
  kept.reserve(faces.size());
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (static_cast<double>(count[static_cast<std::size_t>(root[i])]) >= threshold) kept.push_back(faces[i]);
  return compact(verts, kept);
}

namespace {

struct EdgeFaces {
  std::int32_t count = 0;
  std::int32_t f0 = -1, f1 = -1;
};

inline std::uint64_t edgeKey(std::int32_t a, std::int32_t b) {
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

// Whether the face holds the directed edge lo → hi.
inline bool hasDirected(const Face& f, std::int32_t lo, std::int32_t hi) {
  return (f.v[0] == lo && f.v[1] == hi) || (f.v[1] == lo && f.v[2] == hi) || (f.v[2] == lo && f.v[0] == hi);
}

inline void flip(Face& f) { std::swap(f.v[1], f.v[2]); }

inline double volumeTerm(const std::vector<Vec3>& verts, const Face& f) {
  const Vec3& a = verts[static_cast<std::size_t>(f.v[0])];
  const Vec3& b = verts[static_cast<std::size_t>(f.v[1])];
  const Vec3& c = verts[static_cast<std::size_t>(f.v[2])];
  return a.Dot(b.Cross(c));
}

}  // namespace

OrientResult orientFaces(const std::vector<Vec3>& verts, std::vector<Face>& faces, const FaceWeight& weight) {
  OrientResult res;
  res.faces = faces.size();
  // Edge map: per undirected edge, how many face entries and the first two.
  U64Map edgeIndex(faces.size() * 3 / 2);
  std::vector<EdgeFaces> edges;
  edges.reserve(faces.size() * 3 / 2 + 1);
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const Face& f = faces[i];
    for (int e = 0; e < 3; ++e) {
      bool inserted;
      std::uint32_t id = edgeIndex.findOrInsert(edgeKey(f.v[e], f.v[(e + 1) % 3]), static_cast<std::uint32_t>(edges.size()), inserted);
      if (inserted) edges.push_back({});
      EdgeFaces& ef = edges[id];
      if (ef.count == 0) ef.f0 = static_cast<std::int32_t>(i);
      else if (ef.count == 1) ef.f1 = static_cast<std::int32_t>(i);
      if (ef.count < 3) ++ef.count;
    }
  }
  std::vector<std::uint8_t> reached(faces.size(), 0);
  std::vector<std::int32_t> queue;
  queue.reserve(faces.size());
  for (std::size_t seed = 0; seed < faces.size(); ++seed) {
    if (reached[seed]) continue;
    reached[seed] = 1;
    queue.clear();
    queue.push_back(static_cast<std::int32_t>(seed));
    std::size_t flipped = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const auto cur = queue[head];
      for (int e = 0; e < 3; ++e) {
        const Face& f = faces[static_cast<std::size_t>(cur)];
        std::int32_t a = f.v[e], b = f.v[(e + 1) % 3];
        const EdgeFaces& ef = edges[*edgeIndex.find(edgeKey(a, b))];
        if (ef.count != 2) continue;
        std::int32_t other = ef.f0 == cur ? ef.f1 : ef.f0;
        if (reached[static_cast<std::size_t>(other)]) continue;
        reached[static_cast<std::size_t>(other)] = 1;
        queue.push_back(other);
        std::int32_t lo = std::min(a, b), hi = std::max(a, b);
        Face& g = faces[static_cast<std::size_t>(other)];
        bool agree = hasDirected(faces[static_cast<std::size_t>(cur)], lo, hi) != hasDirected(g, lo, hi);
        if (!agree) {
          flip(g);
          ++flipped;
        }
      }
    }
    double score = 0;
    for (std::int32_t fi : queue)
      score += weight ? weight(static_cast<std::size_t>(fi)) : volumeTerm(verts, faces[static_cast<std::size_t>(fi)]);
    if (score < 0) {
      for (std::int32_t fi : queue) flip(faces[static_cast<std::size_t>(fi)]);
      res.changed += queue.size() - flipped;
    } else {
      res.changed += flipped;
    }
  }
  return res;
}

void orientOutward(const std::vector<Vec3>& verts, std::vector<Face>& faces) {
  double s = 0;
  for (const Face& f : faces) s += volumeTerm(verts, f);
  if (s < 0)
    for (Face& f : faces) flip(f);
}

void normalize(std::vector<Vec3>& verts) {
  Box b = bounds(verts);
  double s = std::max(b.max.x - b.min.x, b.max.z - b.min.z);
  if (!(s >= 1e-6)) s = 1e-6;
  const double k = 1 / s;
  const double cx = (b.min.x + b.max.x) / 2, cz = (b.min.z + b.max.z) / 2;
  for (Vec3& v : verts) v = {(v.x - cx) * k, (v.y - b.min.y) * k, (v.z - cz) * k};
}

std::vector<Vec3> VertexNormals(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  std::vector<Vec3> n(verts.size());
  for (const Face& f : faces) {
    const Vec3& a = verts[static_cast<std::size_t>(f.v[0])];
    Vec3 fn = verts[static_cast<std::size_t>(f.v[1])].Sub(a).Cross(verts[static_cast<std::size_t>(f.v[2])].Sub(a));
    for (int c = 0; c < 3; ++c) {
      Vec3& t = n[static_cast<std::size_t>(f.v[c])];
      t = t.Add(fn);
    }
  }
  for (Vec3& v : n) {
    double len = v.Len();
    if (len > 1e-12) v = v.Scale(1 / len);
  }
  return n;
}

// --- Base removal and simplification ----------------------------------------------

namespace {

std::vector<Face> withoutMarked(const std::vector<Face>& faces, const std::vector<std::uint8_t>& marked) {
  std::vector<Face> out;
  out.reserve(faces.size());
  for (const Face& f : faces)
    if (!marked[static_cast<std::size_t>(f.v[0])] && !marked[static_cast<std::size_t>(f.v[1])] &&
        !marked[static_cast<std::size_t>(f.v[2])])
      out.push_back(f);
  return out;
}

struct Rect {
  double minU = inf, maxU = -inf, minV = inf, maxV = -inf;
  void add(double u, double v) {
    minU = std::min(minU, u);
    maxU = std::max(maxU, u);
    minV = std::min(minV, v);
    maxV = std::max(maxV, v);
  }
  double area() const { return (maxU - minU) * (maxV - minV); }
};

}  // namespace

std::vector<Face> StripPlates(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  std::vector<Face> cur = faces;
  const Box b = bounds(verts);
  const std::size_t n = verts.size();
  std::vector<std::uint8_t> slab(n), marked(n);
  for (int A = 0; A < 3; ++A) {
    const int U = (A + 1) % 3, V = (A + 2) % 3;
    const double T = axis(b.max, A) - axis(b.min, A);
    if (!(T > 0)) continue;
    for (int side = 0; side < 2; ++side) {
      const double K = side == 0 ? axis(b.min, A) : axis(b.max, A);
      std::size_t s = 0;
      Rect slabR, restR;
      for (std::size_t i = 0; i < n; ++i) {
        const Vec3& v = verts[i];
        bool on = std::fabs(axis(v, A) - K) < 0.03 * T;
        slab[i] = on;
        if (on) {
          ++s;
          slabR.add(axis(v, U), axis(v, V));
        } else {
          restR.add(axis(v, U), axis(v, V));
        }
      }
      if (!(static_cast<double>(s) >= 0.05 * static_cast<double>(n)) || n - s < 50) continue;
      if (!(slabR.area() >= 1.6 * restR.area())) continue;
      const double wU = 0.03 * (restR.maxU - restR.minU), wV = 0.03 * (restR.maxV - restR.minV);
      const double loU = restR.minU - wU, hiU = restR.maxU + wU, loV = restR.minV - wV, hiV = restR.maxV + wV;
      bool any = false;
      for (std::size_t i = 0; i < n; ++i) {
        marked[i] = 0;
        if (!slab[i]) continue;
        const double u = axis(verts[i], U), v = axis(verts[i], V);
        if (u < loU || u > hiU || v < loV || v > hiV) {
          marked[i] = 1;
          any = true;
        }
      }
      if (any) cur = withoutMarked(cur, marked);
    }
  }
  return cur;
}

std::vector<Face> StripSkirt(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  const Box b = bounds(verts);
  const double h = b.max.y - b.min.y;
  if (!(h > 0)) return faces;
  const std::size_t n = verts.size();
  std::vector<std::uint8_t> used(n, 0);
  for (const Face& f : faces) used[static_cast<std::size_t>(f.v[0])] = used[static_cast<std::size_t>(f.v[1])] = used[static_cast<std::size_t>(f.v[2])] = 1;
  // 0: neither, 1: foot, 2: band
  std::vector<std::uint8_t> kind(n, 0);
  Rect foot, band;  // U = x, V = z
  std::size_t nFoot = 0, nBand = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!used[i]) continue;
    const Vec3& v = verts[i];
    const double dy = v.y - b.min.y;
    if (dy < 0.03 * h) {
      kind[i] = 1;
      ++nFoot;
      foot.add(v.x, v.z);
    } else if (dy >= 0.03 * h && dy < 0.13 * h) {
      kind[i] = 2;
      ++nBand;
      band.add(v.x, v.z);
    }
  }
  const double bx = band.maxU - band.minU, bz = band.maxV - band.minV;
  if (nFoot < 8 || nBand < 8 || !(bx > 0) || !(bz > 0) || 1.4 * band.area() > foot.area()) return faces;

  const double c = std::max(bx, bz) / 24;
  const double w = 3 * c;
  const double x0 = std::min(foot.minU, band.minU) - w, z0 = std::min(foot.minV, band.minV) - w;
  const double Ed = std::ceil((std::max(foot.maxU, band.maxU) + w - x0) / c);
  const double Fd = std::ceil((std::max(foot.maxV, band.maxV) + w - z0) / c);
  auto cellOf = [c](double p, double p0, double lim) {
    double t = std::trunc((p - p0) / c);
    if (!(t >= 0)) t = 0;
    if (t > lim) t = lim;
    return t;
  };

  std::vector<std::uint8_t> marked(n, 0);
  bool any = false;
  constexpr double kFullGrid = double(1 << 24);
  if (Ed >= 0 && Fd >= 0 && (Ed + 1) * (Fd + 1) <= kFullGrid) {
    // The whole grid.
    const auto E = static_cast<std::int64_t>(Ed), F = static_cast<std::int64_t>(Fd);
    const std::size_t cells = static_cast<std::size_t>((E + 1) * (F + 1));
    std::vector<std::uint8_t> wall(cells, 0), reached(cells, 0);
    auto at = [F](std::int64_t ix, std::int64_t iz) { return static_cast<std::size_t>(ix * (F + 1) + iz); };
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 2) continue;
      auto ix = static_cast<std::int64_t>(cellOf(verts[i].x, x0, Ed));
      auto iz = static_cast<std::int64_t>(cellOf(verts[i].z, z0, Fd));
      for (std::int64_t a = std::max<std::int64_t>(ix - 2, 0); a <= std::min(ix + 2, E); ++a)
        for (std::int64_t q = std::max<std::int64_t>(iz - 2, 0); q <= std::min(iz + 2, F); ++q) wall[at(a, q)] = 1;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> stack;
    reached[at(0, 0)] = 1;
    stack.emplace_back(0, 0);
    while (!stack.empty()) {
      auto [ix, iz] = stack.back();
      stack.pop_back();
      const std::pair<std::int64_t, std::int64_t> next[4] = {{ix + 1, iz}, {ix - 1, iz}, {ix, iz + 1}, {ix, iz - 1}};
      for (auto [a, q] : next) {
        if (a < 0 || a > E || q < 0 || q > F) continue;
        std::size_t k = at(a, q);
        if (wall[k] || reached[k]) continue;
        reached[k] = 1;
        stack.emplace_back(a, q);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 1) continue;
      auto ix = static_cast<std::int64_t>(cellOf(verts[i].x, x0, Ed));
      auto iz = static_cast<std::int64_t>(cellOf(verts[i].z, z0, Fd));
      if (reached[at(ix, iz)]) {
        marked[i] = 1;
        any = true;
      }
    }
  } else {
    // A foot spread far wider than the band (stray vertices): only the cells around the
    // walls are kept; every cell beyond them lies in the open and counts as reached.
    double wx0 = inf, wx1 = -inf, wz0 = inf, wz1 = -inf;
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 2) continue;
      double ix = cellOf(verts[i].x, x0, Ed), iz = cellOf(verts[i].z, z0, Fd);
      wx0 = std::min(wx0, std::max(ix - 2, 0.0));
      wx1 = std::max(wx1, std::min(ix + 2, Ed));
      wz0 = std::min(wz0, std::max(iz - 2, 0.0));
      wz1 = std::max(wz1, std::min(iz + 2, Fd));
    }
    // Local grid: the wall box with a ring of one cell (open cells) around it.
    const double ox = wx0 - 1, oz = wz0 - 1;
    const auto W = static_cast<std::int64_t>(wx1 - wx0) + 3, H = static_cast<std::int64_t>(wz1 - wz0) + 3;
    std::vector<std::uint8_t> wall(static_cast<std::size_t>(W * H), 0), reached(wall.size(), 0);
    auto at = [H](std::int64_t ix, std::int64_t iz) { return static_cast<std::size_t>(ix * H + iz); };
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 2) continue;
      auto ix = static_cast<std::int64_t>(cellOf(verts[i].x, x0, Ed) - ox);
      auto iz = static_cast<std::int64_t>(cellOf(verts[i].z, z0, Fd) - oz);
      for (std::int64_t a = std::max<std::int64_t>(ix - 2, 1); a <= std::min(ix + 2, W - 2); ++a)
        for (std::int64_t q = std::max<std::int64_t>(iz - 2, 1); q <= std::min(iz + 2, H - 2); ++q) wall[at(a, q)] = 1;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> stack;
    for (std::int64_t a = 0; a < W; ++a)
      for (std::int64_t q = 0; q < H; ++q)
        if (a == 0 || q == 0 || a == W - 1 || q == H - 1) {
          reached[at(a, q)] = 1;
          stack.emplace_back(a, q);
        }
    while (!stack.empty()) {
      auto [ix, iz] = stack.back();
      stack.pop_back();
      const std::pair<std::int64_t, std::int64_t> next[4] = {{ix + 1, iz}, {ix - 1, iz}, {ix, iz + 1}, {ix, iz - 1}};
      for (auto [a, q] : next) {
        if (a < 0 || a >= W || q < 0 || q >= H) continue;
        std::size_t k = at(a, q);
        if (wall[k] || reached[k]) continue;
        reached[k] = 1;
        stack.emplace_back(a, q);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (kind[i] != 1) continue;
      double ix = cellOf(verts[i].x, x0, Ed), iz = cellOf(verts[i].z, z0, Fd);
      bool open = ix < wx0 || ix > wx1 || iz < wz0 || iz > wz1 ||
                  reached[at(static_cast<std::int64_t>(ix - ox), static_cast<std::int64_t>(iz - oz))];
      if (open) {
        marked[i] = 1;
        any = true;
      }
    }
  }
  if (!any) return faces;
  return withoutMarked(faces, marked);
}

std::vector<int> decimateResolutions() {
  std::vector<int> r;
  for (int d = 256; d >= 16; d = static_cast<int>(d * 0.8)) r.push_back(d);
  return r;
}

namespace {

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

  // Cell key of every vertex at resolution d: (cx × d + cy) × d + cz, below d³ ≤ 2^24.
  std::vector<std::uint32_t> key(n);
  auto computeKeys = [&](int d) {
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
    for (std::size_t i = 0; i < n; ++i) key[i] = (cell(q[i][0]) * ud + cell(q[i][1])) * ud + cell(q[i][2]);
  };

  // Whether resolution d leaves at most target faces: the distinct non-degenerate cell
  // triples are counted, stopping as soon as there are more than target. Cells stand for
  // their clusters one to one, so the count is the one CleanFaces would leave.
  TripleSet seen(target >= 0 ? static_cast<std::size_t>(target) + 1 : 0);
  //
  // The triples are taken in batches: the slots of a whole batch are requested from
  // memory first, then the batch is inserted in order (the table is far larger than the
  // core's cache, and nearly every triple of a failing resolution is new).
  struct Pending {
    std::uint64_t hi;
    std::uint32_t lo;
    std::size_t slot;
  };
  constexpr std::size_t kBatch = 32;
  Pending batch[kBatch];
  auto fits = [&]() {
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
        std::uint32_t a = key[static_cast<std::size_t>(f.v[0])], bb = key[static_cast<std::size_t>(f.v[1])],
                      c = key[static_cast<std::size_t>(f.v[2])];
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
  };

  const std::vector<int> resolutions = decimateResolutions();
  for (int d : resolutions) {
    if (tok.cancelled()) return {};
    computeKeys(d);
    if (d == resolutions.back() || fits()) break;
  }

  // The kept resolution in full: clusters numbered in order of their first vertex.
  std::vector<std::uint32_t> cluster(n);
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
    auto a = static_cast<std::int32_t>(cluster[static_cast<std::size_t>(f.v[0])]);
    auto bb = static_cast<std::int32_t>(cluster[static_cast<std::size_t>(f.v[1])]);
    auto c = static_cast<std::int32_t>(cluster[static_cast<std::size_t>(f.v[2])]);
    if (a == bb || bb == c || a == c) continue;  // CleanFaces would drop it first anyway
    re.push_back(Face{a, bb, c});
  }
  std::vector<Face> kept = cleanFaces(re, clusters);
  // Cluster positions: the mean of their vertices.
  for (std::size_t k = 0; k < clusters; ++k) sum[k] = sum[k].Scale(1.0 / cnt[k]);
  return compact(sum, kept);
}

}  // namespace brisvane::mesh
