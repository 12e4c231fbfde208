#pragma once
// Internal pieces of the camera fit, visible to the tests and benchmarks.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "mesh/geom.hpp"
#include "views/camera.hpp"

namespace brisvane::views::detail {

// What a fit did, for tests.
struct FitTrace {
  std::vector<Camera> coarse;     // the coarse grid, in its order
  std::vector<double> coarseIoU;  // their IoUs
  std::size_t refined = 0;        // cameras of the refinement batch
  std::size_t evaluated = 0;      // cameras rasterised in all (grid, refinement and descent)
  int descentRounds = 0;
};

Fit fitCamera(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const FitOpts& opts,
              const masks::Mask& m, FitTrace* trace, const support::Token& tok = {});

// The coarse grid and the 405-camera refinement grid around one camera.
std::vector<Camera> coarseGrid(const FitOpts& o, Vec3 centre);
std::vector<Camera> refineGrid(const Camera& base);

// Vertices after rotation and perspective, before scale and offsets (x, y pairs).
void projectUV(const std::vector<Vec3>& verts, const Mat3& R, Vec3 C, double D, std::vector<double>& uv);
// The same for n points into out (2n values).
void projectPoints(const Vec3* p, std::size_t n, const Mat3& R, Vec3 C, double D, double* out);
// One point of projectPoints (the same arithmetic).
inline void projectOne(Vec3 v, const Mat3& R, Vec3 C, double D, double& u, double& w) {
  const double px = v.x - C.x, py = v.y - C.y, pz = v.z - C.z;
  const double x = R.m[0][0] * px + R.m[0][1] * py + R.m[0][2] * pz;
  const double y = R.m[1][0] * px + R.m[1][1] * py + R.m[1][2] * pz;
  if (D <= 0) {
    u = x;
    w = y;
    return;
  }
  const double qz = R.m[2][0] * px + R.m[2][1] * py + R.m[2][2] * pz;
  const double h = D / std::max(D - qz, 0.001);
  u = x * h;
  w = y * h;
}
// uv to grid cells: ((Ax·S·u + Tx)·k, (Ty − S·v)·k).
void affine(const std::vector<double>& uv, const Camera& cam, double k, std::vector<double>& xy);
// Cells of a W × H grid whose centre some face covers (xy: projected vertices in cells).
void rasterFaces(const std::vector<double>& xy, const std::vector<Face>& faces, int W, int H,
                 std::vector<std::uint8_t>& cells);
// The quarter turn FindOrientation keeps: the best score (the first on ties) unless it beats
// turn 0 by less than 0.05.
int pickQuarterTurn(const std::array<double, 4>& score);
Camera boxFitFromUV(const std::vector<double>& uv, Camera cam, const SilTarget& t);
// The indices of the vertices sample(verts, n) keeps, in its order.
std::vector<std::uint32_t> sampleIndices(std::size_t count, std::size_t n);

// The silhouette raster from the outline (outline.cpp): the cells rasterFaces sets, found
// from the edges where the faces' projections change sides and the edges of one face only.

// A mesh's edges: each face's edge paired, where it can be, with the same edge run the other
// way by another face; lo < hi.
struct MeshEdges {
  struct Pair {
    Index lo, hi;
    Index f;  // runs lo → hi
    Index g;  // runs hi → lo
  };
  struct Lone {
    Index lo, hi, f;
    int dir;  // +1: f runs lo → hi; −1: hi → lo
  };
  std::vector<Pair> pairs;
  std::vector<Lone> lone;
};
MeshEdges meshEdges(const std::vector<Face>& faces);

// The mesh arranged for the outlines of many views: the faces in small clusters of
// neighbours, each with bounds on its faces' unit normals and offsets, so that a view
// settles the side of a whole cluster turned clearly one way at once (its inner edges then
// cancel) and looks at single faces only in the clusters it sees edge-on.
struct OutlineMesh {
  struct Cluster {
    std::uint32_t first = 0, count = 0;          // its faces, in the order below
    std::uint32_t pairFirst = 0, pairCount = 0;  // its inner pairs
    Vec3 o;                 // origin: the middle of its vertices' box
    Vec3 n;                 // mean of its faces' unit normals
    double dm = 0;          // mean of its faces' offsets
    double rn = 0, rd = 0;  // largest |normal − n| and |offset − dm|
    double reach = 0;       // largest distance of its vertices from o
  };
  std::vector<Cluster> clusters;
  // Per face, in cluster order: the unit normal (zero without area) and its offset, normal ·
  // (first vertex − cluster origin), in floats (they decide only faces seen edge-on).
  std::vector<float> nx, ny, nz, offset;
  // Faces numbered in cluster order: the clusters' inner pairs, then those across clusters.
  std::vector<MeshEdges::Pair> pairs;
  std::size_t acrossFirst = 0;
  std::vector<MeshEdges::Lone> lone;
};
OutlineMesh outlineMesh(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const MeshEdges& edges);
// The cell of p on a 1024³ grid over the box, its coordinates' bits interleaved (points in
// this order come in runs of neighbours).
std::uint32_t mortonCell(Vec3 p, const mesh::Box& b);

// An edge of one view's outline, run a → b (a < b), with the count it adds to the number of
// faces covering the points on its left, and its ends projected (projectUV).
struct OutlineEdge {
  Index a, b;
  std::int32_t w;
  double ua, va, ub, vb;
};
// A crossing of a row's centre line by the outline: the first cell right of it and the
// count it adds there.
struct Crossing {
  int row, col;
  std::int32_t w;
};
// Reusable buffers of the outline raster (one per worker).
struct Outline {
  std::vector<std::int8_t> side;  // per face: its side, the sign of its projected area (0 without area)
  std::vector<OutlineEdge> edges;
  // The outline's ends projected: uv[2v …] is vertex v's when stamp[v] is this view's.
  std::vector<double> uv;
  std::vector<std::uint32_t> stamp;
  std::uint32_t view = 0;
  std::vector<Crossing> cross, sorted;
  std::vector<std::uint32_t> rowStart, colStart;
};

// The faces' sides and the outline for the projected vertices uv (projectUV): they do not
// change with the camera's scale and offsets.
void outlineEdges(const std::vector<double>& uv, const std::vector<Face>& faces, const MeshEdges& m, Outline& o);
// The same through the camera's rotation and eye, the sides from the faces' normals (the
// same but for faces seen edge-on to rounding). False, and nothing found, when some vertex
// may be as near the eye as the projection's bound (0.001): the caller projects.
bool outlineEdges(const OutlineMesh& m, const std::vector<Vec3>& verts, const Camera& cam, Outline& o);
// The cells of a W × H grid inside the outline after the camera's scale and offsets: those
// rasterFaces sets on affine(uv, cam, k) but perhaps for cell centres on the outline. False
// when a crossing of a row's centre line or an end of the outline lies within 10^-6 cells
// of a cell centre, or an edge runs along a row's centre line (then the cells may differ).
bool outlineCells(const Camera& cam, double k, int W, int H, Outline& o, std::vector<std::uint8_t>& cells);
// Per row of the target, the set cells before each column (W + 1 counts a row).
std::vector<std::uint32_t> rowPrefix(const SilTarget& t);
// silIoU of outlineCells, from the rows' covered runs without a raster; −1 where
// outlineCells gives false.
double outlineIoU(const Camera& cam, const SilTarget& t, const std::vector<std::uint32_t>& prefix, Outline& o);

// The box fit's sample in chunks of neighbours, each with its box, so that a view projects
// only the chunks that may hold an extreme.
struct SampleChunks {
  std::vector<Vec3> verts;  // the sample, chunk after chunk
  std::vector<std::uint32_t> first;  // chunk i: verts[first[i] … first[i + 1])
  std::vector<mesh::Box> box;
};
SampleChunks sampleChunks(const std::vector<Vec3>& sample);
// boxFitFromUV of the sample's projection through cam's rotation and eye (the same camera,
// bit for bit); buf and bounds are work space.
Camera boxFitChunks(const SampleChunks& s, Camera cam, const SilTarget& t, std::vector<double>& buf,
                    std::vector<double>& bounds);

}  // namespace brisvane::views::detail
