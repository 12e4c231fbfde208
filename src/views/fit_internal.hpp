#pragma once
// Internal pieces of the camera fit, visible to the tests and benchmarks.
#include <array>
#include <cstdint>
#include <vector>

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
// uv to grid cells: ((Ax·S·u + Tx)·k, (Ty − S·v)·k).
void affine(const std::vector<double>& uv, const Camera& cam, double k, std::vector<double>& xy);
// Cells of a W × H grid whose centre some face covers (xy: projected vertices in cells).
void rasterFaces(const std::vector<double>& xy, const std::vector<Face>& faces, int W, int H,
                 std::vector<std::uint8_t>& cells);
// The quarter turn FindOrientation keeps: the best score (the first on ties) unless it beats
// turn 0 by less than 0.05.
int pickQuarterTurn(const std::array<double, 4>& score);
Camera boxFitFromUV(const std::vector<double>& uv, Camera cam, const SilTarget& t);
// The same on the vertices of the given indices only.
Camera boxFitFromUV(const std::vector<double>& uv, const std::vector<std::uint32_t>& only, Camera cam,
                    const SilTarget& t);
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

// An edge of one view's outline, run a → b (a < b), with the count it adds to the number of
// faces covering the points on its left.
struct OutlineEdge {
  Index a, b;
  std::int32_t w;
};
// Reusable buffers of the outline raster (one per worker).
struct Outline {
  std::vector<std::int8_t> side;  // per face: sign of its projected area (0 without area)
  std::vector<OutlineEdge> edges;
  std::vector<std::int32_t> delta;  // per row, the count's change at each column (kept zero)
  std::vector<int> lo, hi;          // per row, the first and last column changed
  std::vector<std::uint8_t> run;    // one row's covered cells
};

// The faces' sides and the outline for the projected vertices uv (projectUV): they do not
// change with the camera's scale and offsets.
void outlineEdges(const std::vector<double>& uv, const std::vector<Face>& faces, const MeshEdges& m, Outline& o);
// The cells of a W × H grid inside the outline after the camera's scale and offsets: those
// rasterFaces sets on affine(uv, cam, k) but perhaps for cell centres on the outline. False
// when a crossing of a row's centre line or an end of the outline lies within 10^-6 cells
// of a cell centre, or an edge runs along a row's centre line (then the cells may differ).
bool outlineCells(const std::vector<double>& uv, const Camera& cam, double k, int W, int H, Outline& o,
                  std::vector<std::uint8_t>& cells);
// silIoU of outlineCells, over the rows' covered runs only; −1 where outlineCells gives false.
double outlineIoU(const std::vector<double>& uv, const Camera& cam, const SilTarget& t, Outline& o);

}  // namespace brisvane::views::detail
