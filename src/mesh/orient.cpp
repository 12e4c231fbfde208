// Face orientation: consistent windings per part, then outward.
#include <algorithm>

#include "mesh/geom.hpp"
#include "mesh/hash.hpp"

namespace brisvane::mesh {

namespace {

using detail::U64Map;

// A face's index in the face list.
using FaceIndex = std::uint32_t;
inline constexpr FaceIndex kNoFace = ~FaceIndex{0};

// The first two face entries on an undirected edge. count stops at 3, which stands for three or
// more. A face that holds the edge twice, such as (4, 7, 4), fills both slots itself.
struct EdgeFaces {
  std::int32_t count = 0;
  FaceIndex f0 = kNoFace, f1 = kNoFace;
};

// Both directions share a key: (5, 2) and (2, 5) each give 2 in the high half and 5 in the low
// half.
inline std::uint64_t edgeKey(Index a, Index b) {
  if (a > b) std::swap(a, b);
  return (std::uint64_t{a} << 32) | b;
}

// Whether the face holds the directed edge lo → hi.
inline bool hasDirected(const Face& f, Index lo, Index hi) {
  return (f.v[0] == lo && f.v[1] == hi) || (f.v[1] == lo && f.v[2] == hi) || (f.v[2] == lo && f.v[0] == hi);
}

inline void flip(Face& f) { std::swap(f.v[1], f.v[2]); }

// Six times the signed volume of the tetrahedron from the origin to the face; flipping the face
// negates it. Over a closed, consistently wound surface the sum is positive when the faces point
// outward.
inline double volumeTerm(const std::vector<Vec3>& verts, const Face& f) {
  const Vec3& a = verts[f.v[0]];
  const Vec3& b = verts[f.v[1]];
  const Vec3& c = verts[f.v[2]];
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
      if (ef.count == 0) ef.f0 = static_cast<FaceIndex>(i);
      else if (ef.count == 1) ef.f1 = static_cast<FaceIndex>(i);
      if (ef.count < 3) ++ef.count;
    }
  }
  std::vector<std::uint8_t> reached(faces.size(), 0);
  std::vector<FaceIndex> queue;
  queue.reserve(faces.size());
  for (std::size_t seed = 0; seed < faces.size(); ++seed) {
    if (reached[seed]) continue;
    reached[seed] = 1;
    queue.clear();
    queue.push_back(static_cast<FaceIndex>(seed));
    std::size_t flipped = 0;
    // Entries are not popped: once the walk ends, queue is the list of the part's faces, which the
    // scoring and the flip below reuse.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const auto cur = queue[head];
      for (int e = 0; e < 3; ++e) {
        const Face& f = faces[cur];
        Index a = f.v[e], b = f.v[(e + 1) % 3];
        const EdgeFaces& ef = edges[*edgeIndex.find(edgeKey(a, b))];
        // Border edges (1) and edges with three or more entries (3) are not crossed, so they can
        // separate parts.
        if (ef.count != 2) continue;
        FaceIndex other = ef.f0 == cur ? ef.f1 : ef.f0;
        if (reached[other]) continue;
        reached[other] = 1;
        queue.push_back(other);
        Index lo = std::min(a, b), hi = std::max(a, b);
        Face& g = faces[other];
        // Neighbours agree when they run along the shared edge in opposite directions. Faces (0,
        // 1, 2) and (0, 1, 3) both hold 0 → 1, so the second becomes (0, 3, 1).
        bool agree = hasDirected(faces[cur], lo, hi) != hasDirected(g, lo, hi);
        if (!agree) {
          flip(g);
          ++flipped;
        }
      }
    }
    double score = 0;
    for (FaceIndex fi : queue) score += weight ? weight(fi) : volumeTerm(verts, faces[fi]);
    if (score < 0) {
      for (FaceIndex fi : queue) flip(faces[fi]);
      // Faces flipped during the walk are now back as they came, so the others count as changed:
      // 10 faces with 3 flipped give 7.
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
