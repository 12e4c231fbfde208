// Face orientation: consistent windings per part, then outward.
#include <algorithm>

#include "mesh/geom.hpp"
#include "mesh/hash.hpp"

namespace brisvane::mesh {

namespace {

using detail::U64Map;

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

}  // namespace brisvane::mesh
