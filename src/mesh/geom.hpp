#pragma once
// Mesh repair, base removal and simplification: plain functions on
// vertex lists and face lists. Every face index must be valid (index < vertex count);
// the GLB readers guarantee it and every operation here keeps it.
//
// One file per algorithm: geom.cpp (box, placement, normals), sane.cpp, clean.cpp,
// weld.cpp, parts.cpp (union-find, compaction, main parts), orient.cpp, base.cpp (slabs
// and skirts) and decimate.cpp.
#include <cstdint>
#include <functional>
#include <vector>

#include "mesh/glb.hpp"
#include "support/cancel.hpp"

namespace brisvane::mesh {

// Per-axis bounding box.
struct Box {
  Vec3 min, max;
};

// Per-axis minimum and maximum over all vertices; an empty list gives (+∞…) and (−∞…).
Box bounds(const std::vector<Vec3>& verts);

// Drops faces with two equal indices, then faces over the same three vertices as an
// earlier kept face (whatever their winding). Kept faces keep their order and indices.
std::vector<Face> CleanFaces(const std::vector<Face>& faces);

// Puts back the vertices that are not finite, or that lie more than kSaneReach times the
// robust extent (between the 1 % and 99 % quantiles on each axis) out of the robust box,
// at the mean of their sound neighbours over the faces, in up to four rounds. By then a
// stray with no sound neighbour is a part of its own and stays where it is; a non-finite
// vertex moves to the robust box's centre and its faces are removed (the count of removed
// faces is returned). Strays count only while they are at most max(kSaneMostStrays, vertex
// count ÷ 200): more of them are part of the shape.
std::size_t MakeSane(std::vector<Vec3>& verts, std::vector<Face>& faces);
inline constexpr double kSaneQuantile = 0.01;
inline constexpr double kSaneReach = 4;
inline constexpr std::size_t kSaneMostStrays = 8;
inline constexpr std::size_t kSaneSample = 100000;

// Merges vertices on a grid of step (largest extent) ÷ 200000 anchored at the origin;
// the faces are re-indexed and cleaned. Unused vertices are welded and kept too.
Geometry Weld(const std::vector<Vec3>& verts, const std::vector<Face>& faces);

// Union-find over vertex indices: path halving, the larger root goes under the smaller.
class UnionFind {
 public:
  explicit UnionFind(std::size_t n);
  Index find(Index x);
  void unite(Index a, Index b);  // "union" is a keyword

 private:
  std::vector<Index> parent_;
};

// Keeps the faces of the connected parts that have at least max(ceil(L × fraction), 8)
// faces (L: the largest part's face count), then compacts. No face: input unchanged.
Geometry KeepMainParts(const std::vector<Vec3>& verts, const std::vector<Face>& faces, double fraction);

// The vertices the faces use, renumbered in order of first use; the faces rewritten.
Geometry compact(const std::vector<Vec3>& verts, const std::vector<Face>& faces);

struct OrientResult {
  std::size_t changed = 0;  // faces whose winding changed
  std::size_t faces = 0;    // number of faces
};

// Face weight for orientFaces: called with a face's index in the face list, after the
// part's windings were made consistent (so it may read the faces being changed).
using FaceWeight = std::function<double(std::size_t)>;

// Makes the winding consistent inside each connected part (parts joined through edges
// shared by exactly two faces) and turns each part toward its positive score. Without a
// weight the score of face (a, b, c) is Va · (Vb × Vc).
OrientResult orientFaces(const std::vector<Vec3>& verts, std::vector<Face>& faces, const FaceWeight& weight = {});

// Flips every face when the signed volume sum is below 0 (the mesh judged as a whole).
void orientOutward(const std::vector<Vec3>& verts, std::vector<Face>& faces);

// Centres on X and Z, lowest point at Y = 0, larger horizontal extent 1.
void normalize(std::vector<Vec3>& verts);

// Area-weighted unit normal per vertex (zero for a vertex no face uses).
std::vector<Vec3> VertexNormals(const std::vector<Vec3>& verts, const std::vector<Face>& faces);

// removes the overhang of a large flat slab on any side of the bounding box.
// Faces only; the vertex list is unchanged.
std::vector<Face> StripPlates(const std::vector<Vec3>& verts, const std::vector<Face>& faces);

// removes the fringe spreading around the foot of an upright (Y up) object.
std::vector<Face> StripSkirt(const std::vector<Vec3>& verts, const std::vector<Face>& faces);

// vertex clustering on cubic grids of 256, 204, … 16 cells until at most target
// faces remain; the result is compacted. Input returned as is when target ≥ face count.
// Once tok has ended no further resolution is tried and the result is empty (the caller
// asks the token). Each thread keeps its working lists (about 30 bytes per vertex) for its
// next call when they take at most 24 MiB.
Geometry Decimate(const std::vector<Vec3>& verts, const std::vector<Face>& faces, std::int64_t target,
                  const support::Token& tok = {});

// The resolutions Decimate tries, in order.
std::vector<int> decimateResolutions();

}  // namespace brisvane::mesh
