#pragma once
// DuzerIze painting: physically based colours painted onto a prepared shape on the local
// ComfyUI. The untextured GLB is uploaded, one solid frame of it tells where its silhouette
// lies, the user's photo is placed at that spot on a 1024-pixel canvas, and one graph
// unwraps the mesh, paints albedo and metallic/roughness from six views and bakes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "comfy/client.hpp"
#include "detect/detect.hpp"
#include "imgx/image.hpp"
#include "jobs/comfyjob.hpp"
#include "jobs/stream.hpp"
#include "masks/mask.hpp"
#include "support/cancel.hpp"

namespace brisvane::jobs {

// Nominal sampler steps of the two passes (albedo 4 with the distillation LoRA, then 8).
inline constexpr int kPaintSteps = 12;

struct PaintRequest {
  detect::DuzerIze models;
  imgx::Image photo;      // the reference photo
  masks::Mask mask;       // the subject in the photo, same size
  int end = 95;           // highest percent reported
  Progress progress;
};

// Nodes "u1"…"u4": the loaded GLB and the fixed orbit of six views.
void utCamera(GraphBuilder& g, const std::string& glb);
comfy::Graph utFrameGraph(const std::string& glb);
comfy::Graph utPaintGraph(const std::string& glb, const std::string& reference, const std::string& mask,
                          std::int64_t faces, std::int64_t seed, const detect::DuzerIze& d);

struct WhiteBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool found = false;
};
// The silhouette's box in the frame, in 1024 × 1024 space.
WhiteBox whiteBox(const std::optional<imgx::Image>& frame);

struct PaintCanvases {
  imgx::Image reference;  // 1024 × 1024, the photo over opaque white
  imgx::Image mask;       // 1024 × 1024, white subject on black
};
PaintCanvases utReference(const imgx::Image& photo, const masks::Mask& mask, const std::optional<imgx::Image>& frame);

// The painted GLB. faces 0: no decimation.
Result<std::string> paintDuzerIze(const support::Token& tok, comfy::Client& client, std::string_view glb,
                                  std::int64_t faces, std::int64_t seed, int start, const PaintRequest& req);

}  // namespace brisvane::jobs
