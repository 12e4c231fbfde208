// Removal of degenerate and repeated faces.
#include <algorithm>
#include <array>

#include "mesh/geom.hpp"
#include "mesh/geom_internal.hpp"
#include "mesh/hash.hpp"

namespace brisvane::mesh {

namespace {

using detail::IndexTable;
using detail::mix64;
using detail::U64Map;

// Packs a sorted triple of indices below 2^21 into 63 bits.
inline std::uint64_t packTriple(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return (std::uint64_t{a} << 42) | (std::uint64_t{b} << 21) | c;
}

inline void sort3(Index& a, Index& b, Index& c) {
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
    Index a = f.v[0], b = f.v[1], c = f.v[2];
    if (a == b || b == c || a == c) continue;
    ++start[std::min({a, b, c})];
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
    Index a = faces[i].v[0], b = faces[i].v[1], c = faces[i].v[2];
    if (a == b || b == c || a == c) continue;
    sort3(a, b, c);
    entries[start[a]++] = {(std::uint64_t{b} << 32) | c, static_cast<std::uint32_t>(i)};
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

// 1 + the largest index (0 without faces).
std::size_t indexLimit(const std::vector<Face>& faces) {
  std::size_t limit = 0;
  for (const Face& f : faces)
    for (int c = 0; c < 3; ++c) limit = std::max(limit, std::size_t{f.v[c]} + 1);
  return limit;
}

}  // namespace

// CleanFaces over faces whose indices all lie in [0, limit) when limit > 0.
std::vector<Face> detail::cleanFaces(const std::vector<Face>& faces, std::size_t limit) {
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
      Index a = f.v[0], b = f.v[1], c = f.v[2];
      if (a == b || b == c || a == c) continue;
      sort3(a, b, c);
      std::uint64_t key = packTriple(a, b, c);
      if (key == last) continue;
      if (!seen.insert(key)) continue;
      last = key;
      out.push_back(f);
    }
    return out;
  }
  IndexTable table(faces.size() / 2);
  std::vector<std::array<Index, 3>> keys;
  keys.reserve(faces.size());
  for (const Face& f : faces) {
    Index a = f.v[0], b = f.v[1], c = f.v[2];
    if (a == b || b == c || a == c) continue;
    sort3(a, b, c);
    std::uint64_t h = mix64((std::uint64_t{a} << 32) ^ b) ^ mix64(c + 0x9e3779b97f4a7c15ULL);
    auto idx = static_cast<std::uint32_t>(keys.size());
    std::array<Index, 3> key{a, b, c};
    std::uint32_t got = table.findOrInsert(h, idx, [&](std::uint32_t i) { return keys[i] == key; });
    if (got != idx) continue;
    keys.push_back(key);
    out.push_back(f);
  }
  return out;
}

std::vector<Face> CleanFaces(const std::vector<Face>& faces) { return detail::cleanFaces(faces, indexLimit(faces)); }

}  // namespace brisvane::mesh
