#pragma once
// Camera and silhouette fitting: the camera through which a mesh's silhouette best covers
// a picture's object mask (a grid search over yaw, pitch and eye distance, refinement
// around the best three, then a local descent on scale and offsets), and a cheaper
// orthographic search that turns a mesh by quarter turns to face the picture.
//
// Everything is pure computation; FitCameraWith runs its two candidate batches on eight
// worker threads.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "imgx/image.hpp"
#include "masks/mask.hpp"
#include "mesh/glb.hpp"
#include "mesh/parallel.hpp"
#include "support/cancel.hpp"

namespace brisvane::views {

using mesh::Face;
using mesh::Index;
using mesh::kNoIndex;
using mesh::Mat3;
using mesh::Vec3;

struct Projected {
  double x = 0;  // picture pixels, to the right
  double y = 0;  // picture pixels, downward
  double z = 0;  // depth along the viewing axis (larger = nearer the eye)
};

struct Camera {
  Mat3 R;          // world to camera axes; the third row is the viewing axis (toward the eye)
  Vec3 C;          // world point at the centre of the view
  double D = 0;    // eye distance along the viewing axis; ≤ 0: orthographic
  double S = 1;    // camera units to picture pixels
  double Ax = 1;   // extra horizontal stretch (0.85…1.15 after a fit)
  double Tx = 0;   // horizontal offset, pixels
  double Ty = 0;   // vertical offset, pixels
  double Yaw = 0;  // degrees R was built from
  double Pitch = 0;

  Projected Project(Vec3 p) const;
  // Unit vector from p toward the eye (the viewing axis when orthographic).
  Vec3 Toward(Vec3 p) const;
};

// A camera search range, in degrees.
struct FitOpts {
  double Yaw = 0;
  double YawSpan = 0;
  double PitchMin = 0;
  double PitchMax = 0;
};

// The range for an extra picture showing the object from `side` ("front", "back", "left",
// "right", "top"; anything else gives the default range).
FitOpts SideFit(std::string_view side);
// The default range of SideFit: any yaw, pitch −10…85.
inline constexpr FitOpts kDefaultFit{0, 180, -10, 85};
// The range for the main (reference) picture.
inline constexpr FitOpts kMainFit{0, 90, -5, 45};

// Rotation Rx(pitch) · Ry(yaw), angles in degrees.
Mat3 viewMatrix(double yaw, double pitch);

// A mask reduced for fast comparison.
struct SilTarget {
  int W = 0, H = 0;              // grid size (longer side = the requested resolution)
  std::vector<std::uint8_t> B;   // W × H cells, 1 = set
  double k = 0;                  // picture pixels to cells: W ÷ mask width
  std::int64_t n = 0;            // set cells
  std::array<double, 4> box{};   // mask box in picture pixels: min x, min y, max x + 1, max y + 1
  bool ok = false;               // false when the mask has no set cell
};

SilTarget newSilTarget(const masks::Mask& m, int resolution);

// Reusable buffers of the silhouette rasteriser (one per worker).
struct RasterBuffer {
  std::vector<std::uint8_t> cells;
  std::vector<double> uv;   // vertices in camera units after perspective, two per vertex
  std::vector<double> xy;   // the same in grid cells
  std::vector<double> fit;  // the box-fitting sample in camera units
};

// Cells of the target grid covered by the mesh seen through cam (any face covering a
// cell's centre sets it; no depth test). The first form fills and returns buf.cells.
const std::vector<std::uint8_t>& silRaster(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                                           RasterBuffer& buf, const Camera& cam, const SilTarget& t);
std::vector<std::uint8_t> silRaster(const std::vector<Vec3>& verts, const std::vector<Face>& faces,
                                    const Camera& cam, const SilTarget& t);

// Intersection over union of a raster and the target's cells.
double silIoU(const std::vector<std::uint8_t>& raster, const SilTarget& t);

inline double clampF(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// cam with S, Ax, Tx, Ty set so that the vertices' projected box is centred on the mask box
// with the same height (the width within 0.85…1.15 of a match).
Camera boxFit(const std::vector<Vec3>& verts, Camera cam, const SilTarget& t);

// At most n vertices spread evenly over the list.
std::vector<Vec3> sample(const std::vector<Vec3>& verts, std::size_t n);

struct Fit {
  Camera cam;
  double iou = 0;
};

// The best camera in the range and its IoU with the mask. An empty mask or mesh gives the
// identity camera centred on the mesh and IoU 0. The range must give at least one grid
// candidate (PitchMin ≤ PitchMax, YawSpan ≥ 0). Once tok has ended no further camera is
// tried and the best so far is returned (the caller asks the token).
Fit FitCameraWith(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const FitOpts& opts,
                  const masks::Mask& m, const support::Token& tok = {});

struct ShadowFit {
  masks::Mask mask;  // the mask the camera was fitted to
  Camera cam;
  double iou = 0;
};

// FitCameraWith, and again without the ground shadow when the picture (same size as the
// mask; may be null) has one; the better of the two.
ShadowFit FitNoShadow(const std::vector<Vec3>& verts, const std::vector<Face>& faces, const imgx::Image* img,
                      const FitOpts& opts, const masks::Mask& m, const support::Token& tok = {});

// Workers side by side (mesh/parallel.hpp).
using mesh::parallel;

// Orthographic silhouette score (0…1) of the vertices turned by r against a square grid of
// target cells whose object has the given aspect (width ÷ height).
double silhouetteScore(const std::vector<Vec3>& verts, const std::vector<std::uint8_t>& target, double aspect,
                       const Mat3& r);

struct Orientation {
  Mat3 R;
  double score = 0;
};

// The quarter turn about the vertical axis that best faces the mask (the identity unless
// another beats it by 0.05 or more).
Orientation FindOrientation(const std::vector<Vec3>& verts, const masks::Mask& m);

// The search constants.
inline constexpr int kFitResolution = 256;
inline constexpr std::size_t kFitSample = 20000;
inline constexpr int kWorkers = 8;
inline constexpr int kRefineCameras = 405;
inline constexpr int kDescentRounds = 80;

}  // namespace brisvane::views
