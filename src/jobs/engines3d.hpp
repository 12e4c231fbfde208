#pragma once
// The ComfyUI graphs of the object jobs: the TRELLIS 2 and Pixal3D image-to-3D engines (a
// textured object, or only its shape), Hunyuan3D shapes, SV3D orbit views, a subject mask
// from a background-removal model, and a round trip that turns a picture the worker cannot
// decode into a PNG. The two engine runners upload the reference, run the graph and, for
// the textured object, finish the GLB.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comfy/client.hpp"
#include "detect/detect.hpp"
#include "imgx/image.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/stream.hpp"
#include "masks/mask.hpp"
#include "support/cancel.hpp"
#include "views/finish.hpp"

namespace brisvane::jobs {

// Steps of the four TRELLIS 2 sampling stages: structure, shape, upsampled shape, texture.
inline constexpr std::array<int, 4> kEngineSteps{12, 20, 12, 12};
// Progress scales of the textured run (all four stages) and the shape run (the first three).
inline constexpr int kEngineTexturedSteps = kEngineSteps[0] + kEngineSteps[1] + kEngineSteps[2] + kEngineSteps[3];
inline constexpr int kEngineShapeSteps = kEngineSteps[0] + kEngineSteps[1] + kEngineSteps[2];
// Sign settings of the remesher in the shape-only graph.
inline constexpr std::string_view kShapeSignMode = "solid";

// A random non-negative 63-bit number for the names of one call's uploads.
std::int64_t uploadStem();

// The textured object of an engine ("brisvane/objet_<id>", node "56").
comfy::Graph engineGraph(const std::string& picture, const std::string& mask, std::int64_t faces, std::int64_t seed,
                         const detect::Engine3D& e);
// The same cut down to the untextured, remeshed and decimated shape ("brisvane/forme_<id>").
comfy::Graph engineShapeGraph(const std::string& picture, const std::string& mask, std::int64_t faces,
                              std::int64_t seed, const detect::Engine3D& e);

// Uploads the reference (1024 × 1024 PNG) and its mask, runs engineGraph and finishes the
// textured GLB (FinishTextured, filling report).
Result<std::string> texturedFromImage(const support::Token& tok, comfy::Client& client, std::int64_t seed,
                                      std::int64_t faces, std::string_view name, const Progress& progress,
                                      const detect::Engine3D& e, const masks::Reference& ref,
                                      views::FinishReport& report);
// The same uploads, then engineShapeGraph; the raw shape GLB. top: highest percent reported.
Result<std::string> shapeFromEngine(const support::Token& tok, comfy::Client& client, std::int64_t seed,
                                    std::int64_t faces, int top, const Progress& progress, const detect::Engine3D& e,
                                    const masks::Reference& ref);

// True for a Hunyuan3D v2.1 checkpoint name.
bool hunyuanV21(std::string_view checkpoint);
// The Hunyuan3D checkpoint among the lent models (engine ids and "duzerize" left out):
// the first v2.1 one, else the first; empty when there is none.
std::string hunyuanModel(const std::vector<std::string>& lent);
comfy::Graph hunyuanGraph(const std::string& checkpoint, const std::string& picture, std::int64_t seed);

// 21 frames around the object; the elevation is clamped to −30…60 degrees.
comfy::Graph sv3dGraph(const std::string& checkpoint, const std::string& picture, std::int64_t seed,
                       double elevation);

// The graph itself, from the name the upload gave.
comfy::Graph bgRemovalMaskGraph(const std::string& uploaded, const std::string& model);
struct BgGraph {
  comfy::Graph graph;
  Result<std::string> uploaded;  // the upload's name or error; check it first
};
// Uploads the picture as PNG and builds the mask graph (whatever the upload gave).
BgGraph bgGraph(const support::Token& tok, comfy::Client& client, const imgx::Image& picture,
                const std::string& model);

comfy::Graph toPNGGraph(const std::string& uploaded);
// Sends the bytes to ComfyUI as they are and decodes what it saves from them.
Result<imgx::Image> toPNG(const support::Token& tok, comfy::Client& client, std::string_view bytes);

}  // namespace brisvane::jobs
