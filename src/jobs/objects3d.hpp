#pragma once
// Object jobs ("objects3d"): one picture of an object (with, optionally, pictures of its
// other sides or a ready-made shape) becomes a finished, coloured GLB with a PNG thumbnail
// and its figures. The subject is found in the picture, square reference pictures are
// made, a shape is obtained (the user's, Hunyuan3D candidates or a TRELLIS 2 / Pixal3D
// engine) and coloured (projection of the reference and extra views, the engine's own
// texture, or DuzerIze painting).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/client.hpp"
#include "detect/detect.hpp"
#include "imgx/image.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/kind.hpp"
#include "jobs/stream.hpp"
#include "masks/mask.hpp"
#include "protocol/protocol.hpp"
#include "support/cancel.hpp"
#include "views/finish.hpp"

namespace brisvane::jobs {

// Largest picture or shape downloaded, and largest resulting GLB.
inline constexpr std::size_t kMaxObjectInput = 12 * 1024 * 1024;
inline constexpr std::size_t kMaxObjectGLB = 12 * 1024 * 1024;
// Side of the square reference pictures.
inline constexpr int kReferenceSide = 2048;
// Longest side the main picture is read at: the object, however small in it, still fills
// the reference, while the masks and copies of a huge picture stay within the job's memory.
inline constexpr int kMainPictureSide = 2 * kReferenceSide;
// Seed distance between two Hunyuan3D candidates.
inline constexpr std::int64_t kCandidateSeedStep = 7919;
// Bake weights of the user's extra pictures and of the SV3D frames.
inline constexpr double kExtraViewWeight = 0.9;
inline constexpr double kGeneratedViewWeight = 0.7;
// Degrees between two SV3D frames; the probe range around the main camera.
inline constexpr double kSV3DSpacing = 18;
inline constexpr double kProbeYawSpan = 12;
inline constexpr double kProbePitch = 8;

// One downloaded picture of another side.
struct ExtraImage {
  std::string src;   // bytes as downloaded
  std::string side;
};

// Everything a run needs besides the token and the progress reporter.
struct ObjectInputs {
  std::string comfyURL;
  std::vector<std::string> lent;           // lent models of "objects3d"
  std::string bgModel;                     // may be empty
  std::string sv3d;                        // SV3D checkpoint; may be empty
  std::vector<detect::Engine3D> engines;   // usable engines, "trellis2" first
  std::optional<detect::DuzerIze> duzerize;
  std::string picture;
  std::vector<ExtraImage> extras;
  std::optional<std::string> shape;
  protocol::Object3DParams params;
};

struct Object3DResult {
  std::string glb;    // model/gltf-binary
  std::string thumb;  // image/png
  views::FinishReport report;
  std::int64_t seed = 0;
  std::string maskMethod;  // "alpha", "white", "birefnet" or "uniform"
  std::string engine;      // "hunyuan", "trellis2", "pixal3d" or empty
  std::string colors;      // "duzerize" or empty
};

// Checks the parameters, in the order of the messages they give.
Result<protocol::Object3DParams> ParseObject3D(std::string_view raw);

// The engine of a run: none (the Hunyuan3D path) or one of the list; an error when the
// named engine is not here.
Result<std::optional<detect::Engine3D>> chooseEngine(const protocol::Object3DParams& p, bool withShape,
                                                     bool withCheckpoint,
                                                     const std::vector<detect::Engine3D>& engines);

Result<Object3DResult> RunObject3D(const support::Token& tok, const ObjectInputs& in, const Progress& progress);

struct SubjectMask {
  masks::Mask mask;
  std::string method;
};
Result<SubjectMask> subjectMask(const support::Token& tok, comfy::Client& client, const imgx::Image& picture,
                                const std::string& bgModel, const Progress& progress);
// PNG thumbnail of the cut-out cropped to the square mask's box.
std::string thumbOf(const masks::Reference& ref);
// The result size limit: the error for a GLB of `bytes` bytes, if any.
Result<> checkSize(std::size_t bytes);

struct KeptShape {
  std::string glb;
  std::int64_t seed = 0;
};
// Hunyuan3D candidates; the best-fitting shape and its seed.
Result<KeptShape> shapeFromImage(const support::Token& tok, comfy::Client& client, const std::string& checkpoint,
                                 std::int64_t seed, const Progress& progress, const masks::Reference& ref,
                                 const protocol::Object3DParams& p);
// A copy of a raw shape and its cut-out in BRISVANE_KEEP_RAW, when set. Never fails.
void keepRaw(std::string_view glb, std::int64_t seed, const imgx::Image& cutout);

// The SV3D frames offered for baking (none when SV3D fails or gives too few frames).
std::vector<views::ViewSource> generatedViews(const support::Token& tok, comfy::Client& client,
                                              const std::string& checkpoint, const views::FitOperation& fit,
                                              std::int64_t seed, const imgx::Image& flat, const views::Camera& main);

// The user's extra pictures, then the SV3D frames when asked for and possible.
views::ViewsProvider viewsProvider(const support::Token& tok, comfy::Client& client, const ObjectInputs& in,
                                   std::int64_t seed, const masks::Reference& ref, const Progress& progress);

// The DuzerIze path: a shape (the user's, an engine's or Hunyuan3D's) painted by DuzerIze.
Result<Object3DResult> paintedObject(const support::Token& tok, comfy::Client& client,
                                     const std::optional<detect::Engine3D>& engine, const std::string& checkpoint,
                                     const std::optional<std::string>& shape, const detect::DuzerIze& d,
                                     const masks::Reference& ref, std::int64_t seed,
                                     const protocol::Object3DParams& p, const std::string& maskMethod,
                                     const Progress& progress);

// The upload of a result: the GLB, its thumbnail and its metadata.
Upload objectUpload(const Object3DResult& r);

extern const Kind kObjects3DKind;

}  // namespace brisvane::jobs
