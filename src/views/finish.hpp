#pragma once
// Image-to-object finishing: a raw generated shape and its square reference picture become
// the finished, textured GLB. The shape is cleaned (plates, skirts, crumbs), turned to face
// the picture, simplified to the face target and normalised; a camera is fitted to the
// reference (and to any extra pictures offered by a views provider) and the texture is
// baked from those views. ShapeFit and PrepareHunyuan are smaller services on the same
// cleaning path.
//
// Everything is in memory and shares nothing: several finishings may run at once.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "imgx/image.hpp"
#include "masks/mask.hpp"
#include "mesh/glb.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "views/camera.hpp"

namespace brisvane::views {

// One extra picture of the object offered for baking.
struct ViewSource {
  imgx::Image Img;
  masks::Mask Mask;     // the object's mask in Img, same size
  FitOpts Opts;         // camera search range
  double Weight = 0.9;  // weight in the bake (the main picture has 1)
  bool Soft = false;    // restrict its colours to softMask of its fitted mask
};

// Figures about a finished shape.
struct FinishReport {
  std::int64_t VertexCount = 0;
  std::int64_t FaceCount = 0;
  double Fit = 0;      // orientation score, rounded to 3 decimals
  double Yaw = 0;      // main camera, degrees
  double Pitch = 0;
  double ViewFit = 0;  // IoU of the main camera fit, rounded to 3 decimals
  std::int64_t Views = 0;  // views baked, the main picture included
  double Dist = 0;     // eye distance of the main camera (0: orthographic)
  std::array<double, 3> Size{};  // extent along x, y, z, each rounded to 3 decimals
};

// Time spent in each step of a finishing, in the order the steps ran (for tools and
// benchmarks; the job does not need it).
struct FinishSteps {
  std::vector<std::pair<std::string, double>> ms;
};

// round(v × 1000) ÷ 1000, halves away from zero.
double round3(double v);

// The camera fit offered to a views provider: a mask and a range give FitCameraWith of the
// finished shape.
using FitOperation = std::function<Fit(const masks::Mask&, const FitOpts&)>;
// Gives the extra pictures to bake, probing them with the fit operation if it wishes.
using ViewsProvider = std::function<std::vector<ViewSource>(const FitOperation& fit, const Camera& main)>;

// An extra view whose fitted IoU is below this is left out.
inline constexpr double kMinViewIoU = 0.7;
// The atlas tile size of the bake.
inline constexpr int kFinishTile = 1024;

// ReadGLB (which makes the positions sane), Weld (engines deliver soups), StripPlates,
// KeepMainParts (0.02).
support::Result<mesh::Geometry> prepare(std::string_view glb);

// How well the raw shape's silhouette matches the mask: the FindOrientation score of the
// prepared shape; −1 when the shape is unreadable or has no face.
double ShapeFit(std::string_view glb, const masks::Mask& m);

struct PreparedShape {
  std::string glb;
  double score = 0;  // orientation score
};

// A clean, untextured shape (black vertex colours) for an outside texture painter. Only
// ref.square is used. Fails with "maillage vide" when cleaning leaves no face.
support::Result<PreparedShape> PrepareHunyuan(std::string_view glb, std::int64_t faceTarget,
                                              const masks::Reference& ref, const support::Token& tok = {});

// The finished GLB. provider may be empty. ref.cutout is not used. Fails with the reader's
// error, or with "maillage vide" when cleaning leaves no face. steps, when given, receives
// the time of each step. Once tok has ended the work stops within moments and the token's
// error is returned.
support::Result<std::string> FinishViews(std::string_view glb, std::int64_t faceTarget, std::string_view name,
                                         const ViewsProvider& provider, const masks::Reference& ref,
                                         FinishReport& report, FinishSteps* steps = nullptr,
                                         const support::Token& tok = {});

// Unit normals from VertexNormals; a vertex without area around it gets +Y (glTF wants
// unit normals).
std::vector<Vec3> unitNormals(const std::vector<Vec3>& verts, const std::vector<Face>& faces);

// Size of a report: per axis (max − min) of the vertices, rounded to 3 decimals.
std::array<double, 3> roundedSize(const std::vector<Vec3>& verts);

}  // namespace brisvane::views
