#pragma once
// Internal pieces of the camera fit, visible to the tests and benchmarks.
#include <array>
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

}  // namespace brisvane::views::detail
